// How a start-up ends: stack extensions up to the largest the options accept either run or are
// refused with a message, never a crash; a start-up that fails says so and exits 2.
#include <gtest/gtest.h>

#include <string>

#include "support/run.h"
#include "zuka/zuka.h"

namespace {

using zuka::testing::program;
using zuka::testing::run;

constexpr int kStartFailed = 2;
constexpr const char* kRunOutput =
    "TARGET STARTS.\nScope closed\nmbx_ovrwr_send out closed\nmbx_receive_if inp closed\n"
    "TARGET ENDS.\n";
constexpr const char* kNoThread = "Cannot start the base-rate thread with a stack of ";

struct StackCase {
    const char* what;
    const char* limit;  // a shell limit on the address space, or ""
    const char* stack;
    bool may_be_refused;  // no stack of that size may be had on this machine
    bool refused;         // it cannot be had under the limit
};

TEST(Start, StackExtensionsRunOrAreRefusedCleanly) {
    const StackCase cases[] = {
        {"beyond the default thread stack", "", "9000000", false, false},
#if defined(__SANITIZE_THREAD__)
        // The thread sanitizer writes the shadow of a thread's whole stack when the thread ends:
        // 2 GiB of stack costs it some 10 GiB of memory and most of a minute.
        {"a large extension", "", "268435456", true, false},
#else
        {"the largest accepted", "", "2147483647", true, false},
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // The sanitizers reserve more address space than any such limit leaves.
        {"more than the address space allows", "ulimit -v 1500000; ", "2147483647", false, true},
#endif
    };
    for (const StackCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto r =
            run(std::string(c.limit) + program("rotor_drift") + " -f 0.3 -m " + c.stack, 60000);
        ASSERT_NE(r.status, -1) << "died of a signal: " << r.err;
        const bool was_refused = r.status == kStartFailed;
        if (!c.may_be_refused) {
            EXPECT_EQ(was_refused, c.refused) << r.err;
        }
        if (was_refused) {
            EXPECT_EQ(r.out, "TARGET STARTS.\nTARGET ENDS.\n");
            EXPECT_EQ(r.err.rfind(kNoThread, 0), 0u) << r.err;
            EXPECT_NE(r.err.find("Target is terminated.\n"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, kRunOutput);
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(Start, AHostInterfaceThatCannotBeCreatedEndsTheStartWithStatus2) {
    // This test's thread holds the name the target's host interface task asks for.
    ZukaTask holder = rt_task_init_schmod(nam2num("TAKEN"), 50, 0, 0, 0, 0xFF);
    ASSERT_NE(holder, 0u);
    auto r = run(program("rotor_drift") + " -f 0.3 -n TAKEN");
    EXPECT_EQ(r.status, kStartFailed);
    EXPECT_EQ(r.out, "TARGET STARTS.\nTARGET ENDS.\n");
    // What failed, then what to do about it.
    EXPECT_EQ(r.err,
              "Cannot init rt_HostInterfaceTask.\n"
              "The host interface task name TAKEN is taken (another target runs): start this one "
              "with -n NAME and -i PREFIX of its own.\n"
              "Target is terminated.\n");
    EXPECT_EQ(rt_task_delete(holder), 0);
    for (const char* n : {"MNT0", "BRT0", "RTS0"})
        EXPECT_EQ(rt_get_adr(nam2num(n)), 0u) << n;
}

}  // namespace
