// The bypassdriver wrappers bind "PLANT" (sent) and "INPUT" and "FDBK" (received) to their device
// blocks: which device operation each flag reaches, with which channel count, name, address,
// index, values and model time, and which element of which port each value comes from or goes to.
#include <gtest/gtest.h>

#include "fakes/fake_devices.h"
#include "model_functions/bypassdriverc.h"

extern "C" {
double TIME = 0.0;
}

namespace {

using BlockFn = void (*)(BlockRecord*, int);

// Ports of two elements each, so a test sees that only the first element is used.
struct WrapperBlock {
    double in[2][2] = {{3.0, 30.0}, {8.75, 87.5}};
    double out[2][2] = {{-7.0, -7.5}, {-8.0, -8.5}};
    double* ins[2] = {in[0], in[1]};
    double* outs[2] = {out[0], out[1]};
    int32_t sizes[2] = {2, 2};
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

// Each case runs after the wrapper's start call, at model time 0.25, with "INPUT" holding 1.5 and
// "FDBK" holding 2.25. Ports: the "PLANT" sender 22, the "INPUT" receiver 23, the "FDBK" one 33.
const Case kCases[] = {
    {"send start", o_mbx_ovrwr_send_PLANT, FLAG_START, "send_init 2 PLANT 0\n"},
    {"send outputs", o_mbx_ovrwr_send_PLANT, FLAG_OUTPUTS, ""},
    {"send update", o_mbx_ovrwr_send_PLANT, FLAG_UPDATE, "send_output 22 [3 8.75] t=0.25\n"},
    {"send flag 3", o_mbx_ovrwr_send_PLANT, 3, ""},
    {"send reinit", o_mbx_ovrwr_send_PLANT, FLAG_REINIT, ""},
    {"send end", o_mbx_ovrwr_send_PLANT, FLAG_END, "send_end 22\n"},
    {"INPUT start", i_mbx_rcvif_INPUT, FLAG_START, "receive_init 1 INPUT 0\n"},
    {"INPUT outputs", i_mbx_rcvif_INPUT, FLAG_OUTPUTS, "receive_input 23 [1.5] t=0.25\n"},
    {"INPUT update", i_mbx_rcvif_INPUT, FLAG_UPDATE, ""},
    {"INPUT flag 3", i_mbx_rcvif_INPUT, 3, ""},
    {"INPUT reinit", i_mbx_rcvif_INPUT, FLAG_REINIT, ""},
    {"INPUT end", i_mbx_rcvif_INPUT, FLAG_END, "receive_end 23\n"},
    {"FDBK start", i_mbx_rcvif_FDBK, FLAG_START, "receive_init 1 FDBK 0\n"},
    {"FDBK outputs", i_mbx_rcvif_FDBK, FLAG_OUTPUTS, "receive_input 33 [2.25] t=0.25\n"},
    {"FDBK update", i_mbx_rcvif_FDBK, FLAG_UPDATE, ""},
    {"FDBK flag 3", i_mbx_rcvif_FDBK, 3, ""},
    {"FDBK reinit", i_mbx_rcvif_FDBK, FLAG_REINIT, ""},
    {"FDBK end", i_mbx_rcvif_FDBK, FLAG_END, "receive_end 33\n"},
};

void set_mailboxes() {
    fake_devices::input = 1.5;
    fake_devices::fdbk = 2.25;
}

TEST(BypassdriverWrappers, EachFlagReachesItsDeviceOperation) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        WrapperBlock b;
        fake_devices::reset();
        c.fn(&b.rec, FLAG_START);
        fake_devices::reset();
        set_mailboxes();
        TIME = 0.25;
        c.fn(&b.rec, c.flag);
        EXPECT_EQ(fake_devices::describe_all(), c.device_calls);
    }
}

// Only the receive call writes a port: the first element of output 1, with the value of its own
// mailbox. Every other element, and the sender's ports, stay as they were.
TEST(BypassdriverWrappers, EachValueGoesToItsElement) {
    struct Placement {
        const char* name;
        BlockFn fn;
        int flag;
        double out00;
    };
    const Placement cases[] = {
        {"INPUT", i_mbx_rcvif_INPUT, FLAG_OUTPUTS, 1.5},
        {"FDBK", i_mbx_rcvif_FDBK, FLAG_OUTPUTS, 2.25},
        {"PLANT", o_mbx_ovrwr_send_PLANT, FLAG_UPDATE, -7.0},
    };
    for (const Placement& c : cases) {
        SCOPED_TRACE(c.name);
        WrapperBlock b;
        fake_devices::reset();
        c.fn(&b.rec, FLAG_START);
        set_mailboxes();
        c.fn(&b.rec, c.flag);
        EXPECT_EQ(b.out[0][0], c.out00);
        EXPECT_EQ(b.out[0][1], -7.5);
        EXPECT_EQ(b.out[1][0], -8.0);
        EXPECT_EQ(b.out[1][1], -8.5);
        EXPECT_EQ(b.in[0][0], 3.0);
        EXPECT_EQ(b.in[1][0], 8.75);
    }
}

// Before any message the library block hands out zeros; a device that delivers nothing (its
// set-up failed) leaves the output as it was.
TEST(BypassdriverWrappers, ReceiversShowZeroBeforeAnyMessageAndKeepTheirOutputWithoutADevice) {
    for (BlockFn fn : {i_mbx_rcvif_INPUT, i_mbx_rcvif_FDBK}) {
        WrapperBlock b;
        fake_devices::reset();
        fn(&b.rec, FLAG_START);
        fn(&b.rec, FLAG_OUTPUTS);
        EXPECT_EQ(b.out[0][0], 0.0);
        b.out[0][0] = 4.0;
        fake_devices::plant_silent = true;
        fn(&b.rec, FLAG_OUTPUTS);
        EXPECT_EQ(b.out[0][0], 4.0);
    }
}

// The two receivers hold ports of their own: after both start calls, each reads its own mailbox.
TEST(BypassdriverWrappers, ReceiversKeepTheirOwnPorts) {
    WrapperBlock a, b;
    fake_devices::reset();
    i_mbx_rcvif_INPUT(&a.rec, FLAG_START);
    i_mbx_rcvif_FDBK(&b.rec, FLAG_START);
    fake_devices::reset();
    set_mailboxes();
    TIME = 0.25;
    i_mbx_rcvif_FDBK(&b.rec, FLAG_OUTPUTS);
    i_mbx_rcvif_INPUT(&a.rec, FLAG_OUTPUTS);
    EXPECT_EQ(fake_devices::describe_all(),
              "receive_input 33 [2.25] t=0.25\nreceive_input 23 [1.5] t=0.25\n");
    EXPECT_EQ(a.out[0][0], 1.5);
    EXPECT_EQ(b.out[0][0], 2.25);
}

}  // namespace
