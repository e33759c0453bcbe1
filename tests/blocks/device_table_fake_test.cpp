// The device tables: 40 records each, handed out in set-up order, never reused, never overrun.
#include <string>

#include "block_fixture.h"

namespace zuka::testing {
namespace {

using DeviceTables = DeviceBlocks;

// Fills both tables to their last record, then tries one more set-up of each block kind and checks
// that counters, last records and mailbox requests stay as they were.
TEST_F(DeviceTables, TheFortyFirstSetupIsRefusedWithoutTouchingTheTable) {
    // Scopes and senders share the output table; their indexes interleave in set-up order.
    for (int i = 0; i < ZUKA_DEV_TABLE; ++i) {
        std::string name = "MB" + std::to_string(i);
        // Even turns set up a scope and odd turns a sender, so the shared output table gains one
        // record a turn and ends with the sender MB39.
        int idx = (i % 2 == 0) ? out_zuka_scope_init(1, name.c_str())
                               : out_mbx_ovrwr_send_init(1, name.c_str(), "0");
        ASSERT_EQ(idx, i);
        ASSERT_EQ(inp_mbx_receive_if_init(1, name.c_str(), "0"), i);
    }
    // Counted before the refused set-ups, so that a refusal which still asked the kernel for a
    // mailbox would raise it.
    const size_t inits = kernel().of(ZS_TYPED_NAMED_MBX_INIT).size();
    const struct {
        const char* what;
        int (*setup)();
        const char* message;
    } cases[] = {
        {"scope", [] { return out_zuka_scope_init(1, "X"); },
         "Cannot set up Scope: all 40 output devices are taken"},
        {"sender", [] { return out_mbx_ovrwr_send_init(1, "X", "0"); },
         "Cannot set up mbx_ovrwr_send out: all 40 output devices are taken"},
        {"receiver", [] { return inp_mbx_receive_if_init(1, "X", "0"); },
         "Cannot set up mbx_receive_if inp: all 40 input devices are taken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The stop request from the row before must go, or the check below would pass without this
        // row asking for one.
        clear_stop_flags();
        int idx = 0;
        Output o = capture_output([&] { idx = c.setup(); });
        EXPECT_EQ(idx, -1);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_TRUE(stop_requested());
    }
    EXPECT_EQ(pout_cnt, ZUKA_DEV_TABLE);
    EXPECT_EQ(pinp_cnt, ZUKA_DEV_TABLE);
    EXPECT_EQ(kernel().of(ZS_TYPED_NAMED_MBX_INIT).size(), inits);
    EXPECT_STREQ(outDevStr[ZUKA_DEV_TABLE - 1].mbx_name, "MB39");
    EXPECT_STREQ(inpDevStr[ZUKA_DEV_TABLE - 1].mbx_name, "MB39");
}

}  // namespace
}  // namespace zuka::testing
