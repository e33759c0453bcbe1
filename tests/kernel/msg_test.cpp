// Synchronous and extended messages between tasks of different programs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "support/process.h"

namespace {

using zuka::testing::fork_child;
using zuka::testing::join_child;
using zuka::testing::TaskTest;

// Servers register some time after their fork or thread start, so the name is polled for about
// five seconds before 0 is returned.
ZukaTask wait_for_task(const char* name) {
    for (int i = 0; i < 5000; ++i) {
        if (ZukaTask t = rt_get_adr(nam2num(name))) return t;
        usleep(1000);
    }
    return 0;
}

// A server program: answers word rpcs with the word plus one until it gets 0.
int word_server() {
    ZukaTask me = rt_task_init_schmod(nam2num("WSRV"), 1, 0, 0, 0, 0xFF);
    if (me == 0) return 10;
    for (;;) {
        long msg = 0;
        long from = rt_receive(0, &msg);
        if (from <= 0) return 11;
        // The answer goes out before the test for 0, so the client's closing rpc also gets its
        // reply, 1, and does not wait for a server that has ended.
        if (rt_return(static_cast<ZukaTask>(from), msg + 1) != from) return 12;
        if (msg == 0) break;
    }
    return rt_task_delete(me) == 0 ? 0 : 13;
}

TEST_F(TaskTest, RpcCrossesPrograms) {
    pid_t child = fork_child(word_server);
    ZukaTask srv = wait_for_task("WSRV");
    ASSERT_NE(srv, 0u);
    for (long i = 1; i <= 1000; ++i) {
        long reply = 0;
        ASSERT_EQ(rt_rpc(srv, i, &reply), static_cast<long>(srv));
        ASSERT_EQ(reply, i + 1);
    }
    long reply = 0;
    EXPECT_EQ(rt_rpc(srv, 0, &reply), static_cast<long>(srv));
    EXPECT_EQ(join_child(child), 0);
}

// The product alone would repeat every 256 bytes; mixing in i >> 9 makes 512-byte blocks differ,
// so a misplaced block shows. With seed 1, index 0 gives 1 and index 512 gives 0. Seeds 1 and 2
// differ at every index, so a request echoed back cannot pass for the reply.
uint8_t pattern(size_t i, int seed) {
    return static_cast<uint8_t>((i * 131 + seed) ^ (i >> 9));
}

TEST_F(TaskTest, ExtendedRpcCarriesOneMebibyteEachWayIntact) {
    constexpr int kSize = 1 << 20;
    pid_t child = fork_child([] {
        ZukaTask me = rt_task_init_schmod(nam2num("XSRV"), 1, 0, 0, 0, 0xFF);
        if (me == 0) return 10;
        std::vector<uint8_t> in(kSize), out(kSize);
        int len = 0;
        long from = rt_receivex(0, in.data(), kSize, &len);
        if (from <= 0 || len != kSize) return 11;
        for (size_t i = 0; i < in.size(); ++i)
            if (in[i] != pattern(i, 1)) return 12;
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = pattern(i, 2);
        // The reply has a pattern of its own and is sent only after the whole request was
        // verified; a fault in the request ends the child with 12 instead.
        if (rt_returnx(static_cast<ZukaTask>(from), out.data(), kSize) != from) return 13;
        return rt_task_delete(me) == 0 ? 0 : 14;
    });
    ZukaTask srv = wait_for_task("XSRV");
    ASSERT_NE(srv, 0u);
    std::vector<uint8_t> out(kSize), in(kSize);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = pattern(i, 1);
    ASSERT_EQ(rt_rpcx(srv, out.data(), in.data(), kSize, kSize), static_cast<long>(srv));
    // Mismatches are counted and checked once, so a damaged buffer gives one failure and not up to
    // a million.
    size_t bad = 0;
    for (size_t i = 0; i < in.size(); ++i)
        bad += in[i] != pattern(i, 2);
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(join_child(child), 0);
}

TEST_F(TaskTest, ExtendedMessagesAreCutToTheRoomGiven) {
    std::thread server([] {
        ZukaTask me = rt_task_init_schmod(nam2num("CUT"), 1, 0, 0, 0, 0xFF);
        ASSERT_NE(me, 0u);
        char in[4] = {};
        int len = 0;
        long from = rt_receivex(0, in, sizeof in, &len);
        EXPECT_GT(from, 0);
        EXPECT_EQ(len, 10);  // the whole length is told, the room is not overrun
        EXPECT_EQ(std::string(in, 4), "abcd");
        EXPECT_EQ(rt_returnx(static_cast<ZukaTask>(from), "0123456789", 10), from);
        EXPECT_EQ(rt_task_delete(me), 0);
    });
    ZukaTask srv = wait_for_task("CUT");
    // Filled with x so that bytes written past the room of 3 would show: of the 10 bytes returned
    // only "012" may arrive.
    char reply[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(rt_rpcx(srv, "abcdefghij", reply, 10, 3), static_cast<long>(srv));
    EXPECT_EQ(std::string(reply, 6), "012xxx");
    server.join();
}

// A lower number is a higher priority. The arrival order 30, 10, 20 differs from the expected
// order of receipt, 20 by name and then 10 and 30, so plain first-come order would fail.
TEST_F(TaskTest, SendersQueueByPriorityAndReceiveCanNameOne) {
    // Senders of priority 30, 10 and 20 queue at this task in that order of arrival.
    std::vector<std::thread> senders;
    std::atomic<int> ready{0};
    for (int prio : {30, 10, 20}) {
        senders.emplace_back([this, prio, &ready] {
            std::string name = "SND" + std::to_string(prio);
            ZukaTask me = rt_task_init_schmod(nam2num(name.c_str()), prio, 0, 0, 0, 0xFF);
            ASSERT_NE(me, 0u);
            ++ready;
            // A send returns only when its message is received, so each thread stays queued until
            // the main thread takes its word.
            EXPECT_EQ(rt_send(self, prio), static_cast<long>(self));
            EXPECT_EQ(rt_task_delete(me), 0);
        });
        // Let each one queue before the next arrives.
        while (ready.load() < static_cast<int>(senders.size()))
            usleep(100);
        // Ready is raised before rt_send, so it only tells that the thread is about to send; the
        // pause lets it reach the queue.
        usleep(20000);
    }
    long msg = 0;
    ZukaTask s20 = rt_get_adr(nam2num("SND20"));
    EXPECT_EQ(rt_receive(s20, &msg), static_cast<long>(s20));  // named: only that one
    EXPECT_EQ(msg, 20);
    EXPECT_GT(rt_receive(0, &msg), 0);
    EXPECT_EQ(msg, 10);  // then the highest priority
    EXPECT_GT(rt_receive(0, &msg), 0);
    EXPECT_EQ(msg, 30);
    for (auto& t : senders)
        t.join();
}

TEST_F(TaskTest, TimedCallsTimeOutAndWithdraw) {
    long msg = 0;
    EXPECT_EQ(rt_receive_timed(0, &msg, 10'000'000), ZUKA_ETIMEDOUT);
    std::atomic<bool> timed_out{false};
    std::thread caller([this, &timed_out] {
        ZukaTask me = rt_task_init_schmod(nam2num("TCALL"), 5, 0, 0, 0, 0xFF);
        ASSERT_NE(me, 0u);
        long reply = 0;
        // The main thread is in join and receives nothing meanwhile, so this rpc can only end by
        // its timeout.
        EXPECT_EQ(rt_rpc_timed(self, 99, &reply, 20'000'000), ZUKA_ETIMEDOUT);
        timed_out = true;
        EXPECT_EQ(rt_task_delete(me), 0);
    });
    caller.join();
    EXPECT_TRUE(timed_out);
    // The withdrawn rpc left nothing behind.
    EXPECT_EQ(rt_receive_timed(0, &msg, 10'000'000), ZUKA_ETIMEDOUT);
}

TEST_F(TaskTest, AGivenUpExchangeRefusesTheLateMessageOnce) {
    // A client stalls in the middle of an exchange; the receiver gives up waiting for it. The
    // client's late extended message fails at once, and its next request is taken as usual.
    std::atomic<int> step{0};
    std::thread client([this, &step] {
        ZukaTask me = rt_task_init_schmod(nam2num("LATE"), 5, 0, 0, 0, 0xFF);
        ASSERT_NE(me, 0u);
        long reply = 0;
        EXPECT_GT(rt_rpc(self, 'm', &reply), 0);
        // Holds the extended message back until the receiver has timed out, since an earlier one
        // would simply be received.
        while (step.load() == 0)
            usleep(1000);
        int32_t late = 0, answer = 0;
        // The refusal uses up the cancellation: the rpc right after it goes through and gets its
        // answer.
        EXPECT_EQ(rt_rpcx(self, &late, &answer, 4, 4), ZUKA_ECANCELED);
        EXPECT_GT(rt_rpc(self, 'b', &reply), 0);
        EXPECT_EQ(reply, 'b' + 1);
        EXPECT_EQ(rt_task_delete(me), 0);
    });
    long request = 0;
    long from = rt_receive(0, &request);
    ASSERT_GT(from, 0);
    EXPECT_EQ(rt_return(static_cast<ZukaTask>(from), 0), from);
    int32_t buf = 0;
    int len = 0;
    // Names the client, which is alive but silent, so the wait runs out and the receiver gives up
    // the exchange.
    EXPECT_EQ(rt_receivex_timed(static_cast<ZukaTask>(from), &buf, 4, &len, 20'000'000),
              ZUKA_ETIMEDOUT);
    // Set only after the timeout, which fixes the order the test depends on.
    step = 1;
    // The next word received is 'b' from the same client, so the refused message never reached
    // this queue.
    EXPECT_EQ(rt_receive(0, &request), from);
    EXPECT_EQ(request, 'b');
    EXPECT_EQ(rt_return(static_cast<ZukaTask>(from), request + 1), from);
    client.join();
}

}  // namespace
