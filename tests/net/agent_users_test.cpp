// The node agent with several callers at once: each port is served by a task of its own, so a
// call that a task on the node keeps holds up its own caller only.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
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

constexpr unsigned long kRpcTransfer = transfer_word({0, 0, 3, 4});

long call(long port, unsigned code, unsigned long transfer, std::vector<long> inner) {
    return rt_remote_call((static_cast<unsigned long>(port) << 18) | code, transfer, inner.data(),
                          static_cast<int>(inner.size() * sizeof(long)));
}

long remote_rpc(long port, long task, long msg, long* reply) {
    return call(port, ZS_RPC, kRpcTransfer, {task, msg, reinterpret_cast<long>(reply), 8});
}

// The first value of the last line a `link_node recv` printed; -1 before the first.
double last_received(const Background& reader) {
    const std::string out = reader.out();
    const size_t end = out.rfind('\n');
    if (end == std::string::npos) return -1;
    const size_t begin = out.rfind('\n', end - 1);
    long step = 0;
    double value = -1;
    if (sscanf(out.c_str() + (begin == std::string::npos ? 0 : begin + 1), "%ld %lf", &step,
               &value) != 2)
        return -1;
    return value;
}

using AgentUsersTest = TwoNodes;

// A task on node B takes a remote rpc and never answers: its caller waits for the agent's bound.
// Meanwhile another caller's rpcs are answered at once (within 50 ms each, a bound far above a
// trip on loopback, far below the 1.5 s the kept rpc lasts), and a mirror of a mailbox on B keeps
// bringing fresh values.
TEST_F(AgentUsersTest, RpcKeptByATaskHoldsUpOnlyItsOwnCaller) {
    Background sink(on_b(program("rpc_peer") + " sink SINK"));
    Background echo(on_b(program("rpc_peer") + " echo ECHO"));
    Background writer(on_b(program("link_node") + " send FLOW 0 5"));
    Background reader(program("link_node") + " recv FLOW 127.0.0.2 2");
    for (Background* p : {&sink, &echo, &writer, &reader})
        ASSERT_TRUE(eventually([&] { return p->out().find("ready") != std::string::npos; }))
            << p->err();
    ASSERT_TRUE(eventually([&] { return last_received(reader) > 0; })) << reader.err();

    const uint32_t b = node(kAddressB);
    const long slow_port = rt_remote_port(b, 0, nam2num("SLOW"));
    const long fast_port = rt_remote_port(b, 0, nam2num("FAST"));
    ASSERT_GT(slow_port, 0) << zuka_error_text(slow_port);
    ASSERT_GT(fast_port, 0) << zuka_error_text(fast_port);
    const long sink_task = call(slow_port, ZS_GET_ADR, 0, {static_cast<long>(nam2num("SINK"))});
    const long echo_task = call(fast_port, ZS_GET_ADR, 0, {static_cast<long>(nam2num("ECHO"))});
    ASSERT_GT(sink_task, 0);
    ASSERT_GT(echo_task, 0);

    std::atomic<bool> slow_done{false};
    long slow_result = 0;
    std::thread slow([&] {
        long reply = 0;
        slow_result = remote_rpc(slow_port, sink_task, 41, &reply);
        slow_done = true;
    });
    ASSERT_TRUE(eventually([&] { return sink.out().find("took 41") != std::string::npos; }));

    const double flowing_before = last_received(reader);
    for (long i = 0; i < 10; ++i) {
        long reply = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(remote_rpc(fast_port, echo_task, 100 + i, &reply), echo_task);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(reply, 101 + i);
        EXPECT_LT(took, std::chrono::milliseconds(50)) << "rpc " << i;
        // The mailbox calls of this port are not held up either.
        EXPECT_EQ(call(fast_port, ZS_GET_ADR, 0, {static_cast<long>(nam2num("FLOW"))}) > 0, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_GT(last_received(reader), flowing_before);
    // All of the above happened while the kept rpc was still waiting.
    EXPECT_FALSE(slow_done.load());
    slow.join();
    EXPECT_EQ(slow_result, ZUKA_ETIMEDOUT);

    EXPECT_EQ(rt_remote_port(b, slow_port, 0), 0);
    EXPECT_EQ(rt_remote_port(b, fast_port, 0), 0);
    for (Background* p : {&sink, &echo, &writer, &reader}) {
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait(5000), 0) << p->err();
    }
}

}  // namespace
}  // namespace zuka::testing
