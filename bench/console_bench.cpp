// The web console under load: scope_target runs a 16-channel scope at 1 kHz while "rtmon serve"
// drains it and streams it to one connected page (a client of the sample stream that parses
// every frame) for 10 s. Figures: the samples lost at the mailbox (the kernel's refusals while
// the console drained), the samples the page received against those drained, and the console's
// CPU use, against "rtmon scope" draining the same scope to /dev/null for as long.
// Usage: console_bench BUILD_DIR
#include <httplib.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bench_util.h"
#include "zuka/zuka.h"

namespace {

using nlohmann::json;

constexpr int kSeconds = 10;

// User and system CPU seconds that process pid has used so far; -1 when it cannot be read.
double cpu_seconds(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    char buf[1024];
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char* p = strrchr(buf, ')');  // the command may hold spaces
    unsigned long utime = 0, stime = 0;
    if (p == nullptr ||
        sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t spawn(const std::vector<std::string>& args, bool quiet_out) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (quiet_out && (freopen("/dev/null", "w", stdout) == nullptr ||
                      freopen("/dev/null", "w", stderr) == nullptr))
        _exit(127);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

void end(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

pid_t start_target(const std::string& build) {
    const pid_t pid = spawn({build + "/bench/scope_target", "1000", "-n", "BSCOPE", "-i", "BSC",
                             "-f", std::to_string(3 * kSeconds + 30)},
                            true);
    for (int i = 0; i < 500 && rt_get_adr(nam2num("BSC0")) == 0; ++i)
        usleep(10000);
    return pid;
}

// The baseline: rtmon scope drains the same scope for as long; its CPU seconds.
double scope_cpu(const std::string& build) {
    const pid_t target = start_target(build);
    const pid_t rtmon =
        spawn({build + "/bin/rtmon", "--name", "BSCOPE", "scope", "SIG16", "--prefix", "BSC",
               "--duration", std::to_string(kSeconds), "--csv", "/dev/null"},
              true);
    double cpu = -1;
    // Read just before it ends: the figures of a reaped process are gone.
    usleep(static_cast<useconds_t>(kSeconds * 1000000 - 200000));
    cpu = cpu_seconds(rtmon);
    end(rtmon);
    end(target);
    return cpu;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: console_bench BUILD_DIR\n");
        return 1;
    }
    const std::string build = argv[1];
    const double base_cpu = scope_cpu(build);

    const pid_t target = start_target(build);
    int pipefd[2];
    if (pipe(pipefd) != 0) return 1;
    const pid_t console = fork();
    if (console == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        execl((build + "/bin/rtmon").c_str(), "rtmon", "--name", "BSCOPE", "serve", "--prefix",
              "BSC", "--listen", "127.0.0.1:0", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipefd[1]);
    int port = 0;
    if (FILE* out = fdopen(pipefd[0], "r")) {
        char line[512];
        if (fgets(line, sizeof line, out) != nullptr) {
            const char* at = strstr(line, "http://127.0.0.1:");
            if (at != nullptr) port = atoi(at + 17);
        }
    }
    if (port == 0) {
        fprintf(stderr, "console_bench: rtmon serve did not start\n");
        end(console);
        end(target);
        return 1;
    }
    // The page: reads the stream and parses every frame, as a browser would.
    std::atomic<long> received{0};
    std::atomic<bool> stop{false};
    std::thread page([&] {
        httplib::Client cli("127.0.0.1", port);
        cli.set_read_timeout(5, 0);
        std::string pending;
        cli.Get("/api/stream", [&](const char* data, size_t n) {
            pending.append(data, n);
            for (size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
                const std::string frame = pending.substr(0, end);
                pending.erase(0, end + 2);
                const size_t data_at = frame.find("data: ");
                if (frame.rfind("event: samples", 0) != 0 || data_at == std::string::npos) continue;
                const json j = json::parse(frame.substr(data_at + 6), nullptr, false);
                if (j.is_object())
                    received += static_cast<long>(j["d"].size() / j["width"].get<size_t>());
            }
            return !stop.load();
        });
    });
    sleep(1);  // the page has connected and taken the history
    const long received_start = received.load();
    const double cpu0 = cpu_seconds(console);
    const int64_t t0 = bench::now();
    sleep(kSeconds);
    const double cpu1 = cpu_seconds(console);
    const double wall = static_cast<double>(bench::now() - t0) * 1e-9;
    const long received_run = received.load() - received_start;
    httplib::Client cli("127.0.0.1", port);
    auto r = cli.Get("/api/target");
    stop = true;
    page.join();
    end(console);
    end(target);
    if (!r || r->status != 200) {
        fprintf(stderr, "console_bench: no answer from the console\n");
        return 1;
    }
    const json t = json::parse(r->body);
    const long samples = t["scopes"][0]["samples"].get<long>();
    const long lost = t["scopes"][0]["lost"].get<long>();
    const long gaps = t["scopes"][0]["gaps"].get<long>();
    const double cpu = 100.0 * (cpu1 - cpu0) / wall;
    const double base = 100.0 * base_cpu / kSeconds;
    printf(
        "console 16ch 1 kHz: %ld samples drained, %ld lost at the mailbox, %ld gaps; the page "
        "received %ld in %.1f s\n",
        samples, lost, gaps, received_run, wall);
    printf("console CPU %.1f %% of one core (rtmon scope draining alone: %.1f %%)\n", cpu, base);
    printf("ratio console-16ch-1kHz-lost %ld goal 0\n", lost);
    printf("ratio console-cpu-percent %.2f goal 25\n", cpu);
    if (base > 0) printf("ratio console-cpu-vs-rtmon-scope %.2f goal 3\n", cpu / base);
    return 0;
}
