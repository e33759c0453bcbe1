// The scope block on the kernel: its mailbox's name and capacity, what a client that does not
// drain it finds there, and its release at the end.
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/process.h"
#include "tables_fixture.h"
#include "zuka/zuka.h"

namespace zuka::testing {
namespace {

using ScopeOnKernel = CleanDeviceTables;

// The checks are EXPECT because ASSERT cannot be used in a function that returns a value. If the
// query fails without filling in the capacity, -1 comes back, which matches no expected size.
int capacity_of(ZukaMbx m) {
    int capacity = -1, held = -1;
    EXPECT_EQ(rt_mbx_info(m, &capacity, &held), 0);
    return capacity;
}

// The bytes waiting in the mailbox, not the number of messages: one two-channel sample counts as
// 12.
int held_of(ZukaMbx m) {
    int capacity = -1, held = -1;
    EXPECT_EQ(rt_mbx_info(m, &capacity, &held), 0);
    return held;
}

TEST_F(ScopeOnKernel, ScopesTakeRts0ThenRts1WithWholeMessageCapacity) {
    ASSERT_EQ(out_zuka_scope_init(2, "TEST"), 0);
    ASSERT_EQ(out_zuka_scope_init(1, "SECOND"), 1);
    EXPECT_EQ(rt_get_adr(nam2num("RTS0")), outDevStr[0].mbx);
    EXPECT_EQ(rt_get_adr(nam2num("RTS1")), outDevStr[1].mbx);
    EXPECT_EQ(capacity_of(outDevStr[0].mbx), 4992);
    EXPECT_EQ(capacity_of(outDevStr[1].mbx), 5000);
    Output o = capture_output([] {
        out_zuka_scope_end(0);
        out_zuka_scope_end(1);
    });
    EXPECT_EQ(o.out, "Scope closed\nScope closed\n");
    // Looking up a name that is no longer registered gives 0, which shows that the end released
    // it.
    EXPECT_EQ(rt_get_adr(nam2num("RTS0")), 0u);
    EXPECT_EQ(rt_get_adr(nam2num("RTS1")), 0u);
    EXPECT_FALSE(stop_requested());
}

TEST_F(ScopeOnKernel, AnotherProgramHoldingRts0GivesRts1) {
    // Two notices order the processes: the scope is set up only once the child has reported on
    // RTS0, and the child keeps that mailbox until the scope has ended.
    Notice created, done;
    pid_t other = fork_child([&] {
        ZukaMbx m = rt_typed_named_mbx_init(nam2num("RTS0"), 64, ZUKA_MBX_FIFO);
        created.post(m != 0);
        done.wait();
        return rt_named_mbx_delete(m) == 0 ? 0 : 1;
    });
    // Whatever fails here, the other program is released and joined.
    EXPECT_EQ(created.wait(), 1);
    EXPECT_EQ(out_zuka_scope_init(2, "TEST"), 0);
    EXPECT_EQ(rt_get_adr(nam2num("RTS1")), outDevStr[0].mbx);
    EXPECT_NE(rt_get_adr(nam2num("RTS0")), outDevStr[0].mbx);
    capture_output([] { out_zuka_scope_end(0); });
    done.post();
    EXPECT_EQ(join_child(other), 0);
    EXPECT_EQ(rt_get_adr(nam2num("RTS1")), 0u);
}

TEST_F(ScopeOnKernel, UndrainedMailboxKeepsTheFirstSamplesAndDropsTheRest) {
    ASSERT_EQ(out_zuka_scope_init(2, "TEST"), 0);
    const ZukaMbx m = outDevStr[0].mbx;
    // The 420 samples need 5040 bytes but 4992 fit, so samples 0 to 415 stay and the last four are
    // dropped.
    for (int k = 0; k < 420; ++k) {
        const double values[] = {k * 0.5, -k * 1.0};
        out_zuka_scope_output(0, values, 0.1 * k);
    }
    EXPECT_EQ(held_of(m), 4992);
    for (int k = 0; k < 416; ++k) {
        float msg[3];
        ASSERT_EQ(rt_mbx_receive_if(m, msg, sizeof msg), 0) << k;
        // The expected value repeats the sender's expression and cast, so exact equality holds.
        EXPECT_EQ(msg[0], static_cast<float>(0.1 * k));
        EXPECT_EQ(msg[1], static_cast<float>(k * 0.5));
        EXPECT_EQ(msg[2], static_cast<float>(-k * 1.0));
    }
    float msg[3];
    EXPECT_NE(rt_mbx_receive_if(m, msg, sizeof msg), 0);
    // With room again, the next sample goes in.
    const double values[] = {1.0, 2.0};
    out_zuka_scope_output(0, values, 99.0);
    // Exactly one message: the four dropped samples were not kept anywhere to follow later.
    EXPECT_EQ(held_of(m), 12);
    capture_output([] { out_zuka_scope_end(0); });
}

}  // namespace
}  // namespace zuka::testing
