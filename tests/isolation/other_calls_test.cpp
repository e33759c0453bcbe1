// A program stopped (as by SIGSTOP or a debugger) inside each kind of kernel call in turn, at the
// worst point, while two targets run: calls on any object it does not hold cost what they always
// cost, tools that only look show what it holds as busy, and calls on what it holds answer
// "busy" after their bound.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "isolation_support.h"
#include "kernel/inspect.h"
#include "support/run.h"
#include "zuka/zuka.h"

namespace {

using zuka::testing::Background;
using zuka::testing::eventually;
using zuka::testing::process_state;
using zuka::testing::program;
using zuka::testing::run;

// What a call on an object that nobody holds may take, and what no call may take unless it
// waited on a stopped program. The sanitizers make every call many times slower: there only a
// wait for a lock's bound (2 s) is told apart.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kCallMs = 500;
constexpr double kStallMs = 1000;
#else
constexpr double kCallMs = 10;
constexpr double kStallMs = 100;
#endif

// Calls on objects a stopped program never touched: each one is timed. Some are on the two
// targets' objects, some make objects of their own, some only look (listing, reaping).
struct TimedCalls {
    std::vector<double> ms;
    std::vector<std::string> failures;

    void time(const char* what, const std::function<bool()>& call) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = call();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        if (!ok) failures.push_back(what);
    }

    // One round of every kind of call.
    void round(ZukaTask host) {
        time("look up PLANT", [] { return rt_get_adr(nam2num("PLANT")) != 0; });
        time("write PLANT", [] {
            const double v[2] = {0.0, 0.0};
            ZukaMbx m = rt_get_adr(nam2num("PLANT"));
            return rt_mbx_ovrwr_send(m, v, sizeof v) == 0;
        });
        time("a semaphore of its own", [] {
            ZukaSem s = rt_typed_sem_init(nam2num("ISOS"), 0, ZUKA_SEM_COUNTING);
            const bool ok = s != 0 && rt_sem_signal(s) == 0 && rt_sem_wait_if(s) == 1;
            return rt_sem_delete(s) == 0 && ok;
        });
        time("join and leave a semaphore", [] {
            int created = 0;
            ZukaSem s = rt_named_sem_join(nam2num("ISOJ"), &created);
            return s != 0 && rt_named_sem_leave(s) == 0;
        });
        for (int size : {1024, 1 << 20}) {
            time("a mailbox of its own", [size] {
                ZukaMbx m = rt_typed_named_mbx_init(nam2num("ISOM"), size, ZUKA_MBX_FIFO);
                return m != 0 && rt_named_mbx_delete(m) == 0;
            });
        }
        time("a target's model time", [host] {
            long running = 0;
            int32_t ignored = 0;
            float now = 0;
            return rt_rpc(host, 'm', &running) > 0 &&
                   rt_rpcx(host, &ignored, &now, sizeof ignored, sizeof now) > 0;
        });
        std::thread([this] {
            time("a task of its own", [] {
                ZukaTask t = rt_task_init_schmod(nam2num("ISOT"), 50, 0, 0, 0, 0xFF);
                return t != 0 && rt_task_delete(t) == 0;
            });
        }).join();
        time("list the objects", [] {
            std::vector<zuka::kernel::ObjectInfo> objects;
            return zuka::kernel::list_objects(objects) && !objects.empty();
        });
        time("remove what the dead left", [] { return zuka::kernel::collect_garbage() >= 0; });
    }
};

// The held object's line of `zuka ls`, empty when it is not listed.
std::string ls_line(const std::string& name) {
    const std::string ls = run(program("zuka") + " ls").out;
    const size_t at = ls.find("\n" + name + " ");
    return at == std::string::npos ? "" : ls.substr(at + 1, ls.find('\n', at + 1) - at - 1);
}

TEST(Isolation, AStoppedProgramCostsCallsOnOtherObjectsNothing) {
    // Each tool that ends leaves its slot for the next call to reap; where dead programs are
    // never noticed, the slots of the tools this test runs would run out.
    if (!zuka::testing::dead_programs_noticed())
        GTEST_SKIP() << "this machine notices no dead program (no robust lock lists: an emulator)";
    Background first(program("rotor_drift"));
    ASSERT_TRUE(eventually([] { return rt_get_adr(nam2num("RTS0")) != 0; })) << first.err();
    Background second(program("rotor_drift") + " -n IFTSK2");
    ASSERT_TRUE(eventually([] { return rt_get_adr(nam2num("RTS1")) != 0; })) << second.err();
    const ZukaTask self = rt_task_init_schmod(nam2num("ISOC"), 60, 0, 0, 0, 0xFF);
    ASSERT_NE(self, 0u);
    const ZukaTask host = rt_get_adr(nam2num("IFTASK"));
    ASSERT_NE(host, 0u);

    // Where the adversary stops, what it holds there, and what a call on that object gets.
    const struct {
        const char* kind;
        const char* held;  // listed as busy by zuka ls; null: it holds no object's lock
        std::function<long()> call_on_held;
        long expected;
    } cases[] = {
        {"sem-lock", "ADVSEM", [] { return long{rt_sem_signal(rt_get_adr(nam2num("ADVSEM")))}; },
         ZUKA_EBUSY},
        {"task-lock", "ADVE",
         [] {
             long reply = 0;
             return rt_rpc(rt_get_adr(nam2num("ADVE")), 1, &reply);
         },
         ZUKA_EBUSY},
        {"mbx-write", "ADVM",
         [] {
             const double v = 1;
             return long{rt_mbx_ovrwr_send(rt_get_adr(nam2num("ADVM")), &v, sizeof v)};
         },
         ZUKA_EBUSY},
        // Its first claim is the name of its task; nobody else gets that name meanwhile.
        {"claim", nullptr,
         [] { return static_cast<long>(rt_typed_sem_init(nam2num("ADVS"), 0, ZUKA_SEM_COUNTING)); },
         0},
        {"heap-lock", nullptr, nullptr, 0},
        {"mbx-read", nullptr, nullptr, 0},
        {"bulk-copy", nullptr, nullptr, 0},
        {"reap", nullptr, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // The tools that ran left their slots: removed now, the only dead program the reaping
        // adversary finds as it attaches is the one it leaves itself.
        zuka::kernel::collect_garbage();
        Background adversary("env ZUKA_TEST_PARK=" + std::string(c.kind) + " " +
                             program("isolation_adversary") + " " + c.kind);
        ASSERT_TRUE(eventually([&] { return process_state(adversary.pid()) == 'T'; }))
            << "the adversary never reached its stop: " << adversary.err();

        // Five seconds of calls on other objects, with tools run in between: each tool that
        // ends leaves its slot for the next call to reap.
        TimedCalls calls;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            calls.round(host);
            for (const char* tool : {"rtmon --name IFTSK2 time", "zuka mbx put PLANT 0 0"}) {
                const auto r = run(program(tool), 10000);
                EXPECT_EQ(r.status, 0) << tool << ": " << r.err;
            }
        }
        EXPECT_TRUE(calls.failures.empty()) << "failed: " << calls.failures.front();
        std::vector<double> ms = calls.ms;
        std::sort(ms.begin(), ms.end());
        // A call that waited on the stopped program waits for a lock's bound of 2 s. On a busy
        // machine a call may lose the processor for a while; 95 of 100 still take no 10 ms.
        EXPECT_LT(ms.back(), kStallMs) << ms.size() << " calls";
        EXPECT_LT(ms[ms.size() * 95 / 100], kCallMs) << ms.size() << " calls";

        if (c.held != nullptr) {
            EXPECT_NE(ls_line(c.held).find(" busy (held by stopped program " +
                                           std::to_string(adversary.pid()) + ")"),
                      std::string::npos)
                << ls_line(c.held);
        }
        if (c.call_on_held) {
            EXPECT_EQ(c.call_on_held(), c.expected);
        }
        if (std::string(c.kind) == "reap") {
            // What the dead program left waits for its stopped reaper, whom nobody waits for.
            // (The reaper stopped as it attached, before it made its task.)
            EXPECT_NE(ls_line("ADVLS").find("(gone)"), std::string::npos) << ls_line("ADVLS");
        }

        adversary.signal(SIGCONT);
        EXPECT_EQ(adversary.wait(20000), 0) << "its own calls failed after it went on";
        // It, and what it reaped, left nothing behind.
        for (const char* name : {"ADVS", "ADVE", "ADVSEM", "ADVM", "ADVLT", "ADVLS", "ADVLM"})
            EXPECT_EQ(ls_line(name), "") << name;
    }
    rt_task_delete(self);
    first.signal(SIGTERM);
    second.signal(SIGTERM);
    EXPECT_EQ(first.wait(10000), 0);
    EXPECT_EQ(second.wait(10000), 0);
}

}  // namespace
