// Synchronous and extended messages between tasks of different programs.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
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

// A port's task as a network agent runs it: it waits idle, and its own thread finishes each rpc
// another thread started for it, from the count the start gave or (`own_count`, as the agent
// does) from the count it went idle with, at once or `late_us` after the start was seen.
class IdleTask {
  public:
    explicit IdleTask(int64_t finish_delay = 2'000'000'000, bool own_count = false,
                      useconds_t late_us = 0)
        : delay_(finish_delay), own_count_(own_count), late_us_(late_us) {
        thread_ = std::thread([this] { run(); });
        while (task_.load() == 0 && !failed_.load())
            usleep(100);
    }
    ~IdleTask() {
        stop_ = true;
        while (!ended_.load()) {
            rt_task_kick(task_);
            usleep(1000);
        }
        thread_.join();
    }
    ZukaTask task() const { return task_; }
    // Starts an rpc for the task with `start` once the task waits idle; its result.
    template <class Start>
    int start(Start start) {
        for (int i = 0; i < 5000; ++i) {
            unsigned count = 0;
            const int r = start(&count);
            if (r == ZUKA_EBUSY) {  // not in its wait yet
                usleep(1000);
                continue;
            }
            if (r == 0) {
                count_ = count;
                counted_ = true;
            }
            return r;
        }
        return ZUKA_EBUSY;
    }
    // Waits for the finish of the rpc started last; what it gave.
    long finished() {
        for (int i = 0; i < 5000 && finished_.load() == 0; ++i)
            usleep(1000);
        finished_ = 0;
        return result_;
    }
    long reply_word() const { return word_; }
    const char* reply_bytes() const { return bytes_; }
    int wakes() const { return wakes_; }

  private:
    void run() {
        const ZukaTask me = rt_task_init_schmod(0, 10, 0, 0, 0, 0xFF);
        if (me == 0) {
            failed_ = true;
            ended_ = true;
            return;
        }
        task_ = me;
        while (!stop_) {
            unsigned count = 0;
            if (rt_task_wake_count(&count) != 0) break;
            const int r = rt_task_idle(count, 2'000'000'000);
            if (r == 0) {
                ++wakes_;
                continue;
            }
            if (r != 1) break;
            if (!own_count_) {
                while (!counted_.load())
                    usleep(100);
                count = count_;
            }
            counted_ = false;
            if (late_us_ != 0) usleep(late_us_);
            long word = 0;
            memset(bytes_, 0, sizeof bytes_);
            result_ = rt_rpc_finish(count, delay_, &word, bytes_, sizeof bytes_);
            word_ = word;
            finished_ = 1;
        }
        rt_task_delete(me);
        ended_ = true;
    }

    const int64_t delay_;
    const bool own_count_;
    const useconds_t late_us_;
    std::thread thread_;
    std::atomic<ZukaTask> task_{0};
    std::atomic<bool> stop_{false}, ended_{false}, failed_{false}, counted_{false};
    std::atomic<unsigned> count_{0};
    std::atomic<int> finished_{0}, wakes_{0};
    std::atomic<long> result_{0}, word_{0};
    char bytes_[16] = {};
};

TEST_F(TaskTest, AnRpcStartedForAnIdleTaskIsFinishedByItsOwnThread) {
    IdleTask idle;
    ASSERT_NE(idle.task(), 0u);
    // A word rpc: this task receives it from the idle task, as from any caller.
    ASSERT_EQ(idle.start([&](unsigned* c) { return rt_rpc_for(idle.task(), self, 41, c); }), 0);
    long msg = 0;
    ASSERT_EQ(rt_receive(0, &msg), static_cast<long>(idle.task()));
    EXPECT_EQ(msg, 41);
    EXPECT_EQ(rt_return(idle.task(), 42), static_cast<long>(idle.task()));
    EXPECT_EQ(idle.finished(), static_cast<long>(self));
    EXPECT_EQ(idle.reply_word(), 42);
    // An extended one, cut to the room the starter gave for the reply.
    ASSERT_EQ(
        idle.start([&](unsigned* c) { return rt_rpcx_for(idle.task(), self, "ping", 5, 6, c); }),
        0);
    char in[16] = {};
    int len = 0;
    ASSERT_EQ(rt_receivex(0, in, sizeof in, &len), static_cast<long>(idle.task()));
    EXPECT_EQ(len, 5);
    EXPECT_STREQ(in, "ping");
    EXPECT_EQ(rt_returnx(idle.task(), "pong!longer", 12), static_cast<long>(idle.task()));
    EXPECT_EQ(idle.finished(), static_cast<long>(self));
    EXPECT_EQ(std::string(idle.reply_bytes(), 6), std::string("pong!l", 6));
    EXPECT_EQ(idle.reply_bytes()[6], 0);
    // Refused before the idle task is touched.
    unsigned count = 0;
    EXPECT_EQ(rt_rpc_for(self, idle.task(), 1, &count), ZUKA_EINVAL);  // the caller's own task
    EXPECT_EQ(rt_rpc_for(idle.task(), 12345, 1, &count), ZUKA_EBADH);
    EXPECT_EQ(rt_rpc_for(idle.task(), idle.task(), 1, &count), ZUKA_EINVAL);
    EXPECT_EQ(rt_rpcx_for(idle.task(), self, nullptr, 8, 8, &count), ZUKA_EINVAL);
    // And the task still serves after them.
    EXPECT_EQ(idle.start([&](unsigned* c) { return rt_rpc_for(idle.task(), self, 7, c); }), 0);
    ASSERT_EQ(rt_receive(0, &msg), static_cast<long>(idle.task()));
    EXPECT_EQ(rt_return(idle.task(), 8), static_cast<long>(idle.task()));
    EXPECT_EQ(idle.finished(), static_cast<long>(self));
}

TEST_F(TaskTest, AnIdleTaskFinishesFromTheCountItWentIdleWith) {
    // The return may come before the task's thread gets to its finish, or after it.
    for (const useconds_t late : {0u, 20'000u}) {
        IdleTask idle(2'000'000'000, true, late);
        ASSERT_NE(idle.task(), 0u);
        for (long i = 0; i < 3; ++i) {
            ASSERT_EQ(
                idle.start([&](unsigned*) { return rt_rpc_for(idle.task(), self, i, nullptr); }),
                0);
            long msg = -1;
            ASSERT_EQ(rt_receive(0, &msg), static_cast<long>(idle.task()));
            EXPECT_EQ(msg, i);
            EXPECT_EQ(rt_return(idle.task(), 100 + i), static_cast<long>(idle.task()));
            EXPECT_EQ(idle.finished(), static_cast<long>(self)) << "late " << late << " rpc " << i;
            EXPECT_EQ(idle.reply_word(), 100 + i);
        }
    }
}

TEST_F(TaskTest, AGivenUpExchangeRefusesTheIdleTasksLateMessageWithoutWakingIt) {
    IdleTask idle;
    ASSERT_NE(idle.task(), 0u);
    // This task gives up waiting for the idle task's next message: the late one that a starter
    // sends for it is refused, and the task stays in its idle wait, untouched.
    int32_t buf = 0;
    int len = 0;
    EXPECT_EQ(rt_receivex_timed(idle.task(), &buf, 4, &len, 10'000'000), ZUKA_ETIMEDOUT);
    const int before = idle.wakes();
    EXPECT_EQ(
        idle.start([&](unsigned* c) { return rt_rpcx_for(idle.task(), self, "late", 4, 4, c); }),
        ZUKA_ECANCELED);
    usleep(20'000);
    EXPECT_EQ(idle.wakes(), before);
    // The refusal went with that message: the next one is taken as usual.
    ASSERT_EQ(
        idle.start([&](unsigned* c) { return rt_rpcx_for(idle.task(), self, "next", 4, 4, c); }),
        0);
    char in[8] = {};
    ASSERT_EQ(rt_receivex(0, in, sizeof in, &len), static_cast<long>(idle.task()));
    EXPECT_EQ(std::string(in, 4), "next");
    EXPECT_EQ(rt_returnx(idle.task(), "done", 4), static_cast<long>(idle.task()));
    EXPECT_EQ(idle.finished(), static_cast<long>(self));
    EXPECT_EQ(std::string(idle.reply_bytes(), 4), "done");
}

TEST_F(TaskTest, AKickEndsAnIdleWaitAndNoOtherWait) {
    {
        IdleTask idle;
        const int before = idle.wakes();
        EXPECT_EQ(rt_task_kick(idle.task()), 0);
        for (int i = 0; i < 1000 && idle.wakes() == before; ++i)
            usleep(1000);
        EXPECT_EQ(idle.wakes(), before + 1);  // well before its 2 s wait ran out
    }
    // A task in an rpc of its own is not woken by kicks: its rpc ends with its partner's return.
    std::atomic<long> result{0}, reply{0};
    std::atomic<ZukaTask> caller_task{0};
    std::thread caller([&] {
        caller_task = rt_task_init_schmod(0, 10, 0, 0, 0, 0xFF);
        long r = 0;
        result = rt_rpc(self, 7, &r);
        reply = r;
        rt_task_delete(caller_task);
    });
    long msg = 0;
    const long from = rt_receive(0, &msg);
    ASSERT_GT(from, 0);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(rt_task_kick(static_cast<ZukaTask>(from)), 0);
        usleep(1000);
    }
    EXPECT_EQ(result.load(), 0);  // still waiting
    EXPECT_EQ(rt_return(static_cast<ZukaTask>(from), msg + 1), from);
    caller.join();
    EXPECT_EQ(result.load(), static_cast<long>(self));
    EXPECT_EQ(reply.load(), 8);
}

TEST_F(TaskTest, AStartedRpcTimesOutWithdrawnOrEndsWithItsPartner) {
    long msg = 0;
    {
        // Nobody takes it: the finish withdraws it at its time-out, and nothing stays queued.
        IdleTask idle(30'000'000);
        ASSERT_EQ(idle.start([&](unsigned* c) { return rt_rpc_for(idle.task(), self, 5, c); }), 0);
        EXPECT_EQ(idle.finished(), ZUKA_ETIMEDOUT);
        EXPECT_EQ(rt_receive_timed(0, &msg, 10'000'000), ZUKA_ETIMEDOUT);
    }
    // Its partner takes it and is deleted before it returns.
    IdleTask idle;
    std::atomic<ZukaTask> partner{0};
    std::atomic<long> taken{0};
    std::thread receiver([&] {
        const ZukaTask me = rt_task_init_schmod(0, 10, 0, 0, 0, 0xFF);
        partner = me;
        long m = 0;
        taken = rt_receive(0, &m);
        rt_task_delete(me);
    });
    while (partner.load() == 0)
        usleep(100);
    ASSERT_EQ(idle.start([&](unsigned* c) { return rt_rpc_for(idle.task(), partner, 5, c); }), 0);
    EXPECT_EQ(idle.finished(), ZUKA_EDEAD);
    receiver.join();
    EXPECT_EQ(taken.load(), static_cast<long>(idle.task()));
}

}  // namespace
