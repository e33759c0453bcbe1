// Measures the free room of a domain's message heap from outside, through the public calls only:
// it takes the largest mailbox that still fits again and again until nothing of some size fits,
// adds their capacities, and deletes them all. The figure is the room a program could use, so
// two probes of an idle domain compare heap in use without reading the kernel's own records.
// Prints "heap-free BYTES MAILBOXES". Run it only while no program allocates.
#include <stdio.h>

#include <vector>

#include "zuka/zuka.h"

namespace {

constexpr int kLargest = 8 << 20;  // the largest mailbox of a domain
constexpr int kSmallest = 64;      // below this the probe stops

uint32_t probe_name(int i) {
    char name[8];
    snprintf(name, sizeof name, "HPRB%d", i);
    return nam2num(name);
}

}  // namespace

int main() {
    std::vector<ZukaMbx> taken;
    long long total = 0;
    for (int i = 0; i < 100; ++i) {
        // The largest size that fits now, by halving the step.
        int lo = 0, hi = kLargest;
        ZukaMbx best = 0;
        while (lo < hi) {
            int mid = lo + (hi - lo + 1) / 2;
            ZukaMbx m = rt_named_mbx_create(probe_name(i), mid, ZUKA_MBX_FIFO);
            if (m != 0) {
                if (best != 0) rt_named_mbx_delete(best);
                best = m;
                lo = mid;
            } else {
                hi = mid - 1;
            }
        }
        if (best == 0 || lo < kSmallest) {
            if (best != 0) rt_named_mbx_delete(best);
            break;
        }
        taken.push_back(best);
        total += lo;
    }
    for (ZukaMbx m : taken)
        rt_named_mbx_delete(m);
    printf("heap-free %lld %zu\n", total, taken.size());
    return 0;
}
