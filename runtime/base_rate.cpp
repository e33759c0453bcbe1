// The base-rate task: sets the model up, locks memory, turns hard real time, reports ready and,
// once released, runs one model step per base period with the model time measured from the clock.
#include <alloca.h>
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#endif

#include "runtime/model_table.h"
#include "runtime/rt_main.h"
#include "runtime/rtmain.h"
#include "runtime/shared.h"

namespace {

// Without an external timing source the wait returns at once; the task then keeps the model's
// own base period on the monotonic clock instead of running steps back to back at top priority.
void pace_without_timing_source(int64_t* next_release) {
    const int64_t period = static_cast<int64_t>(rt_model.tsamp() * 1e9);
    *next_release += period > 0 ? period : 1;
    timespec ts{static_cast<time_t>(*next_release / 1000000000LL),
                static_cast<long>(*next_release % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

}  // namespace

// The thread's stack was made large enough for the extension (rt_Main).
extern "C" void grow_and_lock_stack(int inc) {
    if (inc > 0) {
        // Touch every page of the extension so that the lock below holds it in memory; the
        // barrier keeps the compiler from dropping stores to space that is never read.
        char* space = static_cast<char*>(alloca((static_cast<size_t>(inc) + 15) & ~size_t{15}));
        memset(space, 0, static_cast<size_t>(inc));
        asm volatile("" : : "r"(space) : "memory");
    }
    (void)mlockall(MCL_CURRENT | MCL_FUTURE);
}

extern "C" void* rt_BaseRate(void* arg) {
    const int priority = *static_cast<int*>(arg);
    const ZukaTask self = rt_create_named_task("BRT", priority, SCHED_FIFO, CpuMap);
    if (self == 0) {
        fprintf(stderr, "Cannot init rt_BaseRateTask.\n");
        return reinterpret_cast<void*>(1);
    }
    rt_shared::publish(rt_BaseRateTask, self);
    if (!rt_report_started(&rt_BaseRateStarted)) {
        // Too late: the main task has ended the start-up without this task.
        rt_task_delete(self);
        return reinterpret_cast<void*>(1);
    }
#if defined(__x86_64__) || defined(__i386__)
    (void)iopl(3);
#endif
    rt_task_use_fpu(self, 1);
    if (rt_model.init_blk() != 0) {
        // The blocks are only partly set up: the run stops in order before its first step.
        fprintf(stderr, "Cannot set up the model %s.\n", rt_model.name);
        exit_on_error();
    }
    grow_and_lock_stack(stackinc);
    if (UseHRT) rt_make_hard_real_time();
    // The ready. When the main task no longer takes it (a stop came while the set-up ran past
    // its deadline), the send fails once that task is gone and nobody would resume this one: it
    // goes on to its end.
    if (rt_send(rt_MainTask, 0) > 0) rt_task_suspend(self);

    const RTIME start = rt_get_cpu_time_ns();
    if (InternTimer) {
        rt_task_make_periodic(self, rt_get_time() + rt_BaseRateTick, rt_BaseRateTick);
    } else {
        rt_task_make_periodic(self, rt_get_time(), 0);
    }
    int64_t next_release = rt_get_time();
    while (!rt_shared::load(endBaseRate)) {
        WaitTimingEvent(TimingEventArg);
        if (!InternTimer && WaitTimingEvent == DummyWait) pace_without_timing_source(&next_release);
        if (rt_shared::load(endBaseRate)) break;
        rt_shared::store(TIME, static_cast<double>(rt_get_cpu_time_ns() - start) * 1e-9);
        rt_model.exec();
    }
    if (UseHRT) rt_make_soft_real_time();
    rt_model.end();
    rt_make_soft_real_time();
    rt_task_delete(self);
    return nullptr;
}
