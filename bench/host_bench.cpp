// The host protocol against raw synchronous messages, and scope streaming through rtmon.
//   connect  a whole "c" of rotor_drift's tables (rtmon's client)  vs the same number of raw
//            rt_rpc/rt_rpcx round trips of the same sizes
//   change   one "p"                                               vs four raw round trips
//            Both with client and servers on one processor (@1cpu) and on two (@2cpu), placed
//            by the CPU mask their tasks are made with, the same for baseline and subject.
//   scope    scope_target runs a 16-channel scope at 1 kHz and faster while "rtmon scope"
//            drains it for 10 s: samples lost, and the highest rate at which none are
// Usage: host_bench BUILD_DIR [--rounds N] [--no-scope]
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "kernel/inspect.h"
#include "programs/rtmon/host_client.h"
#include "runtime/host_interface.h"
#include "runtime/rtmain.h"
#include "zuka/zuka.h"

namespace {

using bench::median;
using bench::now;

struct Trip {
    int out, in;
};
// The exchanges of rotor_drift's "c" after the reply word: 18 records, then a scope, a free
// scope entry and the close, one free log and the close, one free led and the close, one free
// meter and the close; the exchanges of "p" after its reply word.
std::vector<Trip> connect_trips() {
    std::vector<Trip> t(18, Trip{1, 1024});
    for (int k = 0; k < 2; ++k)
        t.insert(t.end(), {{4, 4}, {4, 256}, {4, 4}});
    t.push_back({4, 4});
    t.insert(t.end(), {{4, 4}, {4, 4}, {4, 256}, {4, 4}, {4, 4}});
    t.insert(t.end(), {{4, 4}, {4, 256}, {4, 4}, {4, 4}});
    t.insert(t.end(), {{4, 256}, {4, 4}, {4, 4}});
    return t;
}
const std::vector<Trip> kChange = {{4, 4}, {8, 4}, {4, 4}};

// A server that answers a request word with the scripted raw exchanges, or with the real host
// interface's; word 'q' ends it.
pid_t start_server(const char* name, bool raw, unsigned long cpus) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (rt_task_init_schmod(nam2num(name), 60, 0, 0, 0, cpus) == 0) _exit(1);
    rtRegisterScope("TEST", 2);
    const std::vector<Trip> c = connect_trips();
    char buf[2048] = {};
    for (;;) {
        long word = 0;
        long from = rt_receive(0, &word);
        if (from <= 0) continue;
        const ZukaTask client = static_cast<ZukaTask>(from);
        if ((word & 0xFF) == 'q') {
            rt_return(client, 0);
            _exit(0);
        }
        if (!raw) {
            rt_serve_request(client, word);
            continue;
        }
        rt_return(client, 17);
        for (const Trip& t : (word & 0xFF) == 'c' ? c : kChange) {
            int len = 0;
            rt_receivex(client, buf, t.out, &len);
            rt_returnx(client, buf, t.in);
        }
    }
}

void raw_request(ZukaTask server, char what, const std::vector<Trip>& trips) {
    char out[16] = {}, in[1024];
    long reply = 0;
    rt_rpc(server, what, &reply);
    for (const Trip& t : trips)
        rt_rpcx(server, out, in, t.out, t.in);
}

struct Figure {
    std::string name;
    double value, goal;
    double min = -1, max = -1;  // the spread of the rounds, where there are rounds
    bool at_least = false;      // the goal is a floor, not a ceiling
};
std::vector<Figure> g_figures;

void compare(const std::string& name, double goal, int rounds, long n,
             const std::function<void()>& base, const std::function<void()>& subject) {
    std::vector<double> b, s, r;
    for (long i = 0; i < n / 10; ++i) {
        base();
        subject();
    }
    for (int k = 0; k < rounds; ++k) {
        int64_t t0 = now();
        for (long i = 0; i < n; ++i)
            base();
        int64_t t1 = now();
        for (long i = 0; i < n; ++i)
            subject();
        int64_t t2 = now();
        b.push_back(static_cast<double>(t1 - t0) / n);
        s.push_back(static_cast<double>(t2 - t1) / n);
        r.push_back(s.back() / b.back());
    }
    printf(
        "%-14s baseline %9.1f ns  subject %9.1f ns  ratio median %.2f (min %.2f, max %.2f, "
        "%d rounds)\n",
        name.c_str(), median(b), median(s), median(r), *std::min_element(r.begin(), r.end()),
        *std::max_element(r.begin(), r.end()), rounds);
    fflush(stdout);
    g_figures.push_back({name, median(r), goal, *std::min_element(r.begin(), r.end()),
                         *std::max_element(r.begin(), r.end())});
}

void bench_protocol(int rounds, int client_cpu, int server_cpu, const char* placement) {
    pid_t host = start_server("BHOST", false, 1ul << server_cpu);
    pid_t raw = start_server("BRAW", true, 1ul << server_cpu);
    ZukaTask hs = 0, rs = 0;
    for (int i = 0; i < 500 && (hs == 0 || rs == 0); ++i) {
        hs = rt_get_adr(nam2num("BHOST"));
        rs = rt_get_adr(nam2num("BRAW"));
        usleep(10000);
    }
    if (hs == 0 || rs == 0) {
        fprintf(stderr, "host_bench: the servers did not start\n");
    } else {
        rtmon::LocalNode node(1u << client_cpu);
        std::string why;
        if (!node.ready(why)) fprintf(stderr, "host_bench: %s\n", why.c_str());
        rtmon::HostClient client(node, hs, 5'000'000'000LL);
        const std::vector<Trip> c = connect_trips();
        rtmon::TargetInfo info;
        const std::string at = std::string("@") + placement;
        compare(
            "host-connect" + at, 1.2, rounds, 300, [&] { raw_request(rs, 'c', c); },
            [&] { client.connect(info); });
        if (info.elements.size() != 17) fprintf(stderr, "host_bench: a connect failed\n");
        compare(
            "host-change" + at, 1.2, rounds, 3000, [&] { raw_request(rs, 'p', kChange); },
            [&] { client.change(7, 1.0); });
        long reply = 0;
        rt_rpc(hs, 'q', &reply);
        rt_rpc(rs, 'q', &reply);
    }
    for (pid_t p : {host, raw}) {
        if (p <= 0) continue;
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    // The next placement's servers take the same names: wait until these are gone.
    for (int i = 0;
         i < 500 && (rt_get_adr(nam2num("BHOST")) != 0 || rt_get_adr(nam2num("BRAW")) != 0); ++i) {
        zuka::kernel::collect_garbage();
        usleep(10000);
    }
}

// Runs rtmon scope for `seconds` on a scope_target of the given rate; the samples and losses
// rtmon reports, or false.
bool stream(const std::string& build, int hz, int seconds, long* samples, long* lost) {
    const std::string period = std::to_string(1000000 / hz);
    pid_t target = fork();
    if (target == 0) {
        if (FILE* quiet = freopen("/dev/null", "w", stdout); quiet == nullptr) _exit(127);
        execl((build + "/bench/scope_target").c_str(), "scope_target", period.c_str(), "-n",
              "BSCOPE", "-i", "BSC", "-f", std::to_string(seconds + 20).c_str(), nullptr);
        _exit(127);
    }
    if (target <= 0) return false;
    bool ok = false;
    for (int i = 0; i < 500 && rt_get_adr(nam2num("BSC0")) == 0; ++i)
        usleep(10000);
    const std::string cmd = build +
                            "/bin/rtmon --name BSCOPE scope SIG16 --prefix BSC --duration " +
                            std::to_string(seconds) + " --csv /dev/null 2>&1";
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof line, p) != nullptr)
            if (sscanf(line, "rtmon: %ld samples from %*s %ld lost", samples, lost) == 2) ok = true;
        pclose(p);
    }
    kill(target, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500 && waitpid(target, &status, WNOHANG) == 0; ++i)
        usleep(10000);
    if (waitpid(target, &status, WNOHANG) == 0) {
        kill(target, SIGKILL);
        waitpid(target, &status, 0);
    }
    return ok;
}

void bench_scope(const std::string& build) {
    long lost_1k = -1;
    int best = 0;
    for (int hz : {1000, 2000, 5000, 10000}) {
        long samples = 0, lost = 0;
        if (!stream(build, hz, 10, &samples, &lost)) {
            printf("scope-16ch %5d Hz: rtmon reported nothing\n", hz);
            break;
        }
        printf("scope-16ch %5d Hz: %ld samples in 10 s, %ld lost\n", hz, samples, lost);
        fflush(stdout);
        if (hz == 1000) lost_1k = lost;
        if (lost != 0) break;
        best = hz;
    }
    g_figures.push_back({"scope-16ch-1kHz-lost", static_cast<double>(lost_1k), 0});
    g_figures.push_back(
        {"scope-16ch-max-lossless-Hz", static_cast<double>(best), 1000, -1, -1, true});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: host_bench BUILD_DIR [--rounds N] [--no-scope]\n");
        return 1;
    }
    const std::string build = argv[1];
    int rounds = 9;
    bool scope = true;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = atoi(argv[++i]);
        if (strcmp(argv[i], "--no-scope") == 0) scope = false;
    }
    const std::vector<int> cpus = bench::usable_cpus();
    bench_protocol(rounds, cpus[0], cpus[0], "1cpu");
    if (cpus.size() > 1)
        bench_protocol(rounds, cpus[0], cpus[1], "2cpu");
    else
        printf("host-connect   one processor only: measured on it alone (@1cpu)\n");
    if (scope) bench_scope(build);
    for (const Figure& f : g_figures)
        if (f.min >= 0)
            printf("ratio %s %.2f goal %g min %.2f max %.2f\n", f.name.c_str(), f.value, f.goal,
                   f.min, f.max);
        else
            printf("ratio %s %.2f goal %s%g\n", f.name.c_str(), f.value, f.at_least ? ">=" : "",
                   f.goal);
    return 0;
}
