// The sample-and-hold link on the kernel: the overwrite-send block at one end, the receive block
// at the other, in one program or in two.
#include <string>

#include "support/capture.h"
#include "support/process.h"
#include "tables_fixture.h"
#include "zuka/zuka.h"

namespace zuka::testing {
namespace {

using LinkOnKernel = CleanDeviceTables;

// Both ends live in this program and open the same name, so they share a one-message mailbox of 2
// * 8 = 16 bytes. Each step sends zero or more messages and then reads once; a read with nothing
// waiting must give the values of the step before, or zeros at the start.
TEST_F(LinkOnKernel, ReceiverHoldsTheNewestOfWhatTheSenderOverwrote) {
    const int rx = inp_mbx_receive_if_init(2, "PLANT", "0");
    const int tx = out_mbx_ovrwr_send_init(2, "PLANT", "0");
    ASSERT_EQ(rx, 0);
    ASSERT_EQ(tx, 0);
    EXPECT_EQ(inpDevStr[rx].mbx, outDevStr[tx].mbx);  // one mailbox for both ends
    const struct {
        std::vector<std::vector<double>> sent;  // overwritten in this order before the step
        std::vector<double> seen;
    } steps[] = {
        {{}, {0.0, 0.0}}, {{{1, 2}}, {1, 2}},
        {{}, {1, 2}},     {{{3, 4}, {5, 6}}, {5, 6}},  // only the newer message is left
        {{}, {5, 6}},     {{{7, 8}, {9, 10}, {11, 12}}, {11, 12}},
    };
    int n = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(n++);
        for (const auto& m : s.sent)
            out_mbx_ovrwr_send_output(tx, m.data(), 0);
        // No step expects -1, so an input call that left the array untouched would fail.
        double values[2] = {-1, -1};
        inp_mbx_receive_if_input(rx, values, 0);
        EXPECT_EQ(std::vector<double>(values, values + 2), s.seen);
    }
    Output o = capture_output([&] {
        out_mbx_ovrwr_send_end(tx);
        EXPECT_NE(rt_get_adr(nam2num("PLANT")), 0u);  // the receiver still uses it
        inp_mbx_receive_if_end(rx);
    });
    EXPECT_EQ(o.out, "mbx_ovrwr_send out closed\nmbx_receive_if inp closed\n");
    // The mailbox goes with its last user: after the sender's end the name was still known, after
    // the receiver's end it is not.
    EXPECT_EQ(rt_get_adr(nam2num("PLANT")), 0u);
    EXPECT_FALSE(stop_requested());
}

TEST_F(LinkOnKernel, EitherProgramMayStartFirst) {
    for (bool sender_first : {true, false}) {
        SCOPED_TRACE(sender_first ? "sender first" : "receiver first");
        // The second pass needs empty tables again, since both passes expect index 0.
        SetUp();
        Notice ready, sent, done;
        if (!sender_first) {
            ASSERT_EQ(inp_mbx_receive_if_init(2, "FDBK", "0"), 0);
        }
        pid_t sender = fork_child([&] {
            int tx = out_mbx_ovrwr_send_init(2, "FDBK", "0");
            ready.post(tx);
            const double m[] = {2.5, -3.5};
            out_mbx_ovrwr_send_output(tx, m, 0);
            sent.post();
            // The sender keeps its mailbox open until the receiver has read. Ending here at once
            // could remove the mailbox, with its message, before a receiver that starts second has
            // joined it.
            done.wait();
            out_mbx_ovrwr_send_end(tx);
            return 0;
        });
        // Whatever fails here, the sender is released and joined.
        EXPECT_EQ(ready.wait(), 0);
        if (sender_first) {
            EXPECT_EQ(inp_mbx_receive_if_init(2, "FDBK", "0"), 0);
        }
        // The input call does not wait for a message, so reading before the sender has written
        // would give the held zeros.
        EXPECT_EQ(sent.wait(), 1);
        double values[2] = {0, 0};
        inp_mbx_receive_if_input(0, values, 0);
        EXPECT_EQ(values[0], 2.5);
        EXPECT_EQ(values[1], -3.5);
        done.post();
        // The sender must have let go of the mailbox before the receiver ends, or the name would
        // still be known at the last check.
        EXPECT_EQ(join_child(sender), 0);
        capture_output([] { inp_mbx_receive_if_end(0); });
        EXPECT_EQ(rt_get_adr(nam2num("FDBK")), 0u);
    }
}

TEST_F(LinkOnKernel, UnreachableNodeFailsTheSetupCleanly) {
    const struct {
        const char* what;
        int (*setup)();
        const char* message;
    } cases[] = {
        {"receiver", [] { return inp_mbx_receive_if_init(1, "PLANT", "127.0.0.1"); },
         "Cannot set up mbx_receive_if inp: node 127.0.0.1 granted no port for mailbox PLANT"},
        {"sender", [] { return out_mbx_ovrwr_send_init(1, "FDBK", "127.0.0.1"); },
         "Cannot set up mbx_ovrwr_send out: node 127.0.0.1 granted no port for mailbox FDBK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        int idx = 0;
        Output o = capture_output([&] { idx = c.setup(); });
        EXPECT_EQ(idx, -1);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_TRUE(stop_requested());
        EXPECT_EQ(pinp_cnt + pout_cnt, 0);
    }
    // A failed remote set-up must not fall back to a mailbox of that name on this machine.
    EXPECT_EQ(rt_get_adr(nam2num("PLANT")), 0u);
    EXPECT_EQ(rt_get_adr(nam2num("FDBK")), 0u);
}

}  // namespace
}  // namespace zuka::testing
