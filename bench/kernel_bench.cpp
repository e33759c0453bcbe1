// Kernel benchmarks, each against the bare operation it stands on, measured in the same process:
//   gate      rt_get_time through the gate             vs clock_gettime
//   mailbox   rt_mbx_ovrwr_send + rt_mbx_receive_if    vs 16-byte copies under a shared mutex,
//             and beside it the floor of any such mailbox (a claim, a take, the copies) and two
//             bare gate calls on its handle, each vs the same
//   rpc       rt_rpc/rt_receive/rt_return across two programs vs a futex ping-pong between them,
//             the two on one processor (@1cpu) and on two (@2cpu), placed by the CPU mask of task
//             creation (the baseline's programs by the same mask)
//   period    release lateness of rt_task_wait_period  vs clock_nanosleep, 1 ms at SCHED_FIFO
//   record    rt_task_wait_period with its timing record vs without it: the CPU time a step
//             pays for a sleeping wait at SCHED_FIFO (and, shown beside it, the record's own
//             cost in a wait whose release is past)
//   precise   release lateness with a 100 us release margin vs clock_nanosleep, 1 ms at
//             SCHED_FIFO, and the CPU time each spends per period
// Pairs alternate round by round so that a drift of the machine's speed hits both sides; the
// median of the per-round ratios is the figure, the lowest and highest show the spread. The
// benchmarks of one thread run on the first processor; gate and mailbox run on each of the first
// two in turn (NAME@cpuN), as the processors of a virtual machine may run the same code at
// different speeds for minutes.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "bench_util.h"
#include "kernel/inspect.h"
#include "zuka/zuka.h"

namespace {

using bench::median;
using bench::now;

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

struct Figure {
    std::string name;
    double value;
    double goal;
    double min, max;  // the spread of the rounds or pairs
};
Figure figure(const std::string& name, const std::vector<double>& ratios, double goal) {
    return {name, median(ratios), goal, *std::min_element(ratios.begin(), ratios.end()),
            *std::max_element(ratios.begin(), ratios.end())};
}
std::vector<Figure> g_figures;
// The placement the figures of compare() are named with ("@cpuN"), or none.
std::string g_at;

// Times `iterations` calls of each side, `rounds` times, alternating; prints and records the
// median ratio (subject / baseline) of the per-call times.
void compare(const std::string& bare_name, double goal, int rounds, long iterations,
             const std::function<void(long)>& baseline, const std::function<void(long)>& subject) {
    const std::string name = bare_name + g_at;
    std::vector<double> base_ns, subj_ns, ratios;
    baseline(iterations / 10);  // warm up both
    subject(iterations / 10);
    for (int r = 0; r < rounds; ++r) {
        int64_t t0 = now();
        baseline(iterations);
        int64_t t1 = now();
        subject(iterations);
        int64_t t2 = now();
        base_ns.push_back(static_cast<double>(t1 - t0) / static_cast<double>(iterations));
        subj_ns.push_back(static_cast<double>(t2 - t1) / static_cast<double>(iterations));
        ratios.push_back(subj_ns.back() / base_ns.back());
    }
    printf(
        "%-16s baseline %8.1f ns  subject %8.1f ns  ratio median %.2f (min %.2f, max %.2f, "
        "%d rounds)\n",
        name.c_str(), median(base_ns), median(subj_ns), median(ratios),
        *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()), rounds);
    fflush(stdout);
    g_figures.push_back(figure(name, ratios, goal));
}

void bench_gate(int rounds) {
    volatile int64_t sink = 0;
    compare(
        "gate-get-time", 2.0, rounds, 2'000'000,
        [&](long n) {
            for (long i = 0; i < n; ++i) {
                timespec ts;
                clock_gettime(CLOCK_MONOTONIC, &ts);
                sink = ts.tv_nsec;
            }
        },
        [&](long n) {
            for (long i = 0; i < n; ++i)
                sink = rt_get_time();
        });
}

void bench_mailbox(int rounds) {
    ZukaMbx m = rt_typed_named_mbx_init(nam2num("BENCHM"), 16, ZUKA_MBX_FIFO);
    if (m == 0) {
        fprintf(stderr, "bench: no mailbox\n");
        exit(1);
    }
    // The baseline: the same two 16-byte copies under a robust process-shared mutex in shared
    // memory, which is what any cross-process mailbox must at least do.
    struct Shared {
        pthread_mutex_t lock;
        char data[16];
    };
    auto* shared = static_cast<Shared*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&shared->lock, &attr);
    char out[16] = "sixteen bytes..", in[16];
    const auto under_mutex = [&](long n) {
        for (long i = 0; i < n; ++i) {
            pthread_mutex_lock(&shared->lock);
            memcpy(shared->data, out, 16);
            pthread_mutex_unlock(&shared->lock);
            pthread_mutex_lock(&shared->lock);
            memcpy(in, shared->data, 16);
            pthread_mutex_unlock(&shared->lock);
            asm volatile("" ::"r"(in) : "memory");
        }
    };
    compare("mailbox-16B", 0.6, rounds, 1'000'000, under_mutex, [&](long n) {
        for (long i = 0; i < n; ++i) {
            rt_mbx_ovrwr_send(m, out, 16);
            rt_mbx_receive_if(m, in, 16);
        }
    });
    // The mailbox's own floor, reported beside it: one claim and one take of the positions (an
    // atomic read-modify-write each), the copies and the stores that publish them, and nothing
    // else: no gate, no handle or size check, no counts.
    struct Floor {
        std::atomic<uint32_t> writer;
        std::atomic<uint64_t> head, tail;
        char data[16];
    };
    auto* floor = new (reinterpret_cast<char*>(shared) + 512) Floor{};
    compare("mailbox-floor-16B", 0, rounds, 1'000'000, under_mutex, [&](long n) {
        for (long i = 0; i < n; ++i) {
            uint32_t free_claim = 0;
            floor->writer.compare_exchange_strong(free_claim, 1, std::memory_order_acquire);
            memcpy(floor->data, out, 16);
            floor->tail.store(floor->tail.load(std::memory_order_relaxed) + 16,
                              std::memory_order_release);
            floor->writer.store(0, std::memory_order_release);
            uint64_t h = floor->head.load(std::memory_order_acquire);
            memcpy(in, floor->data, 16);
            asm volatile("" ::"r"(in) : "memory");
            floor->head.compare_exchange_strong(h, h + 16, std::memory_order_acq_rel);
        }
    });
    // And what the gate alone costs the pair: two calls on the same handle that the kernel looks
    // up and checks as it does for a send and a receive, and that then only read its counts. The
    // mailbox cannot cost less than this and the floor together.
    compare("mailbox-gate-calls", 0, rounds, 1'000'000, under_mutex, [&](long n) {
        int capacity = 0, held = 0;
        for (long i = 0; i < n; ++i) {
            rt_mbx_info(m, &capacity, &held);
            rt_mbx_info(m, &capacity, &held);
        }
    });
    munmap(shared, 4096);
    rt_named_mbx_delete(m);
}

long futex(std::atomic<uint32_t>* w, int op, uint32_t v) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), op, v, nullptr, nullptr, 0);
}

// Taken once, before any placement narrows this program's mask.
const std::vector<int>& usable_cpus_at_start() {
    static const std::vector<int> cpus = bench::usable_cpus();
    return cpus;
}

// The mask of the first processor: the tasks of the benchmarks of one thread are made with it.
unsigned long first_cpu_mask() {
    return 1ul << usable_cpus_at_start()[0];
}

void pin_to(int cpu) {
    bench::pin(0, cpu);
}

// Back to every processor this program had at its start.
void pin_to_all() {
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int c : usable_cpus_at_start())
        CPU_SET(c, &all);
    sched_setaffinity(0, sizeof all, &all);
}

void bench_rpc(int rounds, int client_cpu, int server_cpu, const char* placement) {
    const unsigned long client_mask = 1ul << client_cpu, server_mask = 1ul << server_cpu;
    // Baseline: two processes hand a word back and forth through futexes in shared memory.
    struct PingPong {
        std::atomic<uint32_t> turn;  // odd: the server's turn, even: the client's
        std::atomic<uint32_t> stop;
    };
    auto* pp = static_cast<PingPong*>(
        mmap(nullptr, sizeof(PingPong), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    pp->turn = 0;
    pp->stop = 0;
    pid_t futex_server = fork();
    if (futex_server == 0) {
        pin_to(server_cpu);
        for (;;) {
            uint32_t t = pp->turn.load();
            if (pp->stop.load()) _exit(0);
            if (t % 2 == 1) {
                pp->turn.store(t + 1);
                futex(&pp->turn, FUTEX_WAKE, 1);
            } else {
                futex(&pp->turn, FUTEX_WAIT, t);
            }
        }
    }
    pid_t rpc_server = fork();
    if (rpc_server == 0) {
        ZukaTask me = rt_task_init_schmod(nam2num("BRPCS"), 1, 0, 0, 0, server_mask);
        if (me == 0) _exit(1);
        for (;;) {
            long msg = 0;
            long from = rt_receive(0, &msg);
            if (from <= 0) _exit(2);
            rt_return(static_cast<ZukaTask>(from), msg + 1);
            if (msg < 0) break;
        }
        rt_task_delete(me);
        _exit(0);
    }
    ZukaTask me = rt_task_init_schmod(nam2num("BRPCC"), 1, 0, 0, 0, client_mask);
    pin_to(client_cpu);  // the same mask, for the baseline's side too if the task had none
    ZukaTask srv = 0;
    while ((srv = rt_get_adr(nam2num("BRPCS"))) == 0)
        usleep(1000);
    compare(
        std::string("rpc-roundtrip@") + placement, 1.5, rounds, 20'000,
        [&](long n) {
            for (long i = 0; i < n; ++i) {
                uint32_t t = pp->turn.load() + 1;  // odd: hand the turn to the server
                pp->turn.store(t);
                futex(&pp->turn, FUTEX_WAKE, 1);
                while (pp->turn.load() == t)
                    futex(&pp->turn, FUTEX_WAIT, t);
            }
        },
        [&](long n) {
            long reply = 0;
            for (long i = 0; i < n; ++i)
                rt_rpc(srv, i, &reply);
        });
    long reply = 0;
    rt_rpc(srv, -1, &reply);
    pp->stop = 1;
    pp->turn.fetch_add(1);
    futex(&pp->turn, FUTEX_WAKE, 1);
    waitpid(futex_server, nullptr, 0);
    waitpid(rpc_server, nullptr, 0);
    rt_task_delete(me);
    pin_to_all();
}

// Lateness of each release, in microseconds, over `periods` periods of 1 ms, appended to late.
// The calling thread runs at SCHED_FIFO in both cases (it is a task of the top priority).
void lateness(bool kernel, ZukaTask task, int periods, std::vector<double>& late) {
    const int64_t period = 1'000'000;
    int64_t release = now() + period;
    if (kernel) rt_task_make_periodic(task, release, period);
    for (int i = 0; i < periods; ++i) {
        if (kernel) {
            rt_task_wait_period();
        } else {
            timespec ts{static_cast<time_t>(release / 1000000000LL),
                        static_cast<long>(release % 1000000000LL)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        }
        late.push_back(static_cast<double>(now() - release) / 1000.0);
        release += period;
    }
}

void bench_period(int pairs, int periods) {
    ZukaTask task = rt_task_init_schmod(nam2num("BPER"), 0, 0, 0, SCHED_FIFO, first_cpu_mask());
    if (task == 0) {
        fprintf(stderr, "bench: cannot create a SCHED_FIFO task\n");
        exit(1);
    }
    // Each pair interleaves the two loops in blocks of a second, so that a burst of noise from
    // the virtual machine's host falls on both alike.
    const int block = std::min(periods, 1000);
    std::vector<double> med_ratio, p99_ratio;
    for (int r = 0; r < pairs; ++r) {
        std::vector<double> base, subj;
        for (int done = 0; done < periods; done += block) {
            lateness(false, task, std::min(block, periods - done), base);
            lateness(true, task, std::min(block, periods - done), subj);
        }
        double bm = median(base), sm = median(subj);
        double b99 = percentile(base, 0.99), s99 = percentile(subj, 0.99);
        printf(
            "period-jitter    pair %d: baseline median %.1f us p99 %.1f us max %.1f us; "
            "kernel median %.1f us p99 %.1f us max %.1f us\n",
            r + 1, bm, b99, *std::max_element(base.begin(), base.end()), sm, s99,
            *std::max_element(subj.begin(), subj.end()));
        fflush(stdout);
        med_ratio.push_back(sm / bm);
        p99_ratio.push_back(s99 / b99);
    }
    rt_task_delete(task);
    sched_param p{};
    sched_setscheduler(0, SCHED_OTHER, &p);
    printf(
        "period-jitter    ratio median %.2f (min %.2f, max %.2f), p99 ratio %.2f (min %.2f, "
        "max %.2f), %d pairs of %d periods\n",
        median(med_ratio), *std::min_element(med_ratio.begin(), med_ratio.end()),
        *std::max_element(med_ratio.begin(), med_ratio.end()), median(p99_ratio),
        *std::min_element(p99_ratio.begin(), p99_ratio.end()),
        *std::max_element(p99_ratio.begin(), p99_ratio.end()), pairs, periods);
    g_figures.push_back(figure("period-jitter-median", med_ratio, 1.1));
    g_figures.push_back(figure("period-jitter-p99", p99_ratio, 1.5));
}

int64_t thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The CPU time each periodic wait costs its thread (ns), over `periods` sleeping periods of
// 200 us: what a step pays for the wait, from its call to its return after the release.
void wait_costs(ZukaTask task, bool record, int periods, std::vector<double>& cost) {
    const int64_t period = 200'000;
    zuka::kernel::record_timing(record);
    rt_task_make_periodic(task, now() + period, period);
    for (int i = 0; i < periods; ++i) {
        const int64_t c0 = thread_cpu_ns();
        rt_task_wait_period();
        cost.push_back(static_cast<double>(thread_cpu_ns() - c0));
    }
}

// The periodic wait with its timing record against the same wait with the record turned off
// (record_timing(false), for benchmarks only). The figure is the real step cost: the median CPU
// time of a sleeping wait at SCHED_FIFO, rounds of 1000 periods each side, alternating. Beside
// it, the record alone: waits whose releases are all past, so that no sleep surrounds it.
void bench_record(int rounds) {
    ZukaTask task = rt_task_init_schmod(nam2num("BREC"), 0, 0, 0, SCHED_FIFO, first_cpu_mask());
    if (task == 0) task = rt_task_init_schmod(nam2num("BREC"), 0, 0, 0, 0, first_cpu_mask());
    if (task == 0) {
        fprintf(stderr, "bench: no task\n");
        exit(1);
    }
    std::vector<double> warm, ratios, base_med, subj_med;
    wait_costs(task, true, 200, warm);
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> base, subj;
        wait_costs(task, false, 1000, base);
        wait_costs(task, true, 1000, subj);
        base_med.push_back(median(base));
        subj_med.push_back(median(subj));
        ratios.push_back(subj_med.back() / base_med.back());
    }
    printf(
        "wait-record      sleeping wait of 200 us: without record %8.1f ns CPU, with %8.1f ns CPU  "
        "ratio median %.3f (min %.3f, max %.3f, %d rounds of 1000 periods)\n",
        median(base_med), median(subj_med), median(ratios),
        *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()), rounds);
    g_figures.push_back(figure("wait-record", ratios, 1.02));

    // The record alone: a period of 1 ns from a start long past returns every wait at once,
    // through the overrun path of the record.
    const size_t figures = g_figures.size();
    rt_task_make_periodic(task, 1, 1);
    compare(
        "wait-record-past", 1.02, rounds, 1'000'000,
        [&](long n) {
            zuka::kernel::record_timing(false);
            for (long i = 0; i < n; ++i)
                rt_task_wait_period();
        },
        [&](long n) {
            zuka::kernel::record_timing(true);
            for (long i = 0; i < n; ++i)
                rt_task_wait_period();
        });
    g_figures.resize(figures);  // shown for the record's cost in ns; the figure is the one above
    zuka::kernel::record_timing(true);
    rt_task_delete(task);
    sched_param p{};
    sched_setscheduler(0, SCHED_OTHER, &p);
}

void bench_precise(int pairs, int periods) {
    ZukaTask task = rt_task_init_schmod(nam2num("BPREC"), 0, 0, 0, SCHED_FIFO, first_cpu_mask());
    if (task == 0) {
        fprintf(stderr, "bench: cannot create a SCHED_FIFO task\n");
        exit(1);
    }
    const int block = std::min(periods, 1000);
    std::vector<double> med_ratio, p99_ratio;
    int64_t base_cpu = 0, subj_cpu = 0;
    long counted = 0;
    for (int r = 0; r < pairs; ++r) {
        std::vector<double> base, subj;
        for (int done = 0; done < periods; done += block) {
            const int n = std::min(block, periods - done);
            zuka::kernel::set_release_margin(0);
            int64_t c0 = thread_cpu_ns();
            lateness(false, task, n, base);
            int64_t c1 = thread_cpu_ns();
            zuka::kernel::set_release_margin(100'000);
            lateness(true, task, n, subj);
            int64_t c2 = thread_cpu_ns();
            base_cpu += c1 - c0;
            subj_cpu += c2 - c1;
            counted += n;
        }
        zuka::kernel::set_release_margin(0);
        double bm = median(base), sm = median(subj);
        double b99 = percentile(base, 0.99), s99 = percentile(subj, 0.99);
        printf(
            "precise-release  pair %d: baseline median %.1f us p99 %.1f us; margin 100 us "
            "median %.1f us p99 %.1f us\n",
            r + 1, bm, b99, sm, s99);
        fflush(stdout);
        med_ratio.push_back(sm / bm);
        p99_ratio.push_back(s99 / b99);
    }
    rt_task_delete(task);
    sched_param p{};
    sched_setscheduler(0, SCHED_OTHER, &p);
    printf(
        "precise-release  ratio median %.2f (min %.2f, max %.2f), p99 ratio %.2f (min %.2f, max "
        "%.2f); CPU per period: baseline %.1f us, margin 100 us %.1f us; %d pairs of %d periods\n",
        median(med_ratio), *std::min_element(med_ratio.begin(), med_ratio.end()),
        *std::max_element(med_ratio.begin(), med_ratio.end()), median(p99_ratio),
        *std::min_element(p99_ratio.begin(), p99_ratio.end()),
        *std::max_element(p99_ratio.begin(), p99_ratio.end()),
        static_cast<double>(base_cpu) / 1000.0 / static_cast<double>(counted),
        static_cast<double>(subj_cpu) / 1000.0 / static_cast<double>(counted), pairs, periods);
    g_figures.push_back(figure("precise-release-median", med_ratio, 0.1));
    g_figures.push_back(figure("precise-release-p99", p99_ratio, 0.7));
}

}  // namespace

int main(int argc, char** argv) {
    usable_cpus_at_start();
    int rounds = 15, pairs = 3, periods = 10000;
    std::vector<std::string> which;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            rounds = atoi(argv[++i]);
        } else if (a == "--pairs" && i + 1 < argc) {
            pairs = atoi(argv[++i]);
        } else if (a == "--periods" && i + 1 < argc) {
            periods = atoi(argv[++i]);
        } else if (a == "gate" || a == "mailbox" || a == "rpc" || a == "period" || a == "record" ||
                   a == "precise") {
            which.push_back(a);
        } else {
            fprintf(stderr,
                    "usage: kernel_bench [gate] [mailbox] [rpc] [period] [record] [precise] "
                    "[--rounds N] "
                    "[--pairs N] [--periods N]\n");
            return 1;
        }
    }
    if (rounds < 1 || pairs < 1 || periods < 10) {
        fprintf(stderr, "kernel_bench: rounds and pairs at least 1, periods at least 10\n");
        return 1;
    }
    if (which.empty()) which = {"gate", "mailbox", "rpc", "period", "record", "precise"};
    // The benchmarks of one thread run on the first processor, every round on the same one; the
    // short ones on each of the first two in turn.
    const std::vector<int> first_two = bench::first_cpus(2);
    for (const auto& w : which) {
        pin_to(usable_cpus_at_start()[0]);
        if (w == "gate" || w == "mailbox") {
            for (int cpu : first_two) {
                pin_to(cpu);
                g_at = "@cpu" + std::to_string(cpu);
                if (w == "gate") bench_gate(rounds);
                if (w == "mailbox") bench_mailbox(rounds);
            }
            g_at.clear();
        }
        if (w == "rpc") {
            const std::vector<int> cpus = usable_cpus_at_start();
            bench_rpc(rounds, cpus[0], cpus[0], "1cpu");
            if (cpus.size() > 1)
                bench_rpc(rounds, cpus[0], cpus[1], "2cpu");
            else
                printf("rpc-roundtrip    one processor only: measured on it alone (@1cpu)\n");
        }
        if (w == "period") bench_period(pairs, periods);
        if (w == "record") bench_record(rounds);
        if (w == "precise") bench_precise(pairs, periods);
        pin_to_all();
    }
    for (const auto& f : g_figures) {
        char goal[16] = "info";  // a figure reported beside the others, with no goal
        if (f.goal > 0) snprintf(goal, sizeof goal, "%.2f", f.goal);
        printf("ratio %s %.2f goal %s min %.2f max %.2f\n", f.name.c_str(), f.value, goal, f.min,
               f.max);
    }
    return 0;
}
