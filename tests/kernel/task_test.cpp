// Tasks: names, suspension without a lost wake-up, periodic release, the shared timer.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <thread>

#include "kernel_fixture.h"
#include "support/process.h"

namespace {

using zuka::testing::TaskTest;

// The whole life of one task on the calling thread. The handle, the thread's own task and the name
// lookup have to agree while it lives, and both lookups have to give 0 once it is deleted.
TEST(Task, NameIsTakenUntilDeleted) {
    ZukaTask t = rt_task_init_schmod(nam2num("TNAME"), 3, 0, 0, 0, 0xFF);
    ASSERT_NE(t, 0u);
    EXPECT_EQ(rt_agent(), t);
    EXPECT_EQ(rt_get_adr(nam2num("TNAME")), t);
    // A fresh thread has no task of its own, so the 0 must come from the taken name and not from a
    // caller that is already a task.
    std::thread other([] { EXPECT_EQ(rt_task_init_schmod(nam2num("TNAME"), 3, 0, 0, 0, 1), 0u); });
    other.join();
    EXPECT_EQ(rt_task_use_fpu(t, 1), 0);
    EXPECT_EQ(rt_make_hard_real_time(), 0);
    EXPECT_EQ(rt_make_soft_real_time(), 0);
    EXPECT_EQ(rt_task_delete(t), 0);
    EXPECT_EQ(rt_agent(), 0u);
    EXPECT_EQ(rt_get_adr(nam2num("TNAME")), 0u);
    // The same call gave 0 above; without a task the thread gets an error instead.
    EXPECT_EQ(rt_make_hard_real_time(), ZUKA_ENOTASK);
}

TEST(Task, PolicyPriorityAndCpuMaskReachTheThread) {
    // Policy and CPU mask are set on the calling thread, so a thread of its own keeps them from
    // leaking into later tests.
    std::thread t([] {
        ZukaTask h = rt_task_init_schmod(nam2num("TRT"), 7, 0, 0, SCHED_FIFO, 0x2);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(sched_getscheduler(0), SCHED_FIFO);
        sched_param p{};
        sched_getparam(0, &p);
        // Task priorities count down from the top: 7 becomes 99 - 7 = 92 where SCHED_FIFO ends at
        // 99, as on Linux.
        EXPECT_EQ(p.sched_priority, sched_get_priority_max(SCHED_FIFO) - 7);
        cpu_set_t set;
        sched_getaffinity(0, sizeof set, &set);
        // Mask 0x2 has only bit 1 set, so CPU 1 is allowed and CPU 0 is not.
        EXPECT_TRUE(CPU_ISSET(1, &set));
        EXPECT_FALSE(CPU_ISSET(0, &set));
        EXPECT_EQ(rt_task_delete(h), 0);
    });
    t.join();
}

TEST(Task, AProgramWhoseFirstCallComesFromARealTimeThreadAttaches) {
    // A forked child gives the init call a new process to run in, and its result comes back as the
    // exit status.
    pid_t child = zuka::testing::fork_child([] {
        ZukaTask t = rt_task_init_schmod(nam2num("TFIFO"), 3, 0, 0, SCHED_FIFO, 0xFF);
        return t != 0 && rt_task_delete(t) == 0 ? 0 : 1;
    });
    EXPECT_EQ(zuka::testing::join_child(child), 0);
}

TEST_F(TaskTest, AResumeBeforeTheSuspendIsKept) {
    EXPECT_EQ(rt_task_resume(self), 0);
    EXPECT_EQ(rt_task_resume(self), 0);  // kept once, not twice
    EXPECT_EQ(rt_task_suspend(self), 0);  // returns at once
    // The suspend above used up the one kept resume, so this one waits out its full 20 ms.
    EXPECT_EQ(rt_task_suspend_timed(self, 20'000'000), ZUKA_ETIMEDOUT);
}

TEST_F(TaskTest, ResumeWakesASuspendedTask) {
    std::atomic<bool> resumed{false};
    std::thread waker([&] {
        // Resume over and over until it lands: whichever comes first, nothing is lost.
        while (!resumed.load()) {
            rt_task_resume(self);
            usleep(1000);
        }
    });
    EXPECT_EQ(rt_task_suspend(self), 0);
    // Set only after the suspend has returned, so the waker cannot give up while the task still
    // sleeps.
    resumed = true;
    waker.join();
}

TEST_F(TaskTest, PeriodicWaitReleasesOncePerPeriod) {
    const RTIME period = 2'000'000;
    const RTIME start = rt_get_time() + period;
    ASSERT_EQ(rt_task_make_periodic(self, start, period), 0);
    for (int i = 0; i < 10; ++i) {
        // On time, or late on a loaded machine (an overrun), but never released early.
        const int r = rt_task_wait_period();
        EXPECT_TRUE(r == 0 || r == ZUKA_ETIMEDOUT) << r;
        // Release i is due at start + i * period: i = 0 at start itself, i = 9 at start + 18 ms.
        EXPECT_GE(rt_get_time(), start + i * period);
    }
}

TEST(Timer, TheFirstStartsItAndTheOthersKeepIt) {
    rt_set_oneshot_mode();
    EXPECT_EQ(start_rt_timer(0), 0);
    rt_set_periodic_mode();  // ignored while the timer runs
    EXPECT_EQ(start_rt_timer(0), 0);
    // The mode can change only once the timer has stopped, so each half of the test ends with a
    // stop.
    stop_rt_timer();
    rt_set_periodic_mode();
    // A periodic start returns the tick in force, where the one-shot start returned 0.
    EXPECT_EQ(start_rt_timer(1000000), 1000000);
    EXPECT_EQ(start_rt_timer(5), 1000000);  // joins the running tick
    stop_rt_timer();
    rt_set_oneshot_mode();
    // In one-shot mode a count is a nanosecond, so both conversions return their argument.
    EXPECT_EQ(nano2count(123456789), 123456789);
    EXPECT_EQ(count2nano(42), 42);
}

}  // namespace
