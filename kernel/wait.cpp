// Blocking and waking. Every blocked task sleeps on the futex word of its own slot; the waker
// writes the result first and bumps the word after, so a wake that comes before the sleep is
// never lost: the futex call sees the word changed and returns at once.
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

}  // namespace

void mark_woken(ObjSlot* t, int64_t result) {
    t->task.result = result;
    t->task.state = TaskState::Ready;
    t->task.partner = 0;
    t->task.wake.fetch_add(1, std::memory_order_release);
}

void wake_now(ObjSlot* t) {
    futex_wake(&t->task.wake);
}

int64_t wait_woken(Arena* a, ObjSlot* self, uint32_t seq, int64_t deadline, Withdraw withdraw,
                   bool watch_partner) {
    for (;;) {
        if (self->task.wake.load(std::memory_order_acquire) != seq) return self->task.result;
        int64_t now = now_ns();
        if (now >= deadline) {
            // The wait is withdrawn under the lock that guards it, unless a waker came first.
            ObjSlot* on = lookup_any(a, self->task.blocked_on);
            if (on == nullptr) on = self;
            ObjLock lock(a, on);
            if (self->task.wake.load(std::memory_order_acquire) != seq) return self->task.result;
            if (lock.error() != 0) {
                // The lock's holder is stopped: try again a little later, the deadline is past.
                lock.unlock();
                deadline = now_ns() + kLivenessSliceNs;
                continue;
            }
            withdraw(a, self);
            self->task.state = TaskState::Ready;
            self->task.partner = 0;
            return ZUKA_ETIMEDOUT;
        }
        int64_t slice = deadline - now;
        if (slice > kLivenessSliceNs) slice = kLivenessSliceNs;
        futex_wait(&self->task.wake, seq, slice);
        if (self->task.wake.load(std::memory_order_acquire) != seq) return self->task.result;
        // Nobody answered for a while: if the partner's program died, reaping it wakes us.
        if (watch_partner) reap_dead(a);
    }
}

}  // namespace zuka::kernel
