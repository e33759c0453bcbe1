// The node agent as callers meet it: ports and remote mailbox calls through the call library,
// sessions across a restart, a caller that dies, and frames that are not what they claim.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <zmq.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/wire.h"
#include "support/run.h"
#include "two_nodes.h"
#include "zuka/gate.h"
#include "zuka/zuka.h"

namespace zuka::testing {
namespace {

using namespace zuka::net;

// Transfer word that goes with the mailbox send below, whose inner block is the mailbox, a buffer
// address and a length. The same pattern shifted left by 16 bits gives kToCaller.
constexpr unsigned long kToNode = 0xD0;
// Goes with the receive, where the buffer is filled instead of read; the malformed-frame test
// shows that the wrong direction for a service is refused.
constexpr unsigned long kToCaller = 0x00D00000;

// Packs the port above bit 17 and the service code below it, so a code must stay under 1 << 18 or
// it would change the port. The inner block travels as longs and its size is given in bytes: three
// arguments make 24 where a long has 8. Pointers are passed as longs too, so their buffers must
// outlive the call.
long call(long port, unsigned code, unsigned long transfer, std::vector<long> inner) {
    return rt_remote_call((static_cast<unsigned long>(port) << 18) | code, transfer, inner.data(),
                          static_cast<int>(inner.size() * sizeof(long)));
}

using AgentTest = TwoNodes;

// Uses one remote port for the mailbox's whole life: create, send, receive, delete, release. The
// zuka tool on node B checks each step independently of the port.
TEST_F(AgentTest, MailboxOnAnotherNodeCarriesValuesBothWays) {
    const uint32_t b = node(kAddressB);
    // A port argument of 0 asks for a new port; passing the port with a name of 0, as further
    // down, releases it.
    const long port = rt_remote_port(b, 0, nam2num("RMX"));
    ASSERT_GT(port, 0) << zuka_error_text(port);
    // The message size of 16 bytes is exactly two doubles, which is why both transfers below give
    // 16 as their length.
    const long mbx = call(port, ZS_TYPED_NAMED_MBX_INIT, 0,
                          {static_cast<long>(nam2num("RMX")), 16, ZUKA_MBX_FIFO});
    ASSERT_GT(mbx, 0);
    EXPECT_NE(zuka_on_b("ls").out.find("RMX"), std::string::npos);

    double out[2] = {1.5, -2.25};
    EXPECT_EQ(call(port, ZS_MBX_OVRWR_SEND, kToNode, {mbx, reinterpret_cast<long>(out), 16}), 0);
    EXPECT_TRUE(eventually([&] { return zuka_on_b("mbx get RMX").out == "1.5 -2.25\n"; }));

    ASSERT_EQ(zuka_on_b("mbx put RMX 7 8").status, 0);
    double in[2] = {0, 0};
    // The receive is conditional and may find the mailbox still empty, so it is repeated until it
    // returns 0. Only then does `in` hold the two values.
    EXPECT_TRUE(eventually([&] {
        return call(port, ZS_MBX_RECEIVE_IF, kToCaller, {mbx, reinterpret_cast<long>(in), 16}) == 0;
    }));
    EXPECT_EQ(in[0], 7);
    EXPECT_EQ(in[1], 8);

    // The mailbox is deleted while the port is still valid, since the delete itself travels
    // through that port.
    EXPECT_EQ(call(port, ZS_NAMED_MBX_DELETE, 0, {mbx}), 0);
    EXPECT_EQ(rt_remote_port(b, port, 0), 0);
    EXPECT_EQ(zuka_on_b("ls").out.find("RMX"), std::string::npos);
    // The released number must now be refused as stale, which differs from the 0 that an unknown
    // name gives on a live port.
    EXPECT_EQ(call(port, ZS_GET_ADR, 0, {static_cast<long>(nam2num("RMX"))}),
              ZUKA_ESTALE);  // released
}

TEST_F(AgentTest, PortOfAnEarlierStartIsRefusedAndAStoppedAgentTimesOut) {
    const uint32_t b = node(kAddressB);
    const long port = rt_remote_port(b, 0, nam2num("X"));
    ASSERT_GT(port, 0);
    // Sets the baseline for this test: a working port answers 0 for an unknown name, so a later 0
    // proves that the agent really answered.
    EXPECT_EQ(call(port, ZS_GET_ADR, 0, {static_cast<long>(nam2num("NOSUCH"))}),
              0);  // no such object there

    // SIGSTOP freezes the process without ending it, so nothing reports a failure to the caller
    // and only the timeout can end the call.
    agent_b_->signal(SIGSTOP);
    EXPECT_EQ(call(port, ZS_GET_ADR, 0, {static_cast<long>(nam2num("NOSUCH"))}), ZUKA_ETIMEDOUT);
    agent_b_->signal(SIGCONT);
    // The same port works again after the pause: being stopped does not end a session, whereas the
    // restart below does.
    EXPECT_TRUE(eventually(
        [&] { return call(port, ZS_GET_ADR, 0, {static_cast<long>(nam2num("NOSUCH"))}) == 0; }));

    restart_agent_b();
    // The agent is reachable again, but the port belongs to its earlier start. The expected result
    // is therefore stale, not a timeout.
    EXPECT_EQ(call(port, ZS_GET_ADR, 0, {static_cast<long>(nam2num("NOSUCH"))}), ZUKA_ESTALE);
    rt_remote_port(b, port, 0);
    // A node without an agent: the port request times out.
    EXPECT_EQ(rt_remote_port(node("127.0.0.3"), 0, nam2num("X")), ZUKA_ETIMEDOUT);
}

TEST_F(AgentTest, CallerKilledWithLivePortsLeavesNothingOnTheNode) {
    Background holder(program("link_node") + " hold DEAD 127.0.0.2");
    ASSERT_TRUE(eventually([&] { return holder.out() == "ready\n"; })) << holder.err();
    EXPECT_NE(zuka_on_b("ls").out.find("DEAD"), std::string::npos);
    // SIGKILL cannot be caught, so the holder has no chance to release its port or delete its
    // mailbox; the cleanup has to happen without its help.
    holder.signal(SIGKILL);
    holder.wait();
    EXPECT_TRUE(eventually([&] { return zuka_on_b("ls").out.find("DEAD") == std::string::npos; }));
}

// Frames sent straight at the agent, by a caller that follows no rule.
class RawCaller {
  public:
    // `wait_ms` bounds each send and each receive, and `queue` limits the messages held in either
    // direction. The options are set before zmq_connect because the queue limits apply only to
    // connections made afterwards.
    explicit RawCaller(const std::string& endpoint, int wait_ms = 3000, int queue = 1000)
        : ctx_(zmq_ctx_new()) {
        // A DEALER socket need not alternate sending and receiving, which lets a test send many
        // calls without reading an answer.
        socket_ = zmq_socket(ctx_, ZMQ_DEALER);
        const int zero = 0;
        // With no linger, unsent frames are discarded on close; otherwise zmq_ctx_term could wait
        // for a peer that never takes them.
        zmq_setsockopt(socket_, ZMQ_LINGER, &zero, sizeof zero);
        zmq_setsockopt(socket_, ZMQ_SNDHWM, &queue, sizeof queue);
        zmq_setsockopt(socket_, ZMQ_RCVHWM, &queue, sizeof queue);
        zmq_setsockopt(socket_, ZMQ_SNDTIMEO, &wait_ms, sizeof wait_ms);
        zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &wait_ms, sizeof wait_ms);
        zmq_connect(socket_, endpoint.c_str());
    }
    // The socket has to be closed first, as zmq_ctx_term blocks while a socket of the context is
    // open.
    ~RawCaller() {
        zmq_close(socket_);
        zmq_ctx_term(ctx_);
    }
    // Sends one frame and does not wait for its answer; false when it could not be sent.
    bool send(const std::vector<uint8_t>& frame) {
        // zmq_send returns the number of bytes queued, or -1, for instance when the queue stayed
        // full for `wait_ms`. Success means queued, not delivered.
        return zmq_send(socket_, frame.data(), frame.size(), 0) == static_cast<int>(frame.size());
    }
    // Sends the frames and returns the answer's header; magic 0 when none came.
    ReplyHeader ask(const std::vector<std::vector<uint8_t>>& frames) {
        // ZMQ_SNDMORE on all but the last frame joins them into one message, so two frames are one
        // request and not two.
        for (size_t i = 0; i < frames.size(); ++i)
            zmq_send(socket_, frames[i].data(), frames[i].size(),
                     i + 1 < frames.size() ? ZMQ_SNDMORE : 0);
        ReplyHeader r{};
        uint8_t buf[4096];
        // Takes the next answer to arrive without matching it to the request, so each earlier
        // request on this socket must have had its answer read first.
        const int n = zmq_recv(socket_, buf, sizeof buf, 0);
        // The cast keeps the comparison signed: -1 from a timeout would otherwise convert to a
        // huge unsigned value and pass. zmq_recv reports the full length even of a message cut to
        // the buffer, but only the header is copied.
        if (n >= static_cast<int>(sizeof r)) memcpy(&r, buf, sizeof r);
        return r;
    }

  private:
    void* ctx_;
    void* socket_;
};

std::string agent_endpoint() {
    return "tcp://127.0.0.2:" + std::to_string(net_port_from_environment());
}

// The kB of a process's status line (VmRSS, VmHWM); -1 when the process is gone.
long status_kb(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // Matching the name with its colon at position 0 avoids fields that merely share a prefix.
    // atol skips the blanks after the colon and stops before the unit. A field that is absent also
    // yields -1.
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return atol(line.c_str() + field.size() + 1);
    return -1;
}

// Counts overlapping matches as well, because the search resumes one character after the last hit:
// "aa" occurs twice in "aaa".
size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// `words` counts the 32-bit words of the inner block and `bytes` the data behind it. Neither is
// checked against the frame actually built, so a test can claim sizes that it does not send.
RequestHeader header(Op op, uint64_t client, uint64_t session, uint32_t request, uint32_t port = 0,
                     uint32_t service = 0, uint32_t transfer = 0, uint32_t words = 0,
                     uint32_t bytes = 0) {
    // Aggregate initialization: the values must stay in the order in which RequestHeader declares
    // its fields.
    return RequestHeader{kRequestMagic, static_cast<uint32_t>(op),
                         client,        session,
                         request,       port,
                         service,       transfer,
                         words,         bytes};
}

// Lays out header, inner words, data and surplus bytes in that order, the last two as zeros. Three
// words with 16 data bytes add 12 + 16 = 28 bytes to the header. `data_bytes` does not alter the
// header's own count.
std::vector<uint8_t> frame(RequestHeader h, std::vector<uint32_t> inner, size_t data_bytes = 0,
                           size_t extra = 0) {
    std::vector<uint8_t> f(sizeof h + 4 * inner.size() + data_bytes + extra);
    memcpy(f.data(), &h, sizeof h);
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!inner.empty()) memcpy(f.data() + sizeof h, inner.data(), 4 * inner.size());
    return f;
}

TEST_F(AgentTest, MalformedFramesAreAnsweredWithErrorsAndTheAgentServesOn) {
    RawCaller raw("tcp://127.0.0.2:" + std::to_string(net_port_from_environment()));
    const uint64_t me = 0x5EED;
    // A port request carries session 0, since the caller learns its session from the reply. Later
    // calls must repeat the client, session and port together.
    const RequestHeader grant = header(Op::PortRequest, me, 0, 1, 0, 42);
    const ReplyHeader granted = raw.ask({frame(grant, {})});
    ASSERT_EQ(granted.magic, kReplyMagic);
    ASSERT_GT(granted.result, 0);
    const uint32_t port = static_cast<uint32_t>(granted.result);
    const uint64_t session = granted.session;
    const RequestHeader make =
        header(Op::Call, me, session, 2, port, ZS_TYPED_NAMED_MBX_INIT, 0, 3, 0);
    const ReplyHeader made = raw.ask({frame(make, {nam2num("RAW"), 16, ZUKA_MBX_FIFO})});
    ASSERT_GT(made.result, 0);
    const uint32_t mbx = static_cast<uint32_t>(made.result);

    const RequestHeader beat = header(Op::Heartbeat, me, 0, 9);
    // Fills in the valid client, session and port, so each case below differs from an acceptable
    // call in what it means to test.
    auto call_header = [&](uint32_t service, uint32_t transfer, uint32_t words, uint32_t bytes) {
        return header(Op::Call, me, session, 7, port, service, transfer, words, bytes);
    };
    // The transfer word names positions in the inner block counted from 1: here word 2 is the
    // buffer address and word 3 its length. The address is sent as 0 because the data follows the
    // block.
    const uint32_t to_node = transfer_word({2, 3, 0, 0});
    const uint32_t to_caller = transfer_word({0, 0, 2, 3});
    RequestHeader bad_magic = call_header(ZS_GET_ADR, 0, 1, 0);
    bad_magic.magic = 0x12345678;
    RequestHeader stale = call_header(ZS_GET_ADR, 0, 1, 0);
    stale.session = session + 1;
    RequestHeader foreign = call_header(ZS_GET_ADR, 0, 1, 0);
    foreign.client = me + 1;
    RequestHeader unknown_op = call_header(ZS_GET_ADR, 0, 1, 0);
    unknown_op.op = 99;
    RequestHeader never_granted = call_header(ZS_GET_ADR, 0, 1, 0);
    never_granted.port = port + 1;
    // The expected codes separate the stages of refusal: EINVAL for shape and sizes, ENOSYS for an
    // unknown kind or service, ESTALE for a wrong port, session or client, EBADH for a mailbox
    // that is not the port's. The 64-byte message agrees with itself throughout and fails only
    // because the mailbox was created for 16.
    const struct {
        const char* what;
        std::vector<std::vector<uint8_t>> frames;
        int64_t result;
    } cases[] = {
        {"short", {std::vector<uint8_t>(10, 0xAB)}, ZUKA_EINVAL},
        {"empty", {std::vector<uint8_t>()}, ZUKA_EINVAL},
        {"long", {frame(call_header(ZS_GET_ADR, 0, 1, 0), {1}, 0, 8)}, ZUKA_EINVAL},
        {"two frames",
         {frame(call_header(ZS_GET_ADR, 0, 1, 0), {1}),
          frame(call_header(ZS_GET_ADR, 0, 1, 0), {1})},
         ZUKA_EINVAL},
        {"bad magic", {frame(bad_magic, {1})}, ZUKA_EINVAL},
        {"unknown request kind", {frame(unknown_op, {1})}, ZUKA_ENOSYS},
        {"service not offered",
         {frame(call_header(ZS_TASK_INIT, 0, 5, 0), {1, 2, 3, 4, 5})},
         ZUKA_ENOSYS},
        {"port never granted", {frame(never_granted, {1})}, ZUKA_ESTALE},
        {"port of another session", {frame(stale, {1})}, ZUKA_ESTALE},
        {"port of another caller", {frame(foreign, {1})}, ZUKA_ESTALE},
        {"inner block of the wrong size",
         {frame(call_header(ZS_GET_ADR, 0, 2, 0), {1, 2})},
         ZUKA_EINVAL},
        {"transfer word past the block",
         {frame(call_header(ZS_MBX_OVRWR_SEND, transfer_word({4, 5, 0, 0}), 3, 16), {mbx, 0, 16},
                16)},
         ZUKA_EINVAL},
        {"transfer word of another service",
         {frame(call_header(ZS_MBX_OVRWR_SEND, to_caller, 3, 0), {mbx, 0, 16})},
         ZUKA_EINVAL},
        {"length word unlike the bytes sent",
         {frame(call_header(ZS_MBX_OVRWR_SEND, to_node, 3, 16), {mbx, 0, 1u << 30}, 16)},
         ZUKA_EINVAL},
        {"huge answer asked for",
         {frame(call_header(ZS_MBX_RECEIVE_IF, to_caller, 3, 0), {mbx, 0, 0xFFFFFFFFu})},
         ZUKA_EINVAL},
        {"huge inner block claimed",
         {frame(call_header(ZS_GET_ADR, 0, 100000, 0), {1})},
         ZUKA_EINVAL},
        {"huge data claimed",
         {frame(call_header(ZS_MBX_OVRWR_SEND, to_node, 3, 0xFFFFFF00u), {mbx, 0, 16}, 16)},
         ZUKA_EINVAL},
        {"message larger than the mailbox",
         {frame(call_header(ZS_MBX_OVRWR_SEND, to_node, 3, 64), {mbx, 0, 64}, 64)},
         ZUKA_EINVAL},
        {"delete of a mailbox the port never obtained",
         {frame(call_header(ZS_NAMED_MBX_DELETE, 0, 1, 0), {mbx + 1})},
         ZUKA_EBADH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ReplyHeader r = raw.ask(c.frames);
        EXPECT_EQ(r.magic, kReplyMagic);
        EXPECT_EQ(r.result, c.result);
        // The heartbeat also shows that the case got exactly one answer: a second one would be
        // read here in its place.
        EXPECT_EQ(raw.ask({frame(beat, {})}).result, 0);  // still serving
    }
    // A frame beyond the largest request is dropped with its connection, unanswered; the agent
    // serves on.
    std::vector<uint8_t> oversized(kMaxRequestBytes + 1024, 0);
    // Uses a socket of its own, because the connection is expected to be lost and `raw` is still
    // needed. The full wait passes when no answer comes, hence only 500 ms.
    RawCaller big("tcp://127.0.0.2:" + std::to_string(net_port_from_environment()), 500);
    EXPECT_EQ(big.ask({oversized}).magic, 0u);
    EXPECT_EQ(raw.ask({frame(beat, {})}).result, 0);
    // The mailbox was never deleted explicitly, so its absence from the listing afterwards shows
    // that releasing a port removes what was created through it.
    const RequestHeader release = header(Op::PortRelease, me, session, 10, port);
    EXPECT_EQ(raw.ask({frame(release, {})}).result, 0);
    EXPECT_EQ(zuka_on_b("ls").out.find("RAW"), std::string::npos);
}

// A caller that sends large calls and reads no answer: what the agent keeps for it is bounded,
// and the agent (its VmRSS sampled all along, and its peak) stays under 64 MB, a bound far above
// its own needs (a few MB) and far below the 1.5 GB the calls carry.
TEST_F(AgentTest, CallerThatSendsLargeCallsAndReadsNothingDoesNotGrowTheAgent) {
    // A queue of 2 keeps little on the caller's side, so sending soon depends on the agent taking
    // frames. The 20 s limit leaves a slow agent time before a send counts as failed.
    RawCaller raw(agent_endpoint(), 20000, 2);
    const uint64_t me = 0xB16;
    const ReplyHeader granted = raw.ask({frame(header(Op::PortRequest, me, 0, 1, 0, 42), {})});
    ASSERT_GT(granted.result, 0);
    const uint32_t port = static_cast<uint32_t>(granted.result);
    // An rpcx of 1 MiB each way to a task that does not exist: each fails at once.
    constexpr uint32_t kMiB = 1u << 20;
    // Words 2 and 4 give the outgoing buffer and its length, words 3 and 5 those of the reply.
    const RequestHeader rpcx = header(Op::Call, me, granted.session, 2, port, ZS_RPCX,
                                      transfer_word({2, 4, 3, 5}), 5, kMiB);
    const std::vector<uint8_t> big = frame(rpcx, {0x7FFFFFF0u, 0, 0, kMiB, kMiB}, kMiB);

    const pid_t agent = agent_b_->pid();
    // A sanitizer's shadow memory comes on top of the agent's own: there the bound holds for what
    // the agent grows by.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    const long base_kb = status_kb(agent, "VmRSS");
#else
    // A base of 0 makes the limit below absolute and also enables the check of the peak.
    const long base_kb = 0;
#endif
    std::atomic<bool> sending{true};
    std::atomic<long> most_kb{0};
    std::thread watch([&] {
        while (sending) {
            // Only this thread writes `most_kb`, so the separate load and store cannot lose an
            // update. The -1 of a vanished process never lowers the maximum.
            most_kb = std::max(most_kb.load(), status_kb(agent, "VmRSS"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    int sent = 0;
    // Stops at the first send that fails, so `sent` falls short of 1500 if the agent ever stops
    // taking frames for the whole wait.
    for (int i = 0; i < 1500 && raw.send(big); ++i)
        ++sent;
    sending = false;
    // No ASSERT may come between starting the thread and this join: it would return from the test,
    // and destroying a joinable thread terminates the program.
    watch.join();
    EXPECT_EQ(sent, 1500);
    printf("agent VmRSS at most %ld kB while sending, VmHWM %ld kB\n", most_kb.load(),
           status_kb(agent, "VmHWM"));
    // Without a successful sample the maximum would still be 0 and the limit below would hold
    // without proving anything.
    EXPECT_GT(most_kb.load(), 0);
    EXPECT_LT(most_kb.load() - base_kb, 64 * 1024);
    // The peak covers the agent's whole life and so cannot be measured from a base; it is compared
    // only when the limit is absolute. It catches a spike between two samples.
    if (base_kb == 0) {
        EXPECT_LT(status_kb(agent, "VmHWM"), 64 * 1024);
    }

    // The agent serves on, and a failed call answers with its result alone.
    RawCaller other(agent_endpoint());
    // A new socket and client id are needed, as the first socket still has unread answers that
    // `ask` would take for its own.
    const uint64_t them = 0xB17;
    const ReplyHeader theirs = other.ask({frame(header(Op::PortRequest, them, 0, 1, 0, 43), {})});
    ASSERT_GT(theirs.result, 0);
    const RequestHeader small =
        header(Op::Call, them, theirs.session, 2, static_cast<uint32_t>(theirs.result), ZS_RPCX,
               transfer_word({2, 4, 3, 5}), 5, 8);
    const ReplyHeader failed = other.ask({frame(small, {0x7FFFFFF0u, 0, 0, 8, kMiB}, 8)});
    EXPECT_EQ(failed.magic, kReplyMagic);
    EXPECT_LT(failed.result, 0);
    // The call allowed a reply of 1 MiB, yet a failure must carry no data, which keeps unread
    // answers small.
    EXPECT_EQ(failed.data_bytes, 0u);
}

// One caller asks for more ports than the agent grants a caller: it gets the agent's limit (64
// unless ZUKA_NET_PORTS_PER_CALLER says otherwise), then a refusal of its own kind, logged once;
// another caller still gets its ports.
TEST_F(AgentTest, CallerGetsNoMorePortsThanTheAgentsLimitAndOthersStillGetTheirs) {
    RawCaller greedy(agent_endpoint());
    const uint64_t me = 0x6EED;
    int granted = 0, limited = 0, other = 0;
    // Each request has its own number and name, so none repeats an earlier one. The 300 attempts
    // go well past the limit and leave 236 to be refused.
    for (uint32_t i = 0; i < 300; ++i) {
        const ReplyHeader r = greedy.ask({frame(header(Op::PortRequest, me, 0, i + 1, 0, i), {})});
        ASSERT_EQ(r.magic, kReplyMagic);
        if (r.result > 0)
            ++granted;
        else if (r.result == ZUKA_ELIMIT)
            ++limited;
        else
            ++other;
    }
    EXPECT_EQ(granted, 64);
    EXPECT_EQ(limited, 300 - 64);
    EXPECT_EQ(other, 0);
    EXPECT_NE(std::string(zuka_error_text(ZUKA_ELIMIT)).find("ZUKA_NET_PORTS_PER_CALLER"),
              std::string::npos);
    EXPECT_EQ(std::string(zuka_error_text(ZUKA_ENOSPC)), "the kernel's tables are full");

    // The call library acts as a different caller here, while the greedy one still holds its 64
    // ports.
    const long port = rt_remote_port(node(kAddressB), 0, nam2num("OTHER"));
    EXPECT_GT(port, 0) << zuka_error_text(port);
    EXPECT_GT(rt_remote_port(node(kAddressB), 0, nam2num("OTHER2")), 0);
    const std::string log = agent_b_->err();
    // The 236 refusals must leave a single line in the log, so a caller that keeps asking cannot
    // flood it.
    EXPECT_EQ(count_of(log, "as many ports as the agent grants one caller"), 1u) << log;
    EXPECT_NE(log.find("refused a caller from 127.0.0."), std::string::npos) << log;
}

// The agent refuses a setting of ports per caller that is no number of ports, and says why.
TEST(AgentSettingTest, PortsPerCallerOutOfRangeIsRefused) {
    // 0 and 257 lie just outside the accepted range of 1 to 256. "12abc" starts with a valid
    // number, so a parser that ignored the rest would wrongly accept it.
    for (const char* value : {"0", "-3", "257", "12abc", "many"}) {
        SCOPED_TRACE(value);
        // Setting the variable through env confines it to this one process and leaves the test's
        // own environment unchanged.
        const zuka::testing::Run r = run(std::string("env ZUKA_NET_PORTS_PER_CALLER=") + value +
                                             " " + program("zuka") + " net serve --bind 127.0.0.2",
                                         10000);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("ZUKA_NET_PORTS_PER_CALLER is no number of ports (1 to 256)"),
                  std::string::npos)
            << r.err;
    }
}

}  // namespace
}  // namespace zuka::testing
