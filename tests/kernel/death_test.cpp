// A program killed at any moment leaves nothing behind that the living ones need or miss.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "kernel/inspect.h"
#include "kernel/internal.h"
#include "support/process.h"
#include "zuka/zuka.h"

namespace {

using zuka::testing::fork_child;
using zuka::testing::join_child;
using zuka::testing::Notice;

// Looks the name up once a millisecond for at most 5000 tries, because a forked program registers
// at a time the parent cannot know. After about five seconds it gives up and returns 0, so the
// caller has to check the result.
ZukaTask wait_for_task(const char* name) {
    for (int i = 0; i < 5000; ++i) {
        if (ZukaTask t = rt_get_adr(nam2num(name))) return t;
        usleep(1000);
    }
    return 0;
}

// Searches a fresh listing of the kernel's objects on each call. A result of 0 also stands for a
// name that is not in the listing.
uint32_t users_of(const char* name) {
    std::vector<zuka::kernel::ObjectInfo> objects;
    EXPECT_TRUE(zuka::kernel::list_objects(objects));
    for (const auto& o : objects)
        if (o.name == nam2num(name)) return o.users;
    return 0;
}

TEST(Death, KilledProgramLeavesNothingBehind) {
    Notice opened, taken;
    pid_t victim = fork_child([&] {
        ZukaTask me = rt_task_init_schmod(nam2num("DEAD"), 1, 0, 0, 0, 0xFF);
        ZukaSem sem = rt_typed_sem_init(nam2num("DSEM"), 1, ZUKA_SEM_COUNTING);
        ZukaMbx mbx = rt_typed_named_mbx_init(nam2num("DMBX"), 8, ZUKA_MBX_FIFO);
        // The semaphore starts with count 1 and rt_sem_wait_if returns the count it found, so 1
        // means this program took the only one and owes it when it dies.
        if (me == 0 || sem == 0 || mbx == 0 || rt_sem_wait_if(sem) != 1) return 1;
        // Posted only once the task, semaphore and mailbox exist, so the parent's lookups cannot
        // run ahead of them.
        opened.post();
        long msg = 0;
        long from = rt_receive(0, &msg);  // takes the rpc and never returns it
        taken.post(from > 0 ? 1 : 2);
        pause();
        return 0;
    });
    ASSERT_EQ(opened.wait(), 1);
    ZukaTask dead = wait_for_task("DEAD");
    ZukaSem sem = rt_get_adr(nam2num("DSEM"));
    // Opening the name again makes this program the mailbox's second user, which is why two users
    // are expected before the kill and one after it.
    ZukaMbx mbx = rt_typed_named_mbx_init(nam2num("DMBX"), 8, ZUKA_MBX_FIFO);
    ASSERT_NE(dead, 0u);
    ASSERT_NE(sem, 0u);
    ASSERT_NE(mbx, 0u);
    EXPECT_EQ(rt_sem_wait_if(sem), 0);  // the victim holds the only count
    EXPECT_EQ(users_of("DMBX"), 2u);

    std::atomic<long> rpc_result{1};
    std::atomic<RTIME> woke_at{0};
    // The rpc blocks until the victim dies, so it needs a thread of its own while the main thread
    // does the killing.
    std::thread waiter([&] {
        ZukaTask me = rt_task_init_schmod(nam2num("WAITR"), 2, 0, 0, 0, 0xFF);
        ASSERT_NE(me, 0u);
        long reply = 0;
        rpc_result = rt_rpc(dead, 5, &reply);
        woke_at = rt_get_time();
        EXPECT_EQ(rt_task_delete(me), 0);
    });
    // Once this arrives the victim has received the rpc, so the kill hits a caller waiting for its
    // reply and not one still queued.
    ASSERT_EQ(taken.wait(), 1);
    usleep(20000);  // the waiter is now blocked for the reply
    // Read before the kill, so the recorded delay spans the signal, the cleanup and the wake-up.
    // It is only reported, with no limit checked.
    const RTIME killed_at = rt_get_time();
    kill(victim, SIGKILL);
    EXPECT_EQ(join_child(victim), -2);
    waiter.join();
    EXPECT_EQ(rpc_result.load(), ZUKA_EDEAD);
    RecordProperty("reply_error_after_kill_us",
                   std::to_string((woke_at.load() - killed_at) / 1000).c_str());

    // The task's name is free again at the next registry call.
    EXPECT_EQ(rt_get_adr(nam2num("DEAD")), 0u);
    // Registering the name anew shows that it is usable again, beyond merely being absent from a
    // lookup.
    std::thread reuse([] {
        ZukaTask again = rt_task_init_schmod(nam2num("DEAD"), 1, 0, 0, 0, 0xFF);
        EXPECT_NE(again, 0u);
        EXPECT_EQ(rt_task_delete(again), 0);
    });
    reuse.join();
    // The count it held came back; the semaphore stays for its living user.
    EXPECT_EQ(rt_sem_wait_if(sem), 1);
    EXPECT_EQ(rt_sem_delete(sem), 0);
    // The shared mailbox keeps working and disappears with its last living user.
    EXPECT_EQ(users_of("DMBX"), 1u);
    // One double fills the 8-byte mailbox exactly.
    const double v = 42.0;
    double got = 0;
    EXPECT_EQ(rt_mbx_ovrwr_send(mbx, &v, 8), 0);
    EXPECT_EQ(rt_mbx_receive_if(mbx, &got, 8), 0);
    EXPECT_EQ(got, 42.0);
    EXPECT_EQ(rt_named_mbx_delete(mbx), 0);
    EXPECT_EQ(rt_get_adr(nam2num("DMBX")), 0u);
}

TEST(Death, MailboxOfDeadProgramsOnlyGoesAtOnce) {
    Notice a_open, b_open;
    // Builds the body of a child that opens the mailbox, reports and then sleeps until killed. The
    // notice is captured by reference and must outlive the closure, which holds as both are locals
    // of the test.
    auto opener = [](Notice& n) {
        return [&n] {
            if (rt_typed_named_mbx_init(nam2num("DMB2"), 16, ZUKA_MBX_FIFO) == 0) return 1;
            n.post();
            pause();
            return 0;
        };
    };
    pid_t a = fork_child(opener(a_open));
    pid_t b = fork_child(opener(b_open));
    ASSERT_EQ(a_open.wait(), 1);
    ASSERT_EQ(b_open.wait(), 1);
    // This program only looks the name up and never opens it, so it does not count as a user and
    // cannot keep the mailbox alive.
    EXPECT_NE(rt_get_adr(nam2num("DMB2")), 0u);
    kill(a, SIGKILL);
    kill(b, SIGKILL);
    join_child(a);
    join_child(b);
    EXPECT_EQ(rt_get_adr(nam2num("DMB2")), 0u);
}

TEST(Death, SenderThatDiesInTheQueueIsRemoved) {
    ZukaTask me = rt_task_init_schmod(nam2num("RCVR"), 1, 0, 0, 0, 0xFF);
    ASSERT_NE(me, 0u);
    Notice started;
    pid_t sender = fork_child([&] {
        ZukaTask t = rt_task_init_schmod(nam2num("SNDR"), 1, 0, 0, 0, 0xFF);
        if (t == 0) return 1;
        started.post();
        rt_send(me, 77);  // queues: nobody receives yet
        return 0;
    });
    ASSERT_EQ(started.wait(), 1);
    // The notice is posted just before rt_send, so this pause gives the child time to get into the
    // queue.
    usleep(20000);
    kill(sender, SIGKILL);
    join_child(sender);
    EXPECT_EQ(zuka::kernel::collect_garbage(), 1);
    long msg = 0;
    // Had the dead sender's message stayed queued, this would return it with 77 instead of timing
    // out.
    EXPECT_EQ(rt_receive_timed(0, &msg, 10'000'000), ZUKA_ETIMEDOUT);
    EXPECT_EQ(rt_task_delete(me), 0);
}

TEST(Death, LockHeldByADeadProgramIsRepaired) {
    ZukaMbx m = rt_typed_named_mbx_init(nam2num("AFTER"), 8, ZUKA_MBX_FIFO);
    ASSERT_NE(m, 0u);
    pid_t holder = fork_child([m] {
        zuka::kernel::Arena* a = zuka::kernel::arena();
        if (a == nullptr) return 1;
        // The child locks the mailbox's own mutex in the arena it shares with the parent, and its
        // death leaves that mutex locked.
        pthread_mutex_lock(&a->objects[zuka::kernel::handle_index(m)].lock);
        raise(SIGKILL);  // dies inside the mailbox's critical section
        return 0;
    });
    EXPECT_EQ(join_child(holder), -2);
    // Read after the holder is dead and before the mailbox is touched again, so the rise by one
    // belongs to the calls that follow.
    const uint64_t before = zuka::kernel::arena()->repairs.load();
    EXPECT_EQ(rt_named_mbx_delete(m), 0);
    EXPECT_EQ(rt_get_adr(nam2num("AFTER")), 0u);
    EXPECT_EQ(zuka::kernel::arena()->repairs.load(), before + 1);
}

}  // namespace
