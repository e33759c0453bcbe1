// The web console under load. First, scope_target runs a 16-channel scope at 1 kHz while "rtmon
// serve" drains it and streams it to one connected page (a client of the sample stream that
// parses every frame) for 10 s. Figures: the samples lost at the mailbox (the kernel's refusals
// while the console drained), the samples the page received against those drained, and the
// console's CPU use, against "rtmon scope" draining the same scope to /dev/null for as long.
// Then the console's answer to a page that opens, GET /api/target on a connection of its own,
// while a crowd holds 100 connections that send nothing and 40 page streams that are never read
// (each one the console ends is opened again at once), against the same request with no crowd:
// the median and the 99th percentile of rounds of requests, each crowded round after one alone.
// The target and this program's threads run on one processor, the console and its baseline on
// the same one (@1cpu), then on another (@2cpu, when there are two), the same for every baseline
// and subject.
// Usage: console_bench BUILD_DIR
#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <math.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "zuka/zuka.h"

namespace {

using nlohmann::json;

constexpr int kSeconds = 10;

// Where the target with this program's threads, and the console, run.
struct Placement {
    int target = 0;
    int console = 0;
    const char* name = "1cpu";
};

// The console on the target's processor, then on a second one where there is one.
std::vector<Placement> placements() {
    const std::vector<int> cpus = bench::usable_cpus();
    std::vector<Placement> p = {{cpus[0], cpus[0], "1cpu"}};
    if (cpus.size() > 1) p.push_back({cpus[0], cpus[1], "2cpu"});
    return p;
}

// Starts a program on processor `cpu`; its standard output goes to out_fd, or with its errors
// to /dev/null when out_fd is -1.
pid_t spawn(const std::vector<std::string>& args, int cpu, int out_fd = -1) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    bench::pin(0, cpu);
    if (out_fd >= 0) {
        dup2(out_fd, 1);
    } else if (freopen("/dev/null", "w", stdout) == nullptr ||
               freopen("/dev/null", "w", stderr) == nullptr) {
        _exit(127);
    }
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

pid_t start_target(const std::string& build, const Placement& cpus) {
    const pid_t pid =
        spawn({build + "/bench/scope_target", "1000", "-n", "BSCOPE", "-i", "BSC", "-c",
               std::to_string(1 << cpus.target), "-f", std::to_string(3 * kSeconds + 90)},
              cpus.target);
    for (int i = 0; i < 500 && rt_get_adr(nam2num("BSC0")) == 0; ++i)
        usleep(10000);
    bench::pin_threads(pid, cpus.target);
    return pid;
}

// The baseline: rtmon scope drains the same scope for as long; its CPU seconds.
double scope_cpu(const std::string& build, const Placement& cpus) {
    const pid_t target = start_target(build, cpus);
    const pid_t rtmon =
        spawn({build + "/bin/rtmon", "--name", "BSCOPE", "scope", "SIG16", "--prefix", "BSC",
               "--duration", std::to_string(kSeconds), "--csv", "/dev/null"},
              cpus.console);
    double cpu = -1;
    usleep(300000);  // its task exists
    bench::pin_threads(rtmon, cpus.console);
    // Read just before it ends: the figures of a reaped process are gone.
    usleep(static_cast<useconds_t>(kSeconds * 1000000 - 500000));
    cpu = bench::cpu_seconds(rtmon);
    end(rtmon);
    end(target);
    return cpu;
}

// The time from the connect to the whole answer of GET /api/target on a connection of its own,
// as a page that opens asks it, in seconds; kGiveUp when it failed or took longer.
constexpr double kGiveUp = 5.0;

double target_request(int port) {
    const int64_t t0 = bench::now();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kGiveUp;
    const timeval limit{static_cast<time_t>(kGiveUp), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    static const char kRequest[] =
        "GET /api/target HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        write(fd, kRequest, sizeof kRequest - 1) == static_cast<ssize_t>(sizeof kRequest - 1)) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    const double took = static_cast<double>(bench::now() - t0) * 1e-9;
    return answer.rfind("HTTP/1.1 200", 0) == 0 && took < kGiveUp ? took : kGiveUp;
}

// Peers that hold connections of the console: `idle` that send nothing, and `streams` that ask for
// the sample stream and never read it. The console ends them (idle ones after its time-out,
// streams once their buffers are full and stall); each is opened again at once.
class Crowd {
  public:
    Crowd(int port, int idle, int streams) : port_(port), idle_(idle), streams_(streams) {
        thread_ = std::thread([this] { hold(); });
    }
    ~Crowd() {
        stop_ = true;
        thread_.join();
    }
    long reopened() const { return reopened_.load(); }
    int held() const { return held_.load(); }

  private:
    int open_one(bool stream) const {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (stream) {
            const int small = 4096;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        static const char kStream[] = "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
            (stream && write(fd, kStream, sizeof kStream - 1) < 0)) {
            close(fd);
            return -1;
        }
        return fd;
    }
    void hold() {
        std::vector<pollfd> fds(static_cast<size_t>(idle_ + streams_));
        for (size_t i = 0; i < fds.size(); ++i)
            fds[i] = {open_one(static_cast<int>(i) >= idle_), POLLRDHUP, 0};
        while (!stop_) {
            held_ = static_cast<int>(
                std::count_if(fds.begin(), fds.end(), [](const pollfd& p) { return p.fd >= 0; }));
            if (poll(fds.data(), fds.size(), 20) < 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].fd >= 0 && fds[i].revents == 0) continue;
                if (fds[i].fd >= 0) close(fds[i].fd);
                fds[i].fd = open_one(static_cast<int>(i) >= idle_);
                fds[i].revents = 0;
                ++reopened_;
            }
        }
        for (const pollfd& p : fds)
            if (p.fd >= 0) close(p.fd);
    }

    const int port_, idle_, streams_;
    std::atomic<bool> stop_{false};
    std::atomic<long> reopened_{0};
    std::atomic<int> held_{0};
    std::thread thread_;
};

constexpr int kRounds = 5;
constexpr int kRequests = 300;
constexpr int kIdle = 100;
constexpr int kStreams = 40;

struct Latency {
    double median = 0;
    double p99 = 0;
    int failed = 0;
};

Latency requests(int port) {
    std::vector<double> t;
    Latency l;
    for (int i = 0; i < kRequests; ++i) {
        t.push_back(target_request(port));
        l.failed += t.back() >= kGiveUp;
        usleep(1000);
    }
    std::sort(t.begin(), t.end());
    l.median = bench::median(t);
    l.p99 = t[static_cast<size_t>(ceil(0.99 * kRequests)) - 1];
    return l;
}

// The crowded rounds against the lone ones; prints the figures and the ratio lines.
void crowded_latency(int port, const char* at) {
    std::vector<double> medians, p99s, alone_med, alone_p99, crowd_med, crowd_p99;
    long reopened = 0;
    int held = 0, failed = 0;
    for (int r = 0; r < kRounds; ++r) {
        const Latency alone = requests(port);
        Latency crowded;
        {
            Crowd crowd(port, kIdle, kStreams);
            // The crowd is in, and its streams have had their history and stalled once.
            sleep(3);
            crowded = requests(port);
            reopened += crowd.reopened();
            held = std::max(held, crowd.held());
        }
        usleep(500000);  // the console lets go of what the crowd left
        failed += alone.failed + crowded.failed;
        alone_med.push_back(alone.median);
        alone_p99.push_back(alone.p99);
        crowd_med.push_back(crowded.median);
        crowd_p99.push_back(crowded.p99);
        medians.push_back(crowded.median / alone.median);
        p99s.push_back(crowded.p99 / alone.p99);
    }
    printf(
        "console GET /api/target on a new connection: median %.0f us, p99 %.0f us alone; "
        "%.0f us, %.0f us beside %d idle connections and %d streams never read (%d held at "
        "once, %ld ended by the console and opened again); %d of %d requests failed\n",
        bench::median(alone_med) * 1e6, bench::median(alone_p99) * 1e6,
        bench::median(crowd_med) * 1e6, bench::median(crowd_p99) * 1e6, kIdle, kStreams, held,
        reopened, failed, 2 * kRounds * kRequests);
    bench::ratio_line(std::string("console-target-crowded-median@") + at, medians, "1.5");
    bench::ratio_line(std::string("console-target-crowded-p99@") + at, p99s, "1.5");
}

int measure(const std::string& build, const Placement& cpus) {
    printf("console placement @%s: target and this program on CPU %d, the console on CPU %d\n",
           cpus.name, cpus.target, cpus.console);
    fflush(stdout);
    bench::pin(0, cpus.target);  // this program's threads, as the target
    const double base_cpu = scope_cpu(build, cpus);

    const pid_t target = start_target(build, cpus);
    int pipefd[2];
    if (pipe(pipefd) != 0) return 1;
    const pid_t console = spawn({build + "/bin/rtmon", "--name", "BSCOPE", "serve", "--prefix",
                                 "BSC", "--listen", "127.0.0.1:0"},
                                cpus.console, pipefd[1]);
    close(pipefd[1]);
    int port = 0;
    if (FILE* out = fdopen(pipefd[0], "r")) {
        char line[512];
        if (fgets(line, sizeof line, out) != nullptr) {
            const char* at = strstr(line, "http://127.0.0.1:");
            if (at != nullptr) port = atoi(at + 17);
        }
    }
    bench::pin_threads(console,
                       cpus.console);  // its session's task exists once it printed the port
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
    const double cpu0 = bench::cpu_seconds(console);
    const int64_t t0 = bench::now();
    sleep(kSeconds);
    const double cpu1 = bench::cpu_seconds(console);
    const double wall = static_cast<double>(bench::now() - t0) * 1e-9;
    const long received_run = received.load() - received_start;
    httplib::Client cli("127.0.0.1", port);
    auto r = cli.Get("/api/target");
    stop = true;
    page.join();
    const bool answered = r && r->status == 200;
    if (answered) crowded_latency(port, cpus.name);
    end(console);
    end(target);
    if (!answered) {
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
    printf("ratio console-16ch-1kHz-lost@%s %ld goal 0\n", cpus.name, lost);
    printf("ratio console-cpu-percent@%s %.2f goal 25\n", cpus.name, cpu);
    if (base > 0)
        printf("ratio console-cpu-vs-rtmon-scope@%s %.2f goal 3\n", cpus.name, cpu / base);
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: console_bench BUILD_DIR\n");
        return 1;
    }
    const std::vector<Placement> all = placements();
    if (all.size() == 1)
        printf("console_bench: one processor only, measured on it alone (@1cpu)\n");
    int status = 0;
    for (const Placement& p : all)
        status |= measure(argv[1], p);
    return status;
}
