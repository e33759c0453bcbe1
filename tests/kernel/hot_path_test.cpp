// The hot paths allocate nothing: a counting allocator hook around them sees no call.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/alloc_counter.h"
#include "zuka/zuka.h"

namespace {

// Set-up and clean-up lie outside the two counter readings, so only the hundred rounds of the loop
// are measured.
TEST(HotPath, MailboxTimeAndPeriodicWaitAllocateNothing) {
    if (!zuka::testing::allocations_counted()) GTEST_SKIP() << "counted in the plain build only";
    ZukaTask self = rt_task_init_schmod(nam2num("HOT"), 1, 0, 0, 0, 0xFF);
    ZukaMbx m = rt_typed_named_mbx_init(nam2num("HOTMB"), 16, ZUKA_MBX_FIFO);
    ASSERT_NE(self, 0u);
    ASSERT_NE(m, 0u);
    ASSERT_EQ(rt_task_make_periodic(self, rt_get_time() + 100000, 100000), 0);
    const double out[2] = {1, 2};
    double in[2];
    const long before = zuka::testing::allocations();
    for (int i = 0; i < 100; ++i) {
        rt_mbx_ovrwr_send(m, out, 16);
        // Empties the 16-byte mailbox, so the send_if that follows has room for its whole message.
        rt_mbx_receive_if(m, in, 16);
        rt_mbx_send_if(m, out, 16);
        rt_mbx_receive_if(m, in, 16);
        rt_get_time();
        rt_get_cpu_time_ns();
        rt_task_wait_period();
    }
    EXPECT_EQ(zuka::testing::allocations() - before, 0);
    // The loop ignores its return codes. The value received shows that messages really passed
    // through, so the count was not taken over failing calls alone.
    EXPECT_EQ(in[1], 2.0);
    EXPECT_EQ(rt_named_mbx_delete(m), 0);
    EXPECT_EQ(rt_task_delete(self), 0);
}

}  // namespace
