// Messages that other tasks send to the main task MNT0 while the target starts: only the
// base-rate task's ready releases the model, so a stranger's message is never taken, the model
// steps, and every kind of stop ends the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <memory>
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

bool exists(const char* name) {
    return rt_get_adr(nam2num(name)) != 0;
}

// The model time that "rtmon time" tells, or -1 while the target does not say it runs.
double model_time() {
    const auto r = run(program("rtmon") + " time");
    if (r.status != 0 || r.out.find(" running") == std::string::npos) return -1;
    return atof(r.out.c_str());
}

// Whether the model steps: its time passes 0.25 s within 10 s of the clock.
bool model_steps() {
    const RTIME give_up = rt_get_time() + 10'000'000'000LL;
    while (model_time() <= 0.25) {
        if (rt_get_time() > give_up) return false;
        usleep(50000);
    }
    return true;
}

// Whether the process is stopped (SIGSTOP).
bool stopped(pid_t pid) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return false;
    int read_pid = 0;
    char comm[64], state = '?';
    const bool got = fscanf(f, "%d %63s %c", &read_pid, comm, &state) == 3;
    fclose(f);
    return got && state == 'T';
}

// Whether a task of a program other than `target` waits with a message for another task.
bool a_stranger_waits(pid_t target) {
    std::vector<zuka::kernel::ObjectInfo> objects;
    zuka::kernel::list_objects(objects);
    for (const auto& o : objects) {
        if (o.kind == "task" && o.owner_pid != target &&
            (o.state == "sending" || o.state == "rpc" || o.state == "rpc-reply"))
            return true;
    }
    return false;
}

enum class Stranger {
    WordRpc,      // a host that took MNT0 for a target: "m" as an rpc
    ExtendedRpc,  // an extended message, as a later exchange of a request would be
    Send,         // a plain send, the same message as the base-rate task's ready
    RtmonLoop,    // "rtmon --name MNT0 time" over and over while the target starts
};

// A task of this test process that sends its message to MNT0. Its message is never taken: it
// waits in the kernel until the main task ends, and the call then fails with ZUKA_EDEAD.
long send_as_stranger(Stranger kind) {
    const ZukaTask self = rt_task_init_schmod(0, 0, 0, 0, 0, 0xFF);
    if (self == 0) return ZUKA_ENOTASK;
    const ZukaTask main_task = rt_get_adr(nam2num("MNT0"));
    constexpr RTIME kWait = 12'000'000'000LL;
    long r = ZUKA_ETIMEDOUT;
    long reply = 0;
    const char word[4] = {'m', 0, 0, 0};
    char in[8];
    switch (kind) {
        case Stranger::WordRpc:
            r = rt_rpc_timed(main_task, 'm', &reply, kWait);
            break;
        case Stranger::ExtendedRpc:
            r = rt_rpcx_timed(main_task, word, in, sizeof word, sizeof in, kWait);
            break;
        default:
            r = rt_send(main_task, 0);
            break;
    }
    rt_task_delete(self);
    return r;
}

struct StrangerCase {
    const char* what;
    Stranger kind;
    int sig;  // how the run is stopped; 0: "rtmon stop"
};

TEST(MainTask, AStrangersMessageNeitherStartsNorHoldsTheRun) {
    const StrangerCase cases[] = {
        {"an rpc of a request word, stopped by rtmon", Stranger::WordRpc, 0},
        {"an extended rpc, stopped by SIGINT", Stranger::ExtendedRpc, SIGINT},
        {"a plain send like the ready, stopped by SIGTERM", Stranger::Send, SIGTERM},
        {"rtmon --name MNT0 time in a loop, stopped by rtmon", Stranger::RtmonLoop, 0},
    };
    ASSERT_FALSE(exists("MNT0"));  // and the domain exists for the tools
    for (const StrangerCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The target stops itself (SIGSTOP) in its model's set-up, when MNT0 exists and the
        // base-rate task has not reported ready: the stranger's message comes first for sure.
        Background target("env ZUKA_TEST_PARK=heap-lock " + program("rotor_drift") + " -v");
        ASSERT_TRUE(eventually([&] { return stopped(target.pid()) && exists("MNT0"); }));
        std::atomic<long> result{1};
        std::atomic<bool> done{false};
        std::thread stranger;
        std::unique_ptr<Background> loop;
        if (c.kind == Stranger::RtmonLoop) {
            // Until one rtmon finds MNT0 (status 2: no such task).
            loop = std::make_unique<Background>("sh -c 'until " + program("rtmon") +
                                                " --name MNT0 time; test $? -ne 2; do :; done'");
        } else {
            stranger = std::thread([&] {
                result = send_as_stranger(c.kind);
                done = true;
            });
        }
        ASSERT_TRUE(eventually([&] { return done.load() || a_stranger_waits(target.pid()); }));
        kill(target.pid(), SIGCONT);
        // The model steps: the base-rate task was released by its own ready.
        EXPECT_TRUE(model_steps()) << target.out() << target.err();
        if (c.sig == 0) {
            auto stop = run(program("rtmon") + " stop");
            EXPECT_EQ(stop.status, 0) << stop.err;
        } else {
            target.signal(c.sig);
        }
        EXPECT_EQ(target.wait(5000), 0) << "the run did not end: " << target.err();
        const std::string out = target.out();
        EXPECT_NE(out.find("Target is running.\n"), std::string::npos) << out;
        EXPECT_NE(out.find("TARGET ENDS.\n"), std::string::npos) << out;
        for (const char* n : {"MNT0", "IFTASK", "BRT0", "RTS0"})
            EXPECT_FALSE(exists(n)) << n << " is left after the run";
        if (stranger.joinable()) {
            stranger.join();
            EXPECT_EQ(result.load(), ZUKA_EDEAD)
                << "the stranger's message was taken instead of waiting for the main task's end";
        }
        if (loop) {
            EXPECT_EQ(loop->wait(10000), 0);
        }
    }
}

}  // namespace
