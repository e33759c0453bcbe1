// What it costs the node agent to hand a call from its router thread to a port's task and take
// the answer back, against running the call on the router thread itself.
//
//   direct    the router thread runs the call
//   doorbell  the job goes to the task under a mutex and a futex word that the task sleeps on,
//             rung only when it sleeps (what the agent does on the way in; on the way out the
//             task sends the answer on the socket itself, which is no hand-over); here the
//             answer comes back the same way, so a round trip is two such hand-overs
//   eventfd   the job goes to the task under a mutex and condition variable; the answer comes
//             back through a mutex-guarded queue and an eventfd that wakes the router's
//             zmq_poll (what the agent did before)
//   inproc    both ways over a pair of ZeroMQ inproc sockets, the router polling its end
//
// The router thread runs on CPU 0 and the task on CPU 1 in every variant. Each figure is the
// median of rounds of round trips, and the hand-overs are reported as ratios against each other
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
constexpr int kTrips = 2000;
constexpr size_t kRequestBytes = 96;  // a header and an inner block: a typical remote call

void pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu % std::max(1, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN))), &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The call itself: a little work on the request that the answer depends on.
std::vector<uint8_t> serve(const std::vector<uint8_t>& request) {
    std::vector<uint8_t> reply(request.size());
    for (size_t i = 0; i < request.size(); ++i)
        reply[i] = static_cast<uint8_t>(request[i] + 1);
    return reply;
}

double direct_ns() {
    pin(0);
    std::vector<uint8_t> request(kRequestBytes, 7);
    std::vector<double> rounds;
    volatile uint8_t sink = 0;
    for (int r = 0; r < kRounds; ++r) {
        const int64_t start = bench::now();
        for (int i = 0; i < kTrips; ++i) {
            request[0] = static_cast<uint8_t>(i);
            sink = sink + serve(request)[0];
        }
        rounds.push_back(static_cast<double>(bench::now() - start) / kTrips);
    }
    return bench::median(rounds);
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
        pin(1);
        std::vector<uint8_t> job;
        while (in.take(job))
            out.post(serve(job));
    });
    pin(0);
    std::vector<uint8_t> request(kRequestBytes, 7), answer;
    std::vector<double> rounds;
    for (int r = 0; r < kRounds; ++r) {
        const int64_t start = bench::now();
        for (int i = 0; i < kTrips; ++i) {
            request[0] = static_cast<uint8_t>(i);
            in.post(request);
            out.take(answer);
        }
        rounds.push_back(static_cast<double>(bench::now() - start) / kTrips);
    }
    in.end();
    task.join();
    return bench::median(rounds);
}

double eventfd_ns() {
    std::mutex m, out_m;
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> jobs;
    std::vector<std::vector<uint8_t>> answers;
    bool stop = false;
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::thread task([&] {
        pin(1);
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
    pin(0);
    void* ctx = zmq_ctx_new();
    std::vector<uint8_t> request(kRequestBytes, 7);
    std::vector<double> rounds;
    for (int r = 0; r < kRounds; ++r) {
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
        rounds.push_back(static_cast<double>(bench::now() - start) / kTrips);
    }
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    cv.notify_one();
    task.join();
    close(fd);
    zmq_ctx_term(ctx);
    return bench::median(rounds);
}

double inproc_ns() {
    void* ctx = zmq_ctx_new();
    void* router_end = zmq_socket(ctx, ZMQ_PAIR);
    zmq_bind(router_end, "inproc://handover");
    std::atomic<bool> ready{false};
    std::thread task([&] {
        pin(1);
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
    pin(0);
    std::vector<uint8_t> request(kRequestBytes, 7);
    std::vector<double> rounds;
    uint8_t answer[kRequestBytes];
    for (int r = 0; r < kRounds; ++r) {
        const int64_t start = bench::now();
        for (int i = 0; i < kTrips; ++i) {
            request[0] = static_cast<uint8_t>(i);
            zmq_send(router_end, request.data(), request.size(), 0);
            zmq_pollitem_t item{router_end, 0, ZMQ_POLLIN, 0};
            zmq_poll(&item, 1, 1000);
            zmq_recv(router_end, answer, sizeof answer, ZMQ_DONTWAIT);
        }
        rounds.push_back(static_cast<double>(bench::now() - start) / kTrips);
    }
    zmq_send(router_end, nullptr, 0, 0);  // the end
    task.join();
    zmq_close(router_end);
    zmq_ctx_term(ctx);
    return bench::median(rounds);
}

}  // namespace

int main() {
    const double direct = direct_ns();
    const double by_doorbell = doorbell_ns();
    const double by_eventfd = eventfd_ns();
    const double by_inproc = inproc_ns();
    printf("agent hand-over, one round trip to a port's task and back (median of %d x %d):\n",
           kRounds, kTrips);
    printf("  direct call on the router thread  %10.0f ns\n", direct);
    printf("  futex doorbell both ways          %10.0f ns\n", by_doorbell);
    printf("  condition variable + eventfd      %10.0f ns\n", by_eventfd);
    printf("  ZeroMQ inproc pair                %10.0f ns\n", by_inproc);
    printf("ratio agent_handover_doorbell_vs_condvar_eventfd %.2f goal <1\n",
           by_doorbell / by_eventfd);
    printf("ratio agent_handover_doorbell_vs_inproc %.2f goal <1\n", by_doorbell / by_inproc);
    printf("ratio agent_handover_doorbell_vs_direct %.1f goal info\n", by_doorbell / direct);
    return 0;
}
