// One step of the linked program's model, with its real blocks on the kernel's mailboxes,
// allocates nothing: the whole step runs in hard real time.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "runtime/model_table.h"
#include "support/alloc_counter.h"
#include "zuka/zuka.h"

namespace {

TEST(ModelStep, AStepOnTheKernelAllocatesNothing) {
    if (!zuka::testing::allocations_counted()) GTEST_SKIP() << "counted in the plain build only";
    ASSERT_EQ(rt_model.init_blk(), 0);
    ZukaMbx plant = rt_get_adr(nam2num("PLANT"));
    ASSERT_NE(plant, 0u);
    // The counter sees an allocation when there is one.
    const long probe = zuka::testing::allocations();
    void* volatile p = malloc(16);
    free(p);
    ASSERT_EQ(zuka::testing::allocations() - probe, 1);

    const double values[2] = {2, 3};
    const long before = zuka::testing::allocations();
    for (int i = 1; i <= 50; ++i) {
        rt_mbx_ovrwr_send(plant, values, sizeof values);
        TIME = 0.1 * i;
        rt_model.exec();
    }
    EXPECT_EQ(zuka::testing::allocations() - before, 0);
    float sample[3];
    EXPECT_EQ(rt_mbx_receive_if(rt_get_adr(nam2num("RTS0")), sample, sizeof sample), 0);
    EXPECT_EQ(sample[1], 3.0f);  // the steps ran: link 1 carries the plant's second value
    rt_model.end();
}

}  // namespace
