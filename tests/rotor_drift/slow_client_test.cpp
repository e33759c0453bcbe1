// A client that drives its request slowly but steadily holds neither the target's stop nor the
// other clients for long: a whole request has a bound, not only each of its exchanges, and a stop
// cuts a request in progress off.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/run.h"
#include "zuka/zuka.h"

namespace {

using zuka::testing::Background;
using zuka::testing::eventually;
using zuka::testing::program;
using zuka::testing::run;

constexpr RTIME kWait = 5'000'000'000LL;

bool exists(const char* name) {
    return rt_get_adr(nam2num(name)) != 0;
}

// Whether the model steps: its time passes 0.25 s within 10 s of the clock.
bool model_steps() {
    const RTIME give_up = rt_get_time() + 10'000'000'000LL;
    for (;;) {
        const auto r = run(program("rtmon") + " time");
        if (r.status == 0 && r.out.find(" running") != std::string::npos &&
            atof(r.out.c_str()) > 0.25)
            return true;
        if (rt_get_time() > give_up) return false;
        usleep(50000);
    }
}

// A client task on a thread of this process that sends a request word, then `fast` exchanges at
// once and the others one every gap_ms, until `total` are done or one fails. Each message is 4
// zero bytes: one more than a record exchange takes, an instrument index 0 in a scope phase.
class SlowClient {
  public:
    SlowClient(char request, int fast, int gap_ms, int total)
        : thread_([=, this] { drive(request, fast, gap_ms, total); }) {}
    ~SlowClient() { join(); }
    SlowClient(const SlowClient&) = delete;
    SlowClient& operator=(const SlowClient&) = delete;

    int done() const { return done_.load(); }
    // The result of the exchange that failed; 0 while none did.
    long failure() const { return failure_.load(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    void drive(char request, int fast, int gap_ms, int total) {
        const ZukaTask self = rt_task_init_schmod(0, 50, 0, 0, 0, 0xFF);
        const ZukaTask target = rt_get_adr(nam2num("IFTASK"));
        long reply = 0;
        long r = self == 0 ? ZUKA_ENOTASK : rt_rpc_timed(target, request, &reply, kWait);
        for (int k = 0; r > 0 && k < total; ++k) {
            if (k >= fast) usleep(static_cast<useconds_t>(gap_ms) * 1000);
            const int32_t out = 0;
            char in[1024];
            r = rt_rpcx_timed(target, &out, in, sizeof out, sizeof in, kWait);
            if (r > 0) ++done_;
        }
        if (r <= 0) failure_ = r;
        rt_task_delete(self);
    }

    std::atomic<int> done_{0};
    std::atomic<long> failure_{0};
    std::thread thread_;
};

struct StopCase {
    const char* what;
    char request;
    int fast;  // exchanges before the slow ones
    int gap_ms;
    int total;
    int sig;  // how the run is stopped; 0: "rtmon stop"
};

TEST(SlowClient, AStopIsHonouredWhateverAClientIsDoing) {
    const StopCase cases[] = {
        {"records of \"g\" 1.5 s apart, SIGINT", 'g', 0, 1500, 17, SIGINT},
        {"records of \"g\" 1.5 s apart, SIGTERM", 'g', 0, 1500, 17, SIGTERM},
        // The 18 records of a connect at once, then its scope phase driven once a second: index
        // 0 over and over describes TEST again and again.
        {"a scope phase driven once a second, rtmon stop", 'c', 18, 1000, 30, 0},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.what);
        Background target(program("rotor_drift"));
        ASSERT_TRUE(eventually([] { return exists("IFTASK"); }));
        ASSERT_TRUE(model_steps()) << target.err();
        SlowClient client(c.request, c.fast, c.gap_ms, c.total);
        ASSERT_TRUE(eventually([&] { return client.done() > c.fast; }));
        if (c.sig == 0) {
            // Its stop order waits only until the slow request's time is up.
            auto stop = run(program("rtmon") + " stop");
            EXPECT_EQ(stop.status, 0) << stop.err;
        } else {
            target.signal(c.sig);
        }
        EXPECT_EQ(target.wait(2000), 0) << "the stop did not end the run within 2 s";
        EXPECT_NE(target.out().find("TARGET ENDS.\n"), std::string::npos) << target.out();
        client.join();
        EXPECT_LT(client.done(), c.total);
        EXPECT_LT(client.failure(), 0) << "the slow request was not cut off";
        for (const char* n : {"MNT0", "IFTASK", "BRT0", "RTS0"})
            EXPECT_FALSE(exists(n)) << n << " is left after the run";
    }
}

TEST(SlowClient, AWholeRequestHasABound) {
    Background target(program("rotor_drift"));
    ASSERT_TRUE(eventually([] { return exists("IFTASK"); }));
    ASSERT_TRUE(model_steps()) << target.err();
    // Each record 0.9 s after the one before: every exchange within its own bound of 2 s, the
    // whole request far beyond its bound of 3 s.
    SlowClient client('g', 0, 900, 17);
    ASSERT_TRUE(eventually([&] { return client.done() >= 1; }));
    // Another client is answered within its time-out of 5 s: the slow request is over by then.
    auto other = run(program("rtmon") + " brt");
    EXPECT_EQ(other.status, 0) << other.err;
    client.join();
    EXPECT_LE(client.done(), 4) << "the request went on past its bound";
    EXPECT_EQ(client.failure(), ZUKA_ECANCELED) << "its late message was not refused";
    // The slow client's next request is served as usual.
    auto time = run(program("rtmon") + " time");
    EXPECT_EQ(time.status, 0) << time.err;
    target.signal(SIGTERM);
    EXPECT_EQ(target.wait(5000), 0);
}

}  // namespace
