// What it costs the node agent to hand a call from its router thread to a port's task and take
// the answer back, against running the call on the router thread itself.
//
//   direct    the router thread runs the call
//   doorbell  the job goes to the task under a mutex and a futex word that the task sleeps on,
//             rung only when it sleeps (how the agent hands a port's task a call that it cannot
//             start for it: the task is busy or not yet waiting idle; an rpc for a task that
//             waits idle is started by the router thread in the kernel, with no hand-over; on the
//             way out the task sends the answer on the socket itself); here the answer comes back
//             the same way, so a round trip is two such hand-overs
//   eventfd   the job goes to the task under a mutex and condition variable; the answer comes
//             back through a mutex-guarded queue and an eventfd that wakes the router's
//             zmq_poll (what the agent did before)
//   inproc    both ways over a pair of ZeroMQ inproc sockets, the router polling its end
//
// The router thread and the task run on one processor (@1cpu), then on two (@2cpu). Each figure is
// the median of rounds of round trips, and the hand-overs are reported as ratios against each other
// and against the direct call.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_util.h"

namespace {

constexpr int kRounds = 15;
int g_router_cpu = 0, g_task_cpu = 1;  // the placement being measured
constexpr int kTrips = 2000;
constexpr size_t kRequestBytes = 96;  // a header and an inner block: a typical remote call

// The call itself: a little work on the request that the answer depends on.
std::vector<uint8_t> serve(const std::vector<uint8_t>& request) {
    std::vector<uint8_t> reply(request.size());
    for (size_t i = 0; i < request.size(); ++i)
        reply[i] = static_cast<uint8_t>(request[i] + 1);
    return reply;
}

double direct_ns() {
    bench::pin(0, g_router_cpu);
    std::vector<uint8_t> request(kRequestBytes, 7);
    double per_trip = 0;
    volatile uint8_t sink = 0;
    {
        const int64_t start = bench::now();
        for (int i = 0; i < kTrips; ++i) {
            request[0] = static_cast<uint8_t>(i);
            sink = sink + serve(request)[0];
        }
        per_trip = static_cast<double>(bench::now() - start) / kTrips;
    }
    return per_trip;
}

// One direction of the doorbell: a slot under a mutex and a futex word its reader sleeps on.
struct Doorbell {
    std::mutex m;
    std::atomic<uint32_t> bell{0};
    bool sleeping = false;  // under m
    std::deque<std::vector<uint8_t>> items;
    bool stop = false;  // under m

    void post(std::vector<uint8_t> item) {
        std::unique_lock<std::mutex> lock(m);
        items.push_back(std::move(item));
        const bool asleep = sleeping;
        if (asleep) bell.fetch_add(1);
        lock.unlock();
        if (asleep) syscall(SYS_futex, &bell, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    void end() {
        std::unique_lock<std::mutex> lock(m);
        stop = true;
        bell.fetch_add(1);
        lock.unlock();
        syscall(SYS_futex, &bell, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    // False at the end.
    bool take(std::vector<uint8_t>& item) {
        std::unique_lock<std::mutex> lock(m);
        while (!stop && items.empty()) {
            sleeping = true;
            const uint32_t seen = bell.load();
            lock.unlock();
            syscall(SYS_futex, &bell, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
            lock.lock();
            sleeping = false;
        }
        if (items.empty()) return false;
        item = std::move(items.front());
        items.pop_front();
        return true;
    }
};

double doorbell_ns() {
    Doorbell in, out;
    std::thread task([&] {
        bench::pin(0, g_task_cpu);
        std::vector<uint8_t> job;
        while (in.take(job))
            out.post(serve(job));
    });
    bench::pin(0, g_router_cpu);
    std::vector<uint8_t> request(kRequestBytes, 7), answer;
    double per_trip = 0;
    {
        const int64_t start = bench::now();
        for (int i = 0; i < kTrips; ++i) {
            request[0] = static_cast<uint8_t>(i);
            in.post(request);
            out.take(answer);
        }
        per_trip = static_cast<double>(bench::now() - start) / kTrips;
    }
    in.end();
    task.join();
    return per_trip;
}

double eventfd_ns() {
    std::mutex m, out_m;
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> jobs;
    std::vector<std::vector<uint8_t>> answers;
    bool stop = false;
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::thread task([&] {
        bench::pin(0, g_task_cpu);
        for (std::unique_lock<std::mutex> lock(m);;) {
            cv.wait(lock, [&] { return stop || !jobs.empty(); });
            if (stop) return;
            std::vector<uint8_t> job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            std::vector<uint8_t> reply = serve(job);
            {
                std::lock_guard<std::mutex> out(out_m);
                answers.push_back(std::move(reply));
            }
            const uint64_t one = 1;
            if (write(fd, &one, sizeof one) < 0) return;
            lock.lock();
        }
    });
    bench::pin(0, g_router_cpu);
    void* ctx = zmq_ctx_new();
    std::vector<uint8_t> request(kRequestBytes, 7);
    double per_trip = 0;
    {
        const int64_t start = bench::now();
        for (int i = 0; i < kTrips; ++i) {
            request[0] = static_cast<uint8_t>(i);
            {
                std::lock_guard<std::mutex> lock(m);
                jobs.push_back(request);
            }
            cv.notify_one();
            for (bool got = false; !got;) {
                zmq_pollitem_t item{nullptr, fd, ZMQ_POLLIN, 0};
                zmq_poll(&item, 1, 1000);
                uint64_t count = 0;
                if (read(fd, &count, sizeof count) < 0) continue;
                std::lock_guard<std::mutex> out(out_m);
                got = !answers.empty();
                answers.clear();
            }
        }
        per_trip = static_cast<double>(bench::now() - start) / kTrips;
    }
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    cv.notify_one();
    task.join();
    close(fd);
    zmq_ctx_term(ctx);
    return per_trip;
}

double inproc_ns() {
    void* ctx = zmq_ctx_new();
    void* router_end = zmq_socket(ctx, ZMQ_PAIR);
    zmq_bind(router_end, "inproc://handover");
    std::atomic<bool> ready{false};
    std::thread task([&] {
        bench::pin(0, g_task_cpu);
        void* s = zmq_socket(ctx, ZMQ_PAIR);
        zmq_connect(s, "inproc://handover");
        ready = true;
        for (;;) {
            zmq_msg_t m;
            zmq_msg_init(&m);
            if (zmq_msg_recv(&m, s, 0) < 0 || zmq_msg_size(&m) == 0) {
                zmq_msg_close(&m);
                break;
            }
            const auto* p = static_cast<const uint8_t*>(zmq_msg_data(&m));
            const std::vector<uint8_t> reply = serve(std::vector<uint8_t>(p, p + zmq_msg_size(&m)));
            zmq_msg_close(&m);
            zmq_send(s, reply.data(), reply.size(), 0);
        }
        zmq_close(s);
    });
    while (!ready)
        std::this_thread::yield();
    bench::pin(0, g_router_cpu);
    std::vector<uint8_t> request(kRequestBytes, 7);
    double per_trip = 0;
    uint8_t answer[kRequestBytes];
    {
        const int64_t start = bench::now();
        for (int i = 0; i < kTrips; ++i) {
            request[0] = static_cast<uint8_t>(i);
            zmq_send(router_end, request.data(), request.size(), 0);
            zmq_pollitem_t item{router_end, 0, ZMQ_POLLIN, 0};
            zmq_poll(&item, 1, 1000);
            zmq_recv(router_end, answer, sizeof answer, ZMQ_DONTWAIT);
        }
        per_trip = static_cast<double>(bench::now() - start) / kTrips;
    }
    zmq_send(router_end, nullptr, 0, 0);  // the end
    task.join();
    zmq_close(router_end);
    zmq_ctx_term(ctx);
    return per_trip;
}

}  // namespace

int main() {
    const std::vector<int> cpus = bench::usable_cpus();
    std::vector<std::pair<int, int>> placements = {{cpus[0], cpus[0]}};
    if (cpus.size() > 1)
        placements.push_back({cpus[0], cpus[1]});
    else
        printf("agent hand-over: one processor only, measured on it alone (@1cpu)\n");
    std::vector<std::string> lines;
    for (const auto& [router_cpu, task_cpu] : placements) {
        g_router_cpu = router_cpu;
        g_task_cpu = task_cpu;
        const char* at = router_cpu == task_cpu ? "1cpu" : "2cpu";
        // Rounds interleave the variants, so that a change of the machine's speed meets all.
        std::vector<double> direct, doorbell, eventfd, inproc, vs_condvar, vs_inproc, vs_direct;
        for (int r = 0; r < kRounds; ++r) {
            direct.push_back(direct_ns());
            doorbell.push_back(doorbell_ns());
            eventfd.push_back(eventfd_ns());
            inproc.push_back(inproc_ns());
            vs_condvar.push_back(doorbell.back() / eventfd.back());
            vs_inproc.push_back(doorbell.back() / inproc.back());
            vs_direct.push_back(doorbell.back() / direct.back());
        }
        printf(
            "agent hand-over @%s (router thread on CPU %d, the port's task on CPU %d), one round "
            "trip to a port's task and back (median of %d rounds of %d):\n",
            at, router_cpu, task_cpu, kRounds, kTrips);
        printf("  direct call on the router thread  %10.0f ns\n", bench::median(direct));
        printf("  futex doorbell both ways          %10.0f ns\n", bench::median(doorbell));
        printf("  condition variable + eventfd      %10.0f ns\n", bench::median(eventfd));
        printf("  ZeroMQ inproc pair                %10.0f ns\n", bench::median(inproc));
        fflush(stdout);
        bench::ratio_line(std::string("agent-handover-doorbell-vs-condvar-eventfd@") + at,
                          vs_condvar, "1");
        bench::ratio_line(std::string("agent-handover-doorbell-vs-inproc@") + at, vs_inproc, "1");
        bench::ratio_line(std::string("agent-handover-doorbell-vs-direct@") + at, vs_direct,
                          "info");
    }
    return 0;
}
