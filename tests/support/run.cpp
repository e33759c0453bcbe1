/*
 * Starts shell commands in child processes and gives tests their output and exit status. A
 * foreground run drains two pipes until both close, then reaps the child; a background one writes
 * to temporary files, so its output can be read while it still runs. Each child leads its own
 * process group, which lets a kill reach what it started. Background reaps its child once and
 * keeps the status for later calls, and its wait is built on the polling helper that tests also
 * use directly.
 */
#include "support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "support/process.h"

namespace zuka::testing {

std::string program(const std::string& name) {
    const char* dir = getenv("ZUKA_TEST_BIN_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/bin/" + name;
}

Run run(const std::string& command, int timeout_ms) {
    int out[2], err[2];
    Run r{-1, {}, {}};
    if (pipe(out) != 0) return r;
    if (pipe(err) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);  // one group, so a time-out ends the shell and all it started
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Set on both sides of the fork: whichever process runs first, the group exists before the
    // parent may kill it.
    setpgid(pid, pid);
    // The parent must drop its write ends, or the pipes would never report end of file.
    close(out[1]);
    close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    int waited = 0;
    while (open_fds > 0 && waited < timeout_ms) {
        if (poll(fds, 2, 50) == 0) {
            waited += 50;
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // A pipe whose writers are gone may report POLLHUP alone; the read must still happen
            // to see end of file. A closed entry has fd -1, which poll ignores.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    // Pipes still open here mean the time ran out. Killing the group first keeps the waitpid below
    // from blocking.
    if (open_fds > 0) kill(-pid, SIGKILL);
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace zuka::testing

namespace zuka::testing {

namespace {
std::string slurp(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}
}  // namespace

Background::Background(const std::string& command) {
    static int counter = 0;
    std::string base =
        "/tmp/zuka-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    out_path_ = base + ".out";
    err_path_ = base + ".err";
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        int o = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        // With exec the command takes the shell's place, so pid_ is the program itself and
        // signal() reaches it directly.
        execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid_, pid_);
}

Background::~Background() {
    // Once reaped, the id may belong to another process, so it must not be signalled.
    if (!reaped_ && pid_ > 0) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    unlink(out_path_.c_str());
    unlink(err_path_.c_str());
}

void Background::signal(int sig) {
    if (!reaped_) kill(pid_, sig);
}

bool Background::running() {
    if (reaped_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    return true;
}

int Background::wait(int timeout_ms) {
    if (!eventually([this] { return !running(); }, timeout_ms)) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        reaped_ = true;
        status_ = -1;
    }
    return status_;
}

std::string Background::out() const {
    return slurp(out_path_);
}
std::string Background::err() const {
    return slurp(err_path_);
}

bool eventually(const std::function<bool()>& cond, int timeout_ms) {
    // The condition is tested before the time, so it runs at least once: a timeout of 25 gives
    // checks at 0, 10, 20 and 30.
    for (int waited = 0;; waited += 10) {
        if (cond()) return true;
        if (waited >= timeout_ms) return false;
        usleep(10000);
    }
}

bool target_runs(const std::string& rtmon_time_command) {
    // The base-rate task writes the model time at each release, so "0.000000 running" is a
    // target whose task has not yet been released (nor its period recorded).
    static const std::regex running(R"([0-9]+\.[0-9]+ running\n)");
    const Run r = run(rtmon_time_command);
    // The match comes before stod, which would throw on text without a number.
    return r.status == 0 && std::regex_match(r.out, running) && std::stod(r.out) > 0.0;
}

}  // namespace zuka::testing
