// The mailbox overwrite-send block against a fake kernel: the mailbox it asks for, the message it
// writes, the remote road through a port, and its refusals.
#include <math.h>

#include <string>

#include "block_fixture.h"

namespace zuka::testing {
namespace {

using Send = DeviceBlocks;

TEST_F(Send, SetupObtainsAOneMessageMailboxAfterTheScope) {
    // The scope takes record 0 of the shared output table, so the sender after it must get index
    // 1.
    ASSERT_EQ(out_zuka_scope_init(2, "TEST"), 0);
    ASSERT_EQ(out_mbx_ovrwr_send_init(1, "FDBK", "0"), 1);
    // The scope's mailbox is its own; the data mailbox is shared with the program at the other end.
    EXPECT_EQ(kernel().of(ZS_NAMED_MBX_CREATE).size(), 1u);
    auto inits = kernel().of(ZS_TYPED_NAMED_MBX_INIT);
    ASSERT_EQ(inits.size(), 1u);
    // One channel of 8 bytes, so the mailbox is sized for a message of 8.
    EXPECT_EQ(words_of(inits[0]),
              (std::vector<long>{static_cast<long>(nam2num("FDBK")), 8, ZUKA_MBX_FIFO}));
    const DevRecord& r = outDevStr[1];
    EXPECT_EQ(r.nchan, 1);
    EXPECT_STREQ(r.kind, "mbx_ovrwr_send out");
    EXPECT_STREQ(r.mbx_name, "FDBK");
    EXPECT_STREQ(r.node_text, "0");
    EXPECT_EQ(r.node, 0u);
    EXPECT_EQ(r.node_port, 0);
    // A sender has nothing to hold between steps, unlike the receive block, whose record has its
    // held values from set-up on.
    EXPECT_EQ(r.held, nullptr);
    EXPECT_NE(r.mbx, 0u);
    EXPECT_NE(r.mbx, outDevStr[0].mbx);
    ASSERT_EQ(inp_mbx_receive_if_init(2, "PLANT", "0"), 0);  // a table of its own
}

TEST_F(Send, OutputOverwritesWithTheValuesBitForBit) {
    int idx = out_mbx_ovrwr_send_init(3, "FDBK", "0");
    ASSERT_EQ(idx, 0);
    // Values that a detour through arithmetic or text could change: a negative zero, a NaN, an
    // infinity and 1e-310, which is below the normal range of a double.
    const std::vector<double> messages[] = {
        {1.0, 2.0, 3.0}, {-0.0, NAN, INFINITY}, {1e-310, -1e300, 0.1}};
    for (const auto& m : messages) {
        expect_hard_real_time([&] { out_mbx_ovrwr_send_output(idx, m.data(), 0.5); });
        const FakeCall& send = kernel().calls.back();
        ASSERT_EQ(send.service, static_cast<unsigned>(ZS_MBX_OVRWR_SEND));
        EXPECT_EQ(send.words[0], outDevStr[idx].mbx);
        EXPECT_EQ(send.words[2], 24);
        EXPECT_EQ(send.words[3], 0);
        // Compared as bytes, because as doubles a NaN is unequal to itself and -0.0 equals 0.0, so
        // a comparison of values would fail on the one and miss a lost sign on the other.
        EXPECT_EQ(send.bytes(), message_of(m));
    }
}

TEST_F(Send, EndDeletesTheMailboxAndKeepsTheRecord) {
    ASSERT_EQ(out_mbx_ovrwr_send_init(1, "FDBK", "0"), 0);
    ZukaMbx mbx = outDevStr[0].mbx;
    Output o = capture_output([] { out_mbx_ovrwr_send_end(0); });
    EXPECT_EQ(o.out, "mbx_ovrwr_send out closed\n");
    auto deletes = kernel().of(ZS_NAMED_MBX_DELETE);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].words[0], mbx);
    EXPECT_STREQ(outDevStr[0].mbx_name, "FDBK");
    // An ended record is not handed out again: the next set-up gets index 1, although record 0 is
    // closed.
    EXPECT_EQ(out_mbx_ovrwr_send_init(1, "FDBK2", "0"), 1);
}

TEST_F(Send, RefusedMailboxNeverReachesTheKernelAgain) {
    kernel().refuse_mailboxes = true;
    int idx = -1;
    Output o = capture_output([&] { idx = out_mbx_ovrwr_send_init(1, "FDBK", "0"); });
    // The set-up still returns index 0, so output and end can be called with it and must
    // themselves notice that there is no mailbox.
    EXPECT_EQ(idx, 0);
    EXPECT_EQ(o.err, "Error in getting FDBK mailbox address\n");
    EXPECT_TRUE(stop_requested());
    size_t before = calls();
    const double v = 1;
    out_mbx_ovrwr_send_output(idx, &v, 0);
    o = capture_output([&] { out_mbx_ovrwr_send_end(idx); });
    // The end still prints its closing line, yet neither it nor the output above may add a kernel
    // call.
    EXPECT_EQ(o.out, "mbx_ovrwr_send out closed\n");
    EXPECT_EQ(calls(), before);
}

TEST_F(Send, RemoteMailboxGoesThroughAPortOnTheNode) {
    kernel().port_answers = {9};
    ASSERT_EQ(out_mbx_ovrwr_send_init(2, "FDBK", "192.168.1.2"), 0);
    const long node = node_of("192.168.1.2");
    auto ports = kernel().of(ZS_REMOTE_PORT);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(words_of(ports[0]),
              (std::vector<long>{node, 0, static_cast<long>(nam2num("FDBK")), 0, 0}));
    auto remote = kernel().of(ZS_REMOTE_CALL);
    ASSERT_EQ(remote.size(), 1u);
    // Port 9 sits above the low 18 bits: (9 << 18) | 77 = 2359296 + 77 = 2359373. The output below
    // carries 90 in the low bits and the end 78.
    EXPECT_EQ(remote[0].words[0], (9L << 18) | 77);
    EXPECT_EQ(remote[0].words[1], 0);
    EXPECT_EQ(inner_of(remote[0]),
              (std::vector<long>{static_cast<long>(nam2num("FDBK")), 16, ZUKA_MBX_FIFO}));
    const DevRecord& r = outDevStr[0];
    EXPECT_EQ(r.node, static_cast<uint32_t>(node));
    EXPECT_EQ(r.node_port, 9);

    const std::vector<double> m = {6.5, -7.25};
    expect_hard_real_time([&] { out_mbx_ovrwr_send_output(0, m.data(), 0); });
    const FakeCall& send = kernel().calls.back();
    EXPECT_EQ(send.words[0], (9L << 18) | 90);
    EXPECT_EQ(send.words[1], 0xD0L);
    ASSERT_EQ(send.ninner, 3);
    EXPECT_EQ(send.inner[0], r.mbx);
    // The inner block holds the address of the caller's own array, so the values go out without a
    // copy in the block, and the array must stay valid during the call.
    EXPECT_EQ(send.inner[1], word(m.data()));
    EXPECT_EQ(send.inner[2], 16);
    EXPECT_EQ(send.bytes(), message_of(m));

    size_t before = calls();
    Output o = capture_output([] { out_mbx_ovrwr_send_end(0); });
    EXPECT_EQ(o.out, "mbx_ovrwr_send out closed\n");
    // Two calls, in this order: the delete goes through port 9, and then the port itself is
    // released.
    ASSERT_EQ(calls(), before + 2);
    EXPECT_EQ(kernel().calls[before].words[0], (9L << 18) | 78);
    EXPECT_EQ(inner_of(kernel().calls[before]), (std::vector<long>{static_cast<long>(r.mbx)}));
    EXPECT_EQ(words_of(kernel().calls[before + 1]), (std::vector<long>{node, 9, 0, 0, 0}));
}

TEST_F(Send, RefusedSetupTakesNoRecordAndAsksForAStop) {
    const struct {
        const char* what;
        int nchan;
        std::string name;
        std::string address;
        const char* message;
    } cases[] = {
        {"node grants no port", 1, "FDBK", "10.1.2.3", "granted no port"},
        {"not an address", 1, "FDBK", "10.1.2.3.4", "is not a dotted IPv4 address"},
        {"the any-address", 1, "FDBK", "0.0.0.0", "is not a dotted IPv4 address"},
        {"name of 20 characters", 1, std::string(20, 'F'), "0", "is longer than 19"},
        {"negative channels", -3, "FDBK", "0", "-3 channels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        int idx = 0;
        Output o = capture_output(
            [&] { idx = out_mbx_ovrwr_send_init(c.nchan, c.name.c_str(), c.address.c_str()); });
        EXPECT_EQ(idx, -1);
        EXPECT_NE(o.err.find("Cannot set up mbx_ovrwr_send out: "), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_TRUE(stop_requested());
        EXPECT_EQ(pout_cnt, 0);
        EXPECT_TRUE(kernel().of(ZS_TYPED_NAMED_MBX_INIT).empty());
        // No mailbox may be asked for in either way, on this machine or through a port.
        EXPECT_TRUE(kernel().of(ZS_REMOTE_CALL).empty());
    }
}

}  // namespace
}  // namespace zuka::testing
