// Blocking and waking. Every blocked task sleeps on the futex word of its own slot; the waker
// writes the result first and bumps the word after, so a wake that comes before the sleep is
// never lost: the futex call sees the word changed and returns at once.
//
// The word counts wakes in steps of 2; its low bit says that the waiter is about to sleep or
// sleeps. The waiter sets it only while the count is still the one it waits on, so a waker that
// finds it clear after its bump knows the waiter will see the bump without sleeping, and spares
// the system call. Between two busy tasks, most wakes find their partner still running.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kernel/internal.h"

namespace zuka::kernel {
namespace {

// A blocked task looks at its partner this often, so a partner whose program died is noticed
// well within 100 ms even when no other program touches the registry.
constexpr int64_t kLivenessSliceNs = 30'000'000;

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeout_ns) {
    timespec ts{static_cast<time_t>(timeout_ns / 1000000000LL),
                static_cast<long>(timeout_ns % 1000000000LL)};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &ts, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

constexpr uint32_t kSleeper = 1;
constexpr uint32_t kWakeStep = 2;

inline bool woken_since(const ObjSlot* self, uint32_t seq) {
    return ((self->task.wake.load(std::memory_order_acquire) ^ seq) & ~kSleeper) != 0;
}

}  // namespace

void mark_woken(ObjSlot* t, int64_t result) {
    t->task.result = result;
    t->task.state = TaskState::Ready;
    t->task.partner = 0;
    t->task.wake.fetch_add(kWakeStep, std::memory_order_seq_cst);
}

void wake_now(ObjSlot* t) {
    // Read after the bump: a waiter that set the bit before it sees the bump and must be woken.
    if (t->task.wake.load(std::memory_order_seq_cst) & kSleeper) futex_wake(&t->task.wake);
}

int64_t wait_woken(Arena* a, ObjSlot* self, uint32_t seq, int64_t deadline, Withdraw withdraw,
                   bool watch_partner) {
    std::atomic<uint32_t>& word = self->task.wake;
    const auto woken = [&] {
        if (!woken_since(self, seq)) return false;
        // Every wake that ends a wait puts the task back to Ready before it counts. A count that
        // moved while the task still waits is a kick meant for an idle task, which came late:
        // this wait goes on from the new count.
        if (self->task.state.load(std::memory_order_acquire) != TaskState::Ready) {
            seq = word.load(std::memory_order_acquire) & ~kSleeper;
            return false;
        }
        word.fetch_and(~kSleeper, std::memory_order_relaxed);  // nobody sleeps on it any more
        return true;
    };
    for (;;) {
        if (woken()) return self->task.result;
        int64_t now = now_ns();
        if (now >= deadline) {
            // The wait is withdrawn under the lock that guards it, unless a waker came first.
            ObjSlot* on = lookup_any(a, self->task.blocked_on);
            if (on == nullptr) on = self;
            ObjLock lock(a, on);
            if (woken()) return self->task.result;
            if (lock.error() != 0) {
                // The lock's holder is stopped: try again a little later, the deadline is past.
                lock.unlock();
                deadline = now_ns() + kLivenessSliceNs;
                continue;
            }
            withdraw(a, self);
            word.fetch_and(~kSleeper, std::memory_order_relaxed);
            self->task.state = TaskState::Ready;
            self->task.partner = 0;
            return ZUKA_ETIMEDOUT;
        }
        int64_t slice = deadline - now;
        if (slice > kLivenessSliceNs) slice = kLivenessSliceNs;
        // The bit goes on only while no wake has come; else the wake is already there.
        uint32_t w = (seq & ~kSleeper);
        if (!word.compare_exchange_strong(w, w | kSleeper, std::memory_order_seq_cst) &&
            ((w ^ seq) & ~kSleeper) != 0)
            continue;
        futex_wait(&word, (seq & ~kSleeper) | kSleeper, slice);
        if (woken()) return self->task.result;
        // Nobody answered for a while: if the partner's program died, reaping it wakes us.
        if (watch_partner) reap_dead(a);
    }
}

void wait_idle(ObjSlot* self, uint32_t seq, int64_t deadline) {
    std::atomic<uint32_t>& word = self->task.wake;
    seq &= ~kSleeper;
    while (!woken_since(self, seq) &&
           self->task.state.load(std::memory_order_acquire) == TaskState::Idle) {
        const int64_t now = now_ns();
        if (now >= deadline) break;
        int64_t slice = deadline - now;
        if (slice > kLivenessSliceNs) slice = kLivenessSliceNs;
        uint32_t w = seq;
        if (!word.compare_exchange_strong(w, w | kSleeper, std::memory_order_seq_cst) &&
            ((w ^ seq) & ~kSleeper) != 0)
            break;
        futex_wait(&word, seq | kSleeper, slice);
    }
    word.fetch_and(~kSleeper, std::memory_order_relaxed);
}

void kick(ObjSlot* t) {
    t->task.wake.fetch_add(kWakeStep, std::memory_order_seq_cst);
    wake_now(t);
}

}  // namespace zuka::kernel
