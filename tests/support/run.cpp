#include "support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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
    setpgid(pid, pid);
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
    if (open_fds > 0) kill(-pid, SIGKILL);
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace zuka::testing
