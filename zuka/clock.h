// The monotonic clock in nanoseconds, and the pause of a bounded spin: what the kernel and the
// node services both time and spin with.
#pragma once

#include <stdint.h>
#include <time.h>

namespace zuka {

inline int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Tells the processor that this thread spins, so a sibling thread of its core runs meanwhile.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace zuka
