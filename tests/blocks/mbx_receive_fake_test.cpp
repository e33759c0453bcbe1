// The mailbox receive block against a fake kernel: the mailbox it asks for, what it holds between
// messages, the remote road through a port, and its refusals.
#include <stdlib.h>

#include <string>

#include "block_fixture.h"

namespace zuka::testing {
namespace {

using Receive = DeviceBlocks;

TEST_F(Receive, SetupObtainsAOneMessageMailboxOnThisMachine) {
    ASSERT_EQ(inp_mbx_receive_if_init(2, "PLANT", "0"), 0);
    auto inits = kernel().of(ZS_TYPED_NAMED_MBX_INIT);
    ASSERT_EQ(inits.size(), 1u);
    // The words are the name as a number, the message size and the queueing kind; two channels of
    // 8 bytes give 16.
    EXPECT_EQ(words_of(inits[0]),
              (std::vector<long>{static_cast<long>(nam2num("PLANT")), 16, ZUKA_MBX_FIFO}));
    const DevRecord& r = inpDevStr[0];
    EXPECT_EQ(r.nchan, 2);
    EXPECT_STREQ(r.kind, "mbx_receive_if inp");
    EXPECT_STREQ(r.mbx_name, "PLANT");
    EXPECT_STREQ(r.node_text, "0");
    EXPECT_EQ(r.node, 0u);
    EXPECT_EQ(r.node_port, 0);
    EXPECT_NE(r.mbx, 0u);
    // The stop protects the two reads through the pointer; zeros are what the model sees until a
    // first message arrives.
    ASSERT_NE(r.held, nullptr);
    EXPECT_EQ(r.held[0], 0.0);
    EXPECT_EQ(r.held[1], 0.0);
    // The address text 0 stands for this machine, so no port is asked for.
    EXPECT_TRUE(kernel().of(ZS_REMOTE_PORT).empty());
    EXPECT_EQ(inp_mbx_receive_if_init(1, "OTHER", "0"), 1);
}

TEST_F(Receive, OutputsHoldTheLastWholeMessage) {
    int idx = inp_mbx_receive_if_init(2, "PLANT", "0");
    ASSERT_EQ(idx, 0);
    const struct {
        std::vector<double> arriving;  // empty: nothing arrives before this step
        std::vector<double> seen;
    } steps[] = {
        {{}, {0.0, 0.0}}, {{2.0, 3.0}, {2.0, 3.0}},       {{}, {2.0, 3.0}},
        {{}, {2.0, 3.0}}, {{-1.5, 1e300}, {-1.5, 1e300}},
    };
    int n = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(n++);
        if (!s.arriving.empty()) kernel().inbox.push_back(message_of(s.arriving));
        // 99 is in no expected row, so the held values must really be written out at a step
        // without a message.
        double values[2] = {99, 99};
        // Steps without a message count too: the block makes its one kernel call whether or not
        // something is waiting, and the helper demands exactly one.
        expect_hard_real_time([&] { inp_mbx_receive_if_input(idx, values, 0.1 * n); });
        const FakeCall& rcv = kernel().calls.back();
        ASSERT_EQ(rcv.service, static_cast<unsigned>(ZS_MBX_RECEIVE_IF));
        EXPECT_EQ(rcv.words[0], inpDevStr[idx].mbx);
        EXPECT_EQ(rcv.words[2], 16);
        EXPECT_EQ(rcv.words[3], 0);
        EXPECT_EQ(std::vector<double>(values, values + 2), s.seen);
    }
}

TEST_F(Receive, EndDeletesTheMailboxAndFreesTheHeldValues) {
    ASSERT_EQ(inp_mbx_receive_if_init(1, "PLANT", "0"), 0);
    // Copied before the end, so that the comparison does not rest on what the end leaves in the
    // record.
    ZukaMbx mbx = inpDevStr[0].mbx;
    Output o = capture_output([] { inp_mbx_receive_if_end(0); });
    EXPECT_EQ(o.out, "mbx_receive_if inp closed\n");
    auto deletes = kernel().of(ZS_NAMED_MBX_DELETE);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].words[0], mbx);
    EXPECT_EQ(inpDevStr[0].held, nullptr);
    EXPECT_STREQ(inpDevStr[0].mbx_name, "PLANT");
    // An input after the end (or with any index not handed out) touches nothing.
    size_t before = calls();
    double v = 5;
    inp_mbx_receive_if_input(0, &v, 0);
    // One index below the table, one just past the record handed out and one just past the 40
    // records.
    for (int idx : {-1, 1, 40})
        inp_mbx_receive_if_input(idx, &v, 0);
    inp_mbx_receive_if_update(0);
    inp_mbx_receive_if_end(7);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(calls(), before);
}

TEST_F(Receive, RefusedMailboxKeepsZerosAndNeverDeletesANullHandle) {
    kernel().refuse_mailboxes = true;
    int idx = -1;
    // A mailbox the kernel refuses is treated differently from bad arguments: the block keeps its
    // record and returns index 0, and still asks for a stop.
    Output o = capture_output([&] { idx = inp_mbx_receive_if_init(2, "PLANT", "0"); });
    EXPECT_EQ(idx, 0);
    EXPECT_EQ(o.err, "Error in getting PLANT mailbox address\n");
    EXPECT_TRUE(stop_requested());
    EXPECT_EQ(inpDevStr[0].mbx, 0u);
    size_t before = calls();
    double values[2] = {7, 7};
    // The handle is 0, so the input must skip the kernel and still overwrite the 7s with the held
    // zeros.
    inp_mbx_receive_if_input(idx, values, 0);
    EXPECT_EQ(values[0], 0.0);
    EXPECT_EQ(values[1], 0.0);
    o = capture_output([&] { inp_mbx_receive_if_end(idx); });
    EXPECT_EQ(o.out, "mbx_receive_if inp closed\n");
    EXPECT_EQ(calls(), before);
}

TEST_F(Receive, RemoteMailboxGoesThroughAPortOnTheNode) {
    kernel().port_answers = {0, -6, 5};  // refused twice, then granted
    ASSERT_EQ(inp_mbx_receive_if_init(2, "PLANT", "10.0.0.7"), 0);
    const long node = node_of("10.0.0.7");
    auto ports = kernel().of(ZS_REMOTE_PORT);
    ASSERT_EQ(ports.size(), 3u);
    // The two refusals, 0 and -6, lead to the same request again, so all three blocks must be
    // equal.
    for (const FakeCall& p : ports) {
        EXPECT_EQ(words_of(p),
                  (std::vector<long>{node, 0, static_cast<long>(nam2num("PLANT")), 0, 0}));
    }
    EXPECT_TRUE(kernel().of(ZS_TYPED_NAMED_MBX_INIT).empty());
    auto remote = kernel().of(ZS_REMOTE_CALL);
    ASSERT_EQ(remote.size(), 1u);
    // The first word packs the port above the low 18 bits, with a number that differs by operation
    // below it: (5 << 18) | 77 = 1310720 + 77 = 1310797. The set-up carries 77 here, the input 86
    // and the end 78.
    EXPECT_EQ(remote[0].words[0], (5L << 18) | 77);
    EXPECT_EQ(remote[0].words[1], 0);
    EXPECT_EQ(remote[0].words[3], static_cast<long>(3 * sizeof(long)));
    EXPECT_EQ(inner_of(remote[0]),
              (std::vector<long>{static_cast<long>(nam2num("PLANT")), 16, ZUKA_MBX_FIFO}));
    const DevRecord& r = inpDevStr[0];
    EXPECT_EQ(r.node, static_cast<uint32_t>(node));
    EXPECT_EQ(r.node_port, 5);
    EXPECT_STREQ(r.node_text, "10.0.0.7");

    kernel().inbox.push_back(message_of({4.0, 8.0}));
    double values[2] = {0, 0};
    expect_hard_real_time([&] { inp_mbx_receive_if_input(0, values, 0); });
    const FakeCall& rcv = kernel().calls.back();
    EXPECT_EQ(rcv.service, static_cast<unsigned>(ZS_REMOTE_CALL));
    EXPECT_EQ(rcv.words[0], (5L << 18) | 86);
    EXPECT_EQ(rcv.words[1], 0x00D00000L);
    ASSERT_EQ(rcv.ninner, 3);
    EXPECT_EQ(rcv.inner[0], r.mbx);
    EXPECT_EQ(rcv.inner[2], 16);
    EXPECT_EQ(values[0], 4.0);
    EXPECT_EQ(values[1], 8.0);

    size_t before = calls();
    Output o = capture_output([] { inp_mbx_receive_if_end(0); });
    EXPECT_EQ(o.out, "mbx_receive_if inp closed\n");
    // Order matters: the delete travels through port 5, so the port can be given back only after
    // it. The release block has the node and the port where the request had the node and 0.
    ASSERT_EQ(calls(), before + 2);
    const FakeCall& del = kernel().calls[before];
    EXPECT_EQ(del.words[0], (5L << 18) | 78);
    // The record's handle is read after the end here, so the comparison holds only while the end
    // leaves mbx in place.
    EXPECT_EQ(inner_of(del), (std::vector<long>{static_cast<long>(r.mbx)}));
    EXPECT_EQ(words_of(kernel().calls[before + 1]), (std::vector<long>{node, 5, 0, 0, 0}));
}

struct Refusal {
    const char* what;
    int nchan;
    std::string name;
    std::string address;
    long port_default;
    const char* message;
    // How many times the block should ask for a port: 10 when the answer stays -6, 1 when it is
    // one of the other errors, 0 when the arguments are refused before any request.
    size_t port_requests;
};

TEST_F(Receive, RefusedSetupTakesNoRecordAndAsksForAStop) {
    const Refusal cases[] = {
        {"node grants no port", 1, "PLANT", "10.0.0.7", ZUKA_ENONODE,
         "node 10.0.0.7 granted no port for mailbox PLANT: the node is not reachable (result -6)",
         10},
        {"node does not answer", 1, "PLANT", "10.0.0.7", ZUKA_ETIMEDOUT,
         "granted no port for mailbox PLANT: no answer within the time-out (result -110)", 1},
        {"port refused at once", 1, "PLANT", "10.0.0.7", ZUKA_EINVAL, "(result -22)", 1},
        {"not an address", 1, "PLANT", "rotor.local", 0, "is not a dotted IPv4 address", 0},
        {"address part too big", 1, "PLANT", "10.0.0.300", 0, "is not a dotted IPv4 address", 0},
        {"empty address", 1, "PLANT", "", 0, "is not a dotted IPv4 address", 0},
        {"name of 20 characters", 1, std::string(20, 'N'), "0", 0, "is longer than 19", 0},
        {"address of 20 characters", 1, "PLANT", "010.000.000.00700000", 0, "is longer than 19", 0},
        {"no channel", 0, "PLANT", "0", 0, "0 channels", 0},
        {"too many channels", 513, "PLANT", "0", 0, "513 channels", 0},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Set after SetUp, which resets the fake kernel and would drop the answer.
        kernel().port_default = c.port_default;
        int idx = 0;
        Output o = capture_output(
            [&] { idx = inp_mbx_receive_if_init(c.nchan, c.name.c_str(), c.address.c_str()); });
        EXPECT_EQ(idx, -1);
        // Checked apart from the row's message, because some rows give just a piece from the
        // middle of the text.
        EXPECT_NE(o.err.find("Cannot set up mbx_receive_if inp: "), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_TRUE(stop_requested());
        EXPECT_EQ(pinp_cnt, 0);
        EXPECT_EQ(kernel().of(ZS_REMOTE_PORT).size(), c.port_requests);
        EXPECT_TRUE(kernel().of(ZS_TYPED_NAMED_MBX_INIT).empty());
        EXPECT_TRUE(kernel().of(ZS_REMOTE_CALL).empty());
    }
}

// The longest name that is accepted: 19 characters and the closing zero take 20 bytes, while the
// 20-character rows above are refused.
TEST_F(Receive, NineteenCharacterTextsFit) {
    const std::string name(19, 'N');
    ASSERT_EQ(inp_mbx_receive_if_init(1, name.c_str(), "0"), 0);
    EXPECT_EQ(std::string(inpDevStr[0].mbx_name), name);
    EXPECT_FALSE(stop_requested());
}

}  // namespace
}  // namespace zuka::testing
