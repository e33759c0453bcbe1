// Time and the hard timer. One count is one nanosecond of CLOCK_MONOTONIC. The timer is one per
// domain: the first program starts it, the others find it running and keep its mode. Its state
// is a few atomic words, so no program waits on another to read or start it.
#include <unistd.h>

#include "kernel/internal.h"
#include "kernel/services.h"

namespace zuka::kernel {
namespace {

constexpr uint32_t kStopped = 0;
constexpr uint32_t kStarting = 1;
constexpr uint32_t kRunning = 2;

int64_t set_mode(TimerMode mode) {
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    if (a->timer.running.load(std::memory_order_acquire) != kStopped)
        return ZUKA_EINVAL;  // the mode of a running timer stays
    a->timer.mode.store(static_cast<uint32_t>(mode), std::memory_order_release);
    return 0;
}

}  // namespace

int64_t svc_get_time(const long*) {
    return now_ns();
}

int64_t svc_nano2count(const long* b) {
    return arg_i64(b, 0);
}

int64_t svc_set_periodic_mode(const long*) {
    return set_mode(TimerMode::Periodic);
}

int64_t svc_set_oneshot_mode(const long*) {
    return set_mode(TimerMode::Oneshot);
}

int64_t svc_start_timer(const long* b) {
    const int64_t period = static_cast<int64_t>(arg_u32(b, 0));
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    TimerState& t = a->timer;
    const bool periodic =
        t.mode.load(std::memory_order_acquire) == static_cast<uint32_t>(TimerMode::Periodic);
    uint32_t expected = kStopped;
    if (t.running.compare_exchange_strong(expected, kStarting, std::memory_order_acq_rel)) {
        t.started_at.store(now_ns(), std::memory_order_relaxed);
        t.tick.store(periodic ? (period > 0 ? period : 1) : 0, std::memory_order_relaxed);
        t.running.store(kRunning, std::memory_order_release);
    } else {
        // Started by another program at this instant: its tick is the one that holds.
        for (int i = 0; i < 1000 && t.running.load(std::memory_order_acquire) == kStarting; ++i)
            usleep(10);
    }
    return periodic ? t.tick.load(std::memory_order_acquire) : period;
}

int64_t svc_stop_timer(const long*) {
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    a->timer.tick.store(0, std::memory_order_relaxed);
    a->timer.running.store(kStopped, std::memory_order_release);
    return 0;
}

}  // namespace zuka::kernel
