// Tasks: a task is the thread that created it. Suspension keeps a resume that comes first, and
// the periodic wait sleeps to an absolute release time without taking any lock.
#include <errno.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kernel/internal.h"
#include "kernel/remote.h"
#include "kernel/services.h"

namespace zuka::kernel {
namespace {

void apply_cpu_mask(uint32_t mask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    long cpus = sysconf(_SC_NPROCESSORS_CONF);
    int usable = 0;
    for (int cpu = 0; cpu < 32 && cpu < cpus; ++cpu) {
        if (mask & (1u << cpu)) {
            CPU_SET(cpu, &set);
            ++usable;
        }
    }
    // A mask that names no CPU of this machine leaves the thread where Linux put it.
    if (usable > 0) sched_setaffinity(0, sizeof set, &set);
}

void withdraw_suspend(Arena*, ObjSlot* self) {
    self->task.suspend_depth.fetch_sub(1, std::memory_order_relaxed);
}

// Blocks the calling task while it is suspended. Called with its own lock held; returns with it
// released.
int64_t block_suspended(Arena* a, ObjSlot* self, int64_t deadline, ObjLock& held) {
    self->task.state = TaskState::Suspended;
    self->task.blocked_on = handle_of(a, self);
    uint32_t seq = self->task.wake.load(std::memory_order_relaxed);
    held.unlock();
    int64_t r = wait_woken(a, self, seq, deadline, withdraw_suspend);
    self->task.blocked_on = 0;
    return r;
}

template <class Op>
int64_t with_task(uint32_t h, Op op) {
    return with_locked(h, Kind::Task, op);
}

int64_t suspend(uint32_t task, int64_t deadline) {
    return with_task(task, [deadline](Arena* a, ObjSlot* t, ObjLock& lock) -> int64_t {
        const int32_t depth = t->task.suspend_depth.fetch_add(1, std::memory_order_relaxed) + 1;
        // Another task stops at its next periodic wait; a kept resume cancels this suspend.
        if (t != current_task(a) || depth <= 0) return 0;
        return block_suspended(a, t, deadline, lock);
    });
}

}  // namespace

int64_t svc_get_adr(const long* b) {
    Arena* a = arena();
    if (a == nullptr) return 0;
    reap_dead(a);
    ObjSlot* s = find_by_name(a, arg_u32(b, 0));
    return s != nullptr ? handle_of(a, s) : 0;
}

int64_t svc_task_init(const long* b) {
    const uint32_t name = arg_u32(b, 0);
    const int32_t priority = arg_i32(b, 1);
    const uint32_t cpus = arg_u32(b, 4);
    Arena* a = arena();
    if (a == nullptr || (name != 0 && !valid_name(name)) || priority < 0) return 0;
    reap_dead(a);
    if (current_task(a) != nullptr) return 0;  // a thread is one task
    if (name != 0 && find_by_name(a, name) != nullptr) return 0;
    ObjSlot* t = begin_object(a, Kind::Task, name);
    if (t == nullptr) return 0;
    t->task.priority = priority;
    t->task.cpus = cpus;
    t->task.tid = static_cast<int32_t>(syscall(SYS_gettid));
    t->task.state = TaskState::Ready;
    t->task.queue_head = kNone;
    t->task.queue_next = kNone;
    ObjSlot* winner = nullptr;
    if (publish_object(a, t, &winner) != Publish::Won) return 0;  // the name went to another
    apply_cpu_mask(cpus);
    uint32_t h = handle_of(a, t);
    bind_current_task(h);
    return h;
}

int64_t svc_task_delete(const long* b) {
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    reap_dead(a);
    const uint32_t h = arg_u32(b, 0);
    ObjSlot* t = lookup(a, h, Kind::Task);
    if (t == nullptr) return ZUKA_EBADH;
    // Only the program that created a task deletes it; what dead programs left goes by itself.
    if (owner_of(t) != my_proc()) return ZUKA_EBADH;
    if (h == current_task_handle()) bind_current_task(0);
    destroy_task(a, t, ZUKA_EDEAD);
    return 0;
}

int64_t svc_make_soft(const long*) {
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    ObjSlot* t = current_task(a);
    if (t == nullptr) return ZUKA_ENOTASK;
    t->task.hard.store(0, std::memory_order_relaxed);
    return 0;
}

int64_t svc_make_hard(const long*) {
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    ObjSlot* t = current_task(a);
    if (t == nullptr) return ZUKA_ENOTASK;
    t->task.hard.store(1, std::memory_order_relaxed);
    return 0;
}

int64_t svc_allow_nonroot_hrt(const long*) {
    return 0;
}

int64_t svc_agent(const long*) {
    Arena* a = arena();
    if (a == nullptr) return 0;
    ObjSlot* t = current_task(a);
    return t != nullptr ? handle_of(a, t) : 0;
}

int64_t svc_task_use_fpu(const long* b) {
    const int32_t use = arg_i32(b, 1);
    return with_task(arg_u32(b, 0), [use](Arena*, ObjSlot* t, ObjLock&) -> int64_t {
        t->task.fpu = use != 0;
        return 0;
    });
}

int64_t svc_task_suspend(const long* b) {
    return suspend(arg_u32(b, 0), kForever);
}

int64_t svc_task_suspend_timed(const long* b) {
    return suspend(arg_u32(b, 0), deadline_after(arg_i64(b, 1)));
}

int64_t svc_task_resume(const long* b) {
    ObjSlot* woken = nullptr;
    int64_t r = with_task(arg_u32(b, 0), [&woken](Arena*, ObjSlot* t, ObjLock&) -> int64_t {
        // One resume that finds the task running is kept for its next suspend.
        int32_t depth = t->task.suspend_depth.load(std::memory_order_relaxed);
        if (depth > -1) t->task.suspend_depth.store(--depth, std::memory_order_relaxed);
        if (t->task.state != TaskState::Suspended || depth > 0) return 0;
        mark_woken(t, 0);
        woken = t;
        return 0;
    });
    if (woken != nullptr) wake_now(woken);
    return r;
}

int64_t svc_task_wake_count(const long*) {
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    ObjSlot* self = current_task(a);
    if (self == nullptr) return ZUKA_ENOTASK;
    return self->task.wake.load(std::memory_order_acquire) & ~1u;
}

int64_t svc_task_idle(const long* b) {
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    ObjSlot* self = current_task(a);
    if (self == nullptr) return ZUKA_ENOTASK;
    const int64_t deadline = deadline_after(arg_i64(b, 1));
    // Waiting on itself, so that its deletion from another thread ends the wait; set before the
    // state, since a starter sets it to its receiver after.
    const uint32_t self_h = handle_of(a, self);
    TaskState was = self->task.state.load();
    if (was != TaskState::Idle) {
        if (was != TaskState::Ready) return ZUKA_EBUSY;
        self->task.blocked_on = self_h;
        if (!self->task.state.compare_exchange_strong(was, TaskState::Idle)) return ZUKA_EBUSY;
    }
    wait_idle(self, arg_u32(b, 0), deadline);
    TaskState idle = TaskState::Idle;
    if (self->task.state.compare_exchange_strong(idle, TaskState::Ready)) {
        self->task.blocked_on = 0;
        return 0;
    }
    return 1;  // an rpc was started for it, or it was deleted: rt_rpc_finish tells which
}

int64_t svc_task_kick(const long* b) {
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    ObjSlot* t = lookup(a, arg_u32(b, 0), Kind::Task);
    if (t == nullptr || owner_of(t) != my_proc()) return ZUKA_EBADH;
    // Never a task in a wait of its own: only an idle wait, or the next one, may see the count.
    const TaskState s = t->task.state.load();
    if (s == TaskState::Idle || s == TaskState::Ready) kick(t);
    return 0;
}

int64_t svc_task_make_periodic(const long* b) {
    const int64_t start = arg_i64(b, 1);
    int64_t period = arg_i64(b, 3);
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    if (period < 0 || start < 0) return ZUKA_EINVAL;
    const TimerState& timer = a->timer;
    const int64_t tick = timer.tick.load(std::memory_order_acquire);
    if (timer.running.load(std::memory_order_acquire) != 0 &&
        timer.mode.load(std::memory_order_acquire) == static_cast<uint32_t>(TimerMode::Periodic) &&
        tick > 0 && period > 0) {
        // A periodic timer releases on its ticks only.
        period = ((period + tick - 1) / tick) * tick;
    }
    return with_task(arg_u32(b, 0), [start, period](Arena*, ObjSlot* t, ObjLock&) -> int64_t {
        t->task.next_release = start;
        t->task.period = period;
        // A new schedule starts a fresh timing record, cleared by the task's own thread at its
        // next wait. Release: pairs with the acquire load in record_wait.
        t->task.timing.reset_asked.fetch_add(1, std::memory_order_release);
        return 0;
    });
}

namespace {

// Sleeps until the absolute time `until` on the monotonic clock.
void sleep_until(int64_t until) {
    timespec ts{static_cast<time_t>(until / 1000000000LL), static_cast<long>(until % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void clear_record(TimingRecord& r) {
    for (auto* f :
         {&r.steps, &r.exec_count, &r.overruns, &r.skipped, &r.worst_step, &r.overrun_step})
        f->store(0, std::memory_order_relaxed);
    for (auto* f : {&r.late_last, &r.late_min, &r.late_max, &r.late_sum, &r.exec_last, &r.exec_max,
                    &r.exec_sum, &r.worst_at, &r.overrun_at})
        f->store(0, std::memory_order_relaxed);
    for (auto& c : r.late_hist)
        c.store(0, std::memory_order_relaxed);
    r.last_wake = 0;
}

// Records one periodic wait in the task's timing record, from the two clock readings the wait
// took: `entry` when it was called (the end of the step), `wake` when it returned (the release as
// it happened). Only the task's own thread runs this: it reads its own fields back relaxed.
void record_wait(TimingRecord& r, int64_t release, int64_t period, int64_t entry, int64_t wake) {
    const uint32_t seq = r.seq.load(std::memory_order_relaxed);
    r.seq.store(seq + 1, std::memory_order_relaxed);
    // Release fence: the odd count is visible before any field changes; pairs with the readers'
    // acquire fence after their copy (read_timing).
    std::atomic_thread_fence(std::memory_order_release);
    // Acquire: pairs with the tool's or make_periodic's release increment.
    const uint32_t asked = r.reset_asked.load(std::memory_order_acquire);
    if (asked != r.reset_seen) {
        r.reset_seen = asked;
        clear_record(r);
    }
    r.period.store(period, std::memory_order_relaxed);
    const int64_t late = wake > release ? wake - release : 0;
    const uint64_t step = r.steps.load(std::memory_order_relaxed) + 1;
    r.steps.store(step, std::memory_order_relaxed);
    r.late_last.store(late, std::memory_order_relaxed);
    r.late_sum.store(r.late_sum.load(std::memory_order_relaxed) + late, std::memory_order_relaxed);
    if (step == 1 || late < r.late_min.load(std::memory_order_relaxed))
        r.late_min.store(late, std::memory_order_relaxed);
    if (step == 1 || late > r.late_max.load(std::memory_order_relaxed)) {
        r.late_max.store(late, std::memory_order_relaxed);
        r.worst_step.store(step, std::memory_order_relaxed);
        r.worst_at.store(release, std::memory_order_relaxed);
    }
    std::atomic<uint64_t>& bin = r.late_hist[late_bin(late)];
    bin.store(bin.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (r.last_wake != 0) {
        const int64_t exec = entry - r.last_wake;
        r.exec_count.store(r.exec_count.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
        r.exec_last.store(exec, std::memory_order_relaxed);
        r.exec_sum.store(r.exec_sum.load(std::memory_order_relaxed) + exec,
                         std::memory_order_relaxed);
        if (exec > r.exec_max.load(std::memory_order_relaxed))
            r.exec_max.store(exec, std::memory_order_relaxed);
    }
    r.last_wake = wake;
    if (entry >= release) {
        r.overruns.store(r.overruns.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        // Most overruns pass their release by less than a period: no division for those.
        if (period > 0 && entry - release >= period) {
            r.skipped.store(r.skipped.load(std::memory_order_relaxed) +
                                static_cast<uint64_t>((entry - release) / period),
                            std::memory_order_relaxed);
        }
        r.overrun_step.store(step, std::memory_order_relaxed);
        r.overrun_at.store(release, std::memory_order_relaxed);
    }
    // Release: the fields are visible before the even count; pairs with the readers' acquire
    // load of `seq` at the start of their copy.
    r.seq.store(seq + 2, std::memory_order_release);
}

}  // namespace

// Benchmarks compare the wait with and without its record in one process; nothing else turns it
// off. Relaxed: a process-local switch, ordered with nothing.
std::atomic<bool> g_timing_record{true};

int64_t svc_task_wait_period(const long*) {
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    ObjSlot* t = current_task(a);
    if (t == nullptr) return ZUKA_ENOTASK;
    // Only this task's own thread moves its release time, so the hot path needs no lock.
    const int64_t release = t->task.next_release;
    if (release == 0) return ZUKA_EINVAL;
    const int64_t period = t->task.period;
    t->task.next_release = release + period;
    remote_before_sleep();
    int64_t result = 0;
    const int64_t entry = now_ns();
    int64_t wake = entry;
    if (entry < release) {
        // Relaxed: a setting, ordered with nothing else.
        const int64_t margin = a->release_margin.load(std::memory_order_relaxed);
        if (margin > 0) {
            // Sleep to the margin before the release, then watch the clock: the release is as
            // punctual as the clock, at the cost of up to `margin` of CPU time every period.
            if (release - entry > margin) sleep_until(release - margin);
            while ((wake = now_ns()) < release)
                cpu_relax();
        } else {
            sleep_until(release);
            wake = now_ns();
        }
    } else {
        result = ZUKA_ETIMEDOUT;  // the release was already past: an overrun
    }
    // A schedule of period 0 (released by another timing source) has no release to be late for.
    if (period > 0 && g_timing_record.load(std::memory_order_relaxed))
        record_wait(t->task.timing, release, period, entry, wake);
    if (t->task.suspend_depth.load(std::memory_order_relaxed) > 0) {
        const uint32_t h = handle_of(a, t);
        return with_task(h, [](Arena* a, ObjSlot* t, ObjLock& lock) -> int64_t {
            if (t->task.suspend_depth.load(std::memory_order_relaxed) <= 0) return 0;
            return block_suspended(a, t, kForever, lock);
        });
    }
    return result;
}

}  // namespace zuka::kernel
