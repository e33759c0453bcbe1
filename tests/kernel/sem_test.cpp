// Counting semaphores as the programs that share the hard timer use them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "kernel_fixture.h"
#include "support/process.h"
#include "support/run.h"

namespace {

using zuka::testing::fork_child;
using zuka::testing::join_child;

TEST(Semaphore, CountsSignalsAndTakesWithoutBlocking) {
    ZukaSem s = rt_typed_sem_init(nam2num("SCNT"), 0, ZUKA_SEM_COUNTING);
    ASSERT_NE(s, 0u);
    EXPECT_EQ(rt_get_adr(nam2num("SCNT")), s);
    EXPECT_EQ(rt_sem_wait_if(s), 0);
    EXPECT_EQ(rt_sem_signal(s), 0);
    EXPECT_EQ(rt_sem_signal(s), 0);
    EXPECT_EQ(rt_sem_wait_if(s), 2);
    EXPECT_EQ(rt_sem_wait_if(s), 1);
    EXPECT_EQ(rt_sem_wait_if(s), 0);
    EXPECT_EQ(rt_sem_delete(s), 0);
    EXPECT_EQ(rt_get_adr(nam2num("SCNT")), 0u);
    EXPECT_EQ(rt_sem_signal(s), ZUKA_EBADH);
}

TEST(Semaphore, TimerUsersJoinAndLeave) {
    // The first program creates the semaphore with count 0; a second signals it once and takes
    // its count back when it stops; the last to stop finds no count and deletes it.
    ZukaSem s = rt_typed_sem_init(nam2num("HTMRCN"), 0, ZUKA_SEM_COUNTING);
    ASSERT_NE(s, 0u);
    pid_t second = fork_child([] {
        ZukaSem h = rt_get_adr(nam2num("HTMRCN"));
        if (h == 0 || rt_sem_signal(h) != 0) return 1;
        return rt_sem_wait_if(h) == 1 ? 0 : 2;
    });
    EXPECT_EQ(join_child(second), 0);
    // Once the ended program is cleaned up (at the next registry call) it owes no count.
    EXPECT_EQ(rt_get_adr(nam2num("HTMRCN")), s);
    EXPECT_EQ(rt_sem_wait_if(s), 0);
    EXPECT_EQ(rt_sem_delete(s), 0);
}

TEST(Semaphore, TimedWaitTakesASignalOrTimesOut) {
    ZukaSem s = rt_typed_sem_init(nam2num("SWT"), 0, ZUKA_SEM_COUNTING);
    ASSERT_NE(s, 0u);
    std::thread waiter([s] {
        ZukaTask t = rt_task_init_schmod(nam2num("SWTT"), 5, 0, 0, 0, 0xFF);
        ASSERT_NE(t, 0u);
        EXPECT_EQ(rt_sem_wait_timed(s, 20'000'000), ZUKA_ETIMEDOUT);
        EXPECT_EQ(rt_sem_wait_timed(s, 10'000'000'000LL), 1);
        EXPECT_EQ(rt_task_delete(t), 0);
    });
    while (rt_get_adr(nam2num("SWTT")) == 0)
        usleep(1000);
    usleep(50'000);
    EXPECT_EQ(rt_sem_signal(s), 0);
    waiter.join();
    EXPECT_EQ(rt_sem_wait_if(s), 0);
    EXPECT_EQ(rt_sem_delete(s), 0);
}

}  // namespace

namespace {

// The timer users' semaphore under every order of three programs joining, leaving and dying:
// its count is the number of living members minus one, and the last to leave deletes it.
TEST(Semaphore, MembersJoinLeaveAndDieInAnyOrder) {
    using zuka::testing::fork_child;
    const uint32_t name = nam2num("HTMJN");
    int created = -1;
    ZukaSem s = rt_named_sem_join(name, &created);
    ASSERT_NE(s, 0u);
    EXPECT_EQ(created, 1);
    // Two more members, one of which dies (SIGKILL) while the other leaves normally.
    int pipe_fd[2];
    ASSERT_EQ(pipe(pipe_fd), 0);
    pid_t stays = fork_child([&] {
        int c = -1;
        if (rt_named_sem_join(name, &c) == 0 || c != 0) return 1;
        char byte;
        return read(pipe_fd[0], &byte, 1) == 1 ? 0 : 2;  // until told to end
    });
    pid_t dies = fork_child([&] {
        int c = -1;
        if (rt_named_sem_join(name, &c) == 0 || c != 0) return 1;
        pause();
        return 0;
    });
    // The count as a take-and-give-back sees it; every registry call reaps the dead first.
    auto count = [&] {
        rt_get_adr(name);
        int before = rt_sem_wait_if(s);
        if (before > 0) rt_sem_signal(s);
        return before;
    };
    ASSERT_TRUE(zuka::testing::eventually([&] { return count() == 2; }));
    kill(dies, SIGKILL);
    EXPECT_NE(zuka::testing::join_child(dies), 0);
    // The dead member left: one other member lives.
    EXPECT_TRUE(zuka::testing::eventually([&] { return count() == 1; }));
    // The creator leaves first: the member that stays is now alone, with count 0.
    EXPECT_EQ(rt_named_sem_leave(s), 1);
    EXPECT_EQ(rt_named_sem_leave(s), ZUKA_EINVAL);
    EXPECT_EQ(rt_sem_wait_if(s), 0);
    ASSERT_EQ(write(pipe_fd[1], "x", 1), 1);
    EXPECT_EQ(zuka::testing::join_child(stays), 0);
    // It ended without leaving, as a killed program would: the kernel leaves for it, last.
    EXPECT_TRUE(zuka::testing::eventually([&] { return rt_get_adr(name) == 0; }));
    close(pipe_fd[0]);
    close(pipe_fd[1]);
}

}  // namespace
