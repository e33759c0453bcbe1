// The wrappers bind the scope "TEST" and the mailboxes "FDBK" and "PLANT" to their device blocks:
// which device operation each flag reaches, with which index, values and model time.
#include <gtest/gtest.h>

#include "fakes/fake_devices.h"
#include "model_functions/rotor_driftc.h"

extern "C" {
double TIME = 0.0;
}

namespace {

using BlockFn = void (*)(BlockRecord*, int);

// Links as the model lays them out: two inputs and two outputs suffice for every wrapper.
struct WrapperBlock {
    double in[2] = {3.0, 8.75};
    double out[2] = {-7.0, -7.0};
    double* ins[2] = {&in[0], &in[1]};
    double* outs[2] = {&out[0], &out[1]};
    int32_t sizes[2] = {1, 1};
    BlockRecord rec{};

    WrapperBlock() {
        rec.input_count = 2;
        rec.input_sizes = sizes;
        rec.inputs = ins;
        rec.output_count = 2;
        rec.output_sizes = sizes;
        rec.outputs = outs;
    }
};

struct Case {
    const char* name;
    BlockFn fn;
    int flag;
    const char* device_calls;
};

// Each case runs after the wrapper's start call, at model time 0.5, with PLANT holding (2, 3).
const Case kCases[] = {
    {"scope start", o_scope_TEST, FLAG_START, "scope_init 2 TEST \n"},
    {"scope outputs", o_scope_TEST, FLAG_OUTPUTS, ""},
    {"scope update", o_scope_TEST, FLAG_UPDATE, "scope_output 11 [3 8.75] t=0.5\n"},
    {"scope other", o_scope_TEST, 3, ""},
    {"scope end", o_scope_TEST, FLAG_END, "scope_end 11\n"},
    {"send start", o_mbx_ovrwr_send_FDBK, FLAG_START, "send_init 1 FDBK 0\n"},
    {"send outputs", o_mbx_ovrwr_send_FDBK, FLAG_OUTPUTS, ""},
    {"send update", o_mbx_ovrwr_send_FDBK, FLAG_UPDATE, "send_output 12 [3] t=0.5\n"},
    {"send reinit", o_mbx_ovrwr_send_FDBK, FLAG_REINIT, ""},
    {"send end", o_mbx_ovrwr_send_FDBK, FLAG_END, "send_end 12\n"},
    {"receive start", i_mbx_rcvif_PLANT, FLAG_START, "receive_init 2 PLANT 0\n"},
    {"receive outputs", i_mbx_rcvif_PLANT, FLAG_OUTPUTS, "receive_input 13 [2 3] t=0.5\n"},
    {"receive update", i_mbx_rcvif_PLANT, FLAG_UPDATE, ""},
    {"receive end", i_mbx_rcvif_PLANT, FLAG_END, "receive_end 13\n"},
};

TEST(Wrappers, EachFlagReachesItsDeviceOperation) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        WrapperBlock b;
        fake_devices::reset();
        c.fn(&b.rec, FLAG_START);
        fake_devices::reset();
        fake_devices::plant[0] = 2.0;
        fake_devices::plant[1] = 3.0;
        TIME = 0.5;
        c.fn(&b.rec, c.flag);
        EXPECT_EQ(fake_devices::describe_all(), c.device_calls);
    }
}

TEST(Wrappers, ReceiverPutsValueOneOnOutputOneAndValueTwoOnOutputTwo) {
    WrapperBlock b;
    fake_devices::reset();
    fake_devices::plant[0] = 2.0;
    fake_devices::plant[1] = 3.0;
    i_mbx_rcvif_PLANT(&b.rec, FLAG_OUTPUTS);
    EXPECT_EQ(b.out[0], 2.0);
    EXPECT_EQ(b.out[1], 3.0);
}

TEST(Wrappers, ReceiverKeepsItsOutputsWhenTheDeviceDeliversNothing) {
    WrapperBlock b;
    b.out[0] = 4.0;
    b.out[1] = 5.0;
    fake_devices::reset();
    fake_devices::plant_silent = true;
    i_mbx_rcvif_PLANT(&b.rec, FLAG_OUTPUTS);
    EXPECT_EQ(b.out[0], 4.0);
    EXPECT_EQ(b.out[1], 5.0);
}

}  // namespace
