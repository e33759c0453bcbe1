// The rotor_drift program as a user runs it: its output, its kernel objects, its mailboxes, the
// host's start and stop, signals, and a second program beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/inspect.h"
#include "support/process.h"
#include "support/run.h"
#include "zuka/zuka.h"

namespace {

using zuka::testing::Background;
using zuka::testing::eventually;
using zuka::testing::program;
using zuka::testing::run;
using zuka::testing::target_runs;

std::string rotor_drift(const std::string& args) {
    return program("rotor_drift") + " " + args;
}
std::string tool(const std::string& name, const std::string& args) {
    return program(name) + " " + args;
}

bool exists(const char* name) {
    return rt_get_adr(nam2num(name)) != 0;
}

int sem_count(const char* name) {
    std::vector<zuka::kernel::ObjectInfo> objects;
    zuka::kernel::list_objects(objects);
    for (const auto& o : objects)
        if (o.name == nam2num(name)) return o.count;
    return -1;
}

const char* const kObjects[] = {"MNT0", "IFTASK", "BRT0", "HTMRCN", "RTS0", "PLANT", "FDBK"};

// Takes every scope sample (time, link 1, link 8) that is in the mailbox now.
void drain_scope(const char* name, std::vector<std::vector<float>>& samples) {
    ZukaMbx m = rt_get_adr(nam2num(name));
    float s[3];
    while (m != 0 && rt_mbx_receive_if(m, s, sizeof s) == 0)
        samples.push_back({s[0], s[1], s[2]});
}

TEST(RotorDrift, VerboseRunOfOneSecond) {
    Background target(rotor_drift("-f 1 -v"));
    EXPECT_TRUE(eventually([] {
        for (const char* n : kObjects)
            if (!exists(n)) return false;
        return true;
    })) << "while it runs, every object of the run is there";
    auto listing = run(tool("zuka", "ls"));
    for (const char* n : kObjects)
        EXPECT_NE(listing.out.find(n), std::string::npos) << n;
    ASSERT_EQ(target.wait(), 0) << target.err();
    EXPECT_EQ(target.out(),
              "\nTarget settings:\n"
              "  Real-time : HARD;\n"
              "  Internal Clock is OneShot;\n"
              "  Priority : 0;\n"
              "  Finaltime : 1.000000 (s).\n\n"
              "TARGET STARTS.\n"
              "Model : rotor_drift .\n"
              "Executes on CPU map : f.\n"
              "Sampling time : 1.000000e-01 (s).\n"
              "Target is running.\n"
              "Scope closed\n"
              "mbx_ovrwr_send out closed\n"
              "mbx_receive_if inp closed\n"
              "Target has been stopped.\n"
              "TARGET ENDS.\n");
    EXPECT_EQ(target.err(), "");
    for (const char* n : kObjects)
        EXPECT_FALSE(exists(n)) << n << " is left after the run";
}

TEST(RotorDrift, ScopeShowsPlantAndFeedbackFollows) {
    Background target(rotor_drift("-f 30"));
    ASSERT_TRUE(eventually([] { return exists("RTS0") && exists("PLANT"); }));
    // Samples of (time, link 1, link 8), 0.1 s apart, through the kernel tool.
    ASSERT_TRUE(
        eventually([] { return run(tool("zuka", "mbx get RTS0 --f32 --size 12")).status == 0; }));
    auto a = run(tool("zuka", "mbx get RTS0 --f32 --size 12"));
    if (a.status == 3) {
        usleep(250000);
        a = run(tool("zuka", "mbx get RTS0 --f32 --size 12"));
    }
    auto b = run(tool("zuka", "mbx get RTS0 --f32 --size 12"));
    if (b.status == 3) {
        usleep(250000);
        b = run(tool("zuka", "mbx get RTS0 --f32 --size 12"));
    }
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(b.status, 0);
    double ta, pa, fa, tb, pb, fb;
    std::istringstream(a.out) >> ta >> pa >> fa;
    std::istringstream(b.out) >> tb >> pb >> fb;
    EXPECT_NEAR(tb - ta, 0.1, 0.03);
    EXPECT_EQ(pa, 0.0);  // nothing came from "PLANT" yet

    // From the next step on the scope shows the new plant value, and the feedback is computed
    // from it: value 1 plus the plant noise (1.0 + 0.1 x a normal variate).
    ASSERT_EQ(run(tool("zuka", "mbx put PLANT 2 3")).status, 0);
    usleep(300000);
    std::vector<std::vector<float>> samples;
    drain_scope("RTS0", samples);
    ASSERT_TRUE(eventually([&] {
        drain_scope("RTS0", samples);
        return samples.size() >= 2;
    }));
    EXPECT_EQ(samples.back()[1], 3.0f);
    auto fdbk = run(tool("zuka", "mbx get FDBK"));
    ASSERT_EQ(fdbk.status, 0);
    double feedback = atof(fdbk.out.c_str());
    EXPECT_GT(feedback, 2.0 + 0.4);
    EXPECT_LT(feedback, 2.0 + 1.6);
    target.signal(SIGTERM);
    EXPECT_EQ(target.wait(), 0);
    for (const char* n : kObjects)
        EXPECT_FALSE(exists(n)) << n;
}

TEST(RotorDrift, NoiseIsTheSameAtEveryRun) {
    std::vector<std::vector<float>> runs[2];
    for (auto& samples : runs) {
        Background target(rotor_drift("-f 0.65"));
        ASSERT_TRUE(eventually([] { return exists("RTS0"); }));
        while (target.running()) {
            drain_scope("RTS0", samples);
            usleep(20000);
        }
        EXPECT_GE(samples.size(), 5u);
    }
    const size_t n = std::min(runs[0].size(), runs[1].size());
    for (size_t i = 0; i < n; ++i)
        EXPECT_EQ(runs[0][i][2], runs[1][i][2]) << "sample " << i;
}

TEST(RotorDrift, ASecondProgramJoinsTheTimerAndLeaves) {
    Background first(rotor_drift("-f 30"));
    ASSERT_TRUE(eventually([] { return exists("BRT0") && exists("HTMRCN") && exists("RTS0"); }));
    EXPECT_EQ(sem_count("HTMRCN"), 0);
    {
        Background second(rotor_drift("-n IFTSK2 -f 30"));
        ASSERT_TRUE(eventually(
            [] { return exists("MNT1") && exists("BRT1") && exists("RTS1") && exists("IFTSK2"); }));
        EXPECT_TRUE(eventually([] { return sem_count("HTMRCN") == 1; }));
        second.signal(SIGINT);
        EXPECT_EQ(second.wait(), 0);
    }
    EXPECT_EQ(sem_count("HTMRCN"), 0);  // its count taken back; the semaphore stays
    EXPECT_FALSE(exists("MNT1"));
    EXPECT_FALSE(exists("RTS1"));
    EXPECT_TRUE(exists("PLANT"));  // still used by the first
    first.signal(SIGINT);
    EXPECT_EQ(first.wait(), 0);
    EXPECT_FALSE(exists("HTMRCN"));  // the last to stop deletes it
}

TEST(RotorDrift, WaitsForTheHostsStartOrder) {
    Background target(rotor_drift("-w -v -f 1"));
    ASSERT_TRUE(eventually([] { return exists("IFTASK") && exists("BRT0"); }));
    usleep(300000);
    auto t = run(tool("rtmon", "time"));
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out, "0.000000 not running\n");
    auto brt = run(tool("rtmon", "brt"));
    EXPECT_EQ(brt.status, 0);
    EXPECT_EQ(static_cast<uint32_t>(strtoul(brt.out.c_str(), nullptr, 10)),
              rt_get_adr(nam2num("BRT0")));
    EXPECT_TRUE(target.running());
    auto start = run(tool("rtmon", "start"));
    EXPECT_EQ(start.status, 0);
    ASSERT_EQ(target.wait(), 0);
    const std::string out = target.out();
    EXPECT_NE(out.find("Target is waiting to start ... Target is running.\n"), std::string::npos)
        << out;
    for (const char* n : kObjects)
        EXPECT_FALSE(exists(n)) << n;
}

struct StopCase {
    const char* what;
    const char* args;
    int sig;  // 0: "rtmon stop"
};

TEST(RotorDrift, HostStopAndSignalsEndTheRunInOrder) {
    const StopCase cases[] = {{"rtmon stop", "", 0},
                              {"SIGINT", "", SIGINT},
                              {"SIGTERM", "", SIGTERM},
                              {"SIGTERM while waiting to start", "-w", SIGTERM},
                              {"rtmon stop while waiting to start", "-w", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Background target(rotor_drift(c.args));
        ASSERT_TRUE(eventually([] { return exists("IFTASK") && exists("RTS0"); }));
        if (c.args[0] == '\0') {
            ASSERT_TRUE(eventually([] {
                auto t = run(tool("rtmon", "time"));
                return t.status == 0 && t.out.find(" running") != std::string::npos &&
                       atof(t.out.c_str()) > 0.1;
            }));
        }
        if (c.sig == 0) {
            EXPECT_EQ(run(tool("rtmon", "stop")).status, 0);
        } else {
            target.signal(c.sig);
        }
        EXPECT_EQ(target.wait(5000), 0) << target.err();
        EXPECT_NE(target.out().find("TARGET ENDS."), std::string::npos);
        for (const char* n : kObjects)
            EXPECT_FALSE(exists(n)) << n;
    }
}

// The test's own thread speaks the host protocol as a client task.
class HostClient {
  public:
    HostClient() : self_(rt_task_init_schmod(0, 50, 0, 0, 0, 0xFF)) {}
    ~HostClient() { rt_task_delete(self_); }
    // The reply word of a request, as the 32-bit value the target sent.
    int32_t request(long word) {
        long reply = 0;
        EXPECT_GT(rt_rpc_timed(rt_get_adr(nam2num("IFTASK")), word, &reply, 5'000'000'000LL), 0);
        return static_cast<int32_t>(reply);
    }

    // "m": the reply word tells whether the model runs, a second exchange brings the time.
    int32_t model_time(long word, float* t) {
        int32_t running = request(word);
        const int32_t nothing = 0;
        EXPECT_GT(rt_rpcx_timed(rt_get_adr(nam2num("IFTASK")), &nothing, t, 4, 4, 5'000'000'000LL),
                  0);
        return running;
    }

  private:
    ZukaTask self_;
};

TEST(RotorDrift, HostRequestsByTheirLowByte) {
    Background target(rotor_drift("-w"));
    ASSERT_TRUE(eventually([] { return exists("IFTASK") && exists("BRT0"); }))
        << target.err() << target.out() << run(tool("zuka", "ls")).out
        << run(tool("zuka", "check")).out;
    HostClient host;
    EXPECT_EQ(host.request('x'), -1);  // unrecognised, and the next request is served
    EXPECT_EQ(static_cast<uint32_t>(host.request('b')), rt_get_adr(nam2num("BRT0")));
    float t = -1;
    EXPECT_EQ(host.model_time(0x7A7A7A00 | 'm', &t), 0);  // not running yet
    EXPECT_EQ(t, 0.0f);
    EXPECT_EQ(host.request(0x12345600 | 's'), 1);  // a start whatever the upper bytes hold
    EXPECT_TRUE(eventually([&] { return host.model_time('m', &t) == 1 && t > 0; }));
    EXPECT_EQ(host.request('t'), 0);
    EXPECT_EQ(target.wait(5000), 0);
}

TEST(RotorDrift, AHostThatDiesOrStallsMidRequestCannotHoldTheStop) {
    Background target(rotor_drift(""));
    // The replies below tell whether the model runs: wait for its steps, not for its host task.
    ASSERT_TRUE(eventually([] { return target_runs(tool("rtmon", "time")); }));
    // A client that dies after the request word of "m", before its second message.
    zuka::testing::Notice asked;
    pid_t dying = zuka::testing::fork_child([&] {
        ZukaTask me = rt_task_init_schmod(0, 50, 0, 0, 0, 0xFF);
        long reply = 0;
        if (me == 0 || rt_rpc(rt_get_adr(nam2num("IFTASK")), 'm', &reply) <= 0) return 1;
        asked.post();
        pause();
        return 0;
    });
    ASSERT_EQ(asked.wait(), 1);
    kill(dying, SIGKILL);
    zuka::testing::join_child(dying);
    // The target serves the next client.
    auto t = run(tool("rtmon", "time"));
    EXPECT_EQ(t.status, 0) << t.err;
    // A client that stalls in the middle of "m" holds the target's stop only for a while.
    HostClient host;
    EXPECT_EQ(host.request('m'), 1);
    target.signal(SIGTERM);
    EXPECT_EQ(target.wait(10000), 0) << "a stalled host held the stop";
}

// A living client that stalls in the middle of "m" past the target's bound: its late message
// fails on its side, it is never taken for a request, and the client's next request is served.
TEST(RotorDrift, AClientThatStallsPastTheBoundGetsAnErrorAndIsServedNext) {
    Background target(rotor_drift(""));
    // The replies below tell whether the model runs: wait for its steps, not for its host task.
    ASSERT_TRUE(eventually([] { return target_runs(tool("rtmon", "time")); }));
    const ZukaTask target_host = rt_get_adr(nam2num("IFTASK"));
    constexpr RTIME kWait = 5'000'000'000LL;
    std::atomic<int> stage{0};
    std::thread slow([&] {
        ZukaTask me = rt_task_init_schmod(0, 50, 0, 0, 0, 0xFF);
        long reply = 0;
        EXPECT_GT(rt_rpc_timed(target_host, 'm', &reply, kWait), 0);
        stage = 1;
        while (stage.load() != 2)
            usleep(1000);
        const int32_t nothing = 0;
        float t = -1;
        EXPECT_EQ(rt_rpcx_timed(target_host, &nothing, &t, 4, 4, kWait), ZUKA_ECANCELED);
        EXPECT_EQ(t, -1.0f);
        EXPECT_GT(rt_rpc_timed(target_host, 'm', &reply, kWait), 0);
        EXPECT_EQ(reply, 1);
        EXPECT_GT(rt_rpcx_timed(target_host, &nothing, &t, 4, 4, kWait), 0);
        EXPECT_GT(t, 0.0f);
        rt_task_delete(me);
    });
    EXPECT_TRUE(eventually([&] { return stage.load() == 1; }));
    // Another client is served only once the target has given up on the stalled one.
    HostClient other;
    EXPECT_EQ(static_cast<uint32_t>(other.request('b')), rt_get_adr(nam2num("BRT0")));
    stage = 2;
    slow.join();
    EXPECT_EQ(other.request('t'), 0);
    EXPECT_EQ(target.wait(5000), 0) << target.err();
}

}  // namespace
