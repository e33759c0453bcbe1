// A periodic task's timing as the tools see it: a consistent copy of the task's record, and the
// log-scale lateness histogram's bins.
#pragma once

#include <stdint.h>

namespace zuka::kernel {

constexpr int kTimingBins = 8 + (33 - 8) * 8;  // the arena's kLateBins

// The bin of a lateness in ns: 8 linear bins of 32 ns below 256 ns, then 8 a power of two.
constexpr int late_bin(int64_t ns) {
    if (ns < 256) return ns < 0 ? 0 : static_cast<int>(ns >> 5);
    const int e = 63 - __builtin_clzll(static_cast<unsigned long long>(ns));
    const int bin = 8 + (e - 8) * 8 + static_cast<int>((ns >> (e - 3)) & 7);
    return bin < kTimingBins ? bin : kTimingBins - 1;
}
// The lowest lateness a bin holds, and the lowest of the next one.
constexpr int64_t bin_low(int bin) {
    if (bin < 8) return int64_t{bin} * 32;
    const int e = 8 + (bin - 8) / 8;
    return (int64_t{8} + (bin - 8) % 8) << (e - 3);
}
constexpr int64_t bin_high(int bin) {
    return bin_low(bin + 1);
}
static_assert(late_bin(0) == 0 && late_bin(255) == 7 && late_bin(256) == 8 && late_bin(287) == 8 &&
              late_bin(288) == 9 && late_bin(bin_low(100)) == 100 &&
              late_bin(bin_high(100) - 1) == 100);

struct TimingSnapshot {
    int64_t period;
    uint64_t steps;
    int64_t late_last, late_min, late_max, late_sum;
    uint64_t exec_count;
    int64_t exec_last, exec_max, exec_sum;
    uint64_t overruns, skipped;
    uint64_t worst_step;
    int64_t worst_at;
    uint64_t overrun_step;
    int64_t overrun_at;
    uint64_t hist[kTimingBins];

    int64_t late_mean() const { return steps > 0 ? late_sum / static_cast<int64_t>(steps) : 0; }
    int64_t exec_mean() const {
        return exec_count > 0 ? exec_sum / static_cast<int64_t>(exec_count) : 0;
    }
    // The lateness below which the fraction p of the releases came: the upper end of the bin
    // that holds it, bounded by the largest lateness seen. 0 without releases.
    int64_t late_percentile(double p) const {
        uint64_t total = 0;
        for (uint64_t c : hist)
            total += c;
        if (total == 0) return 0;
        const double rank = p * static_cast<double>(total);
        uint64_t seen = 0;
        for (int b = 0; b < kTimingBins; ++b) {
            seen += hist[b];
            if (static_cast<double>(seen) >= rank && seen > 0) {
                const int64_t high = bin_high(b);
                return late_max > 0 && high > late_max ? late_max : high;
            }
        }
        return late_max;
    }
};

}  // namespace zuka::kernel
