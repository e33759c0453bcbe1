// Time and the hard timer. One count is one nanosecond of CLOCK_MONOTONIC. The timer is one per
// domain: the first program starts it, the others find it running and keep its mode.
#include "kernel/internal.h"
#include "kernel/services.h"

namespace zuka::kernel {

int64_t svc_get_time(const long*) {
    return now_ns();
}

int64_t svc_nano2count(const long* b) {
    return arg_i64(b, 0);
}

int64_t svc_set_periodic_mode(const long*) {
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    Locked lock(a);
    if (a->timer.running) return ZUKA_EINVAL;  // the mode of a running timer stays
    a->timer.mode = TimerMode::Periodic;
    return 0;
}

int64_t svc_set_oneshot_mode(const long*) {
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    Locked lock(a);
    if (a->timer.running) return ZUKA_EINVAL;
    a->timer.mode = TimerMode::Oneshot;
    return 0;
}

int64_t svc_start_timer(const long* b) {
    const int64_t period = static_cast<int64_t>(arg_u32(b, 0));
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    Locked lock(a);
    TimerState& t = a->timer;
    if (!t.running) {
        t.running = 1;
        t.started_at = now_ns();
        t.tick = t.mode == TimerMode::Periodic ? (period > 0 ? period : 1) : 0;
    }
    return t.mode == TimerMode::Periodic ? t.tick : period;
}

int64_t svc_stop_timer(const long*) {
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    Locked lock(a);
    a->timer.running = 0;
    a->timer.tick = 0;
    return 0;
}

}  // namespace zuka::kernel
