// One model step of rotor_drift (nine output calls and three update calls, with the kernel's
// mailbox operations) against the kernel calls of that step alone, on the same mailboxes in the
// same state. Rounds alternate; the median of the per-round ratios is the figure.
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "bench_util.h"
#include "runtime/model_table.h"
#include "zuka/zuka.h"

using bench::median;
using bench::now;

int main() {
    rt_model.init_blk();
    ZukaMbx scope = rt_get_adr(nam2num("RTS0"));
    ZukaMbx plant = rt_get_adr(nam2num("PLANT"));
    ZukaMbx fdbk = rt_get_adr(nam2num("FDBK"));
    if (scope == 0 || plant == 0 || fdbk == 0) {
        fprintf(stderr, "step_bench: the model's mailboxes were not set up\n");
        return 1;
    }
    // A scope mailbox that nobody drains is full: every step's send is refused on both sides.
    const float sample[3] = {0, 0, 0};
    while (rt_mbx_send_if(scope, sample, sizeof sample) == 0) {
    }
    const long steps = 200000;
    std::vector<double> step_ns, kernel_ns, ratios;
    double in[2], out = 0;
    for (int round = 0; round < 15; ++round) {
        int64_t t0 = now();
        for (long i = 0; i < steps; ++i) {
            rt_mbx_receive_if(plant, in, sizeof in);
            rt_mbx_send_if(scope, sample, sizeof sample);
            rt_mbx_ovrwr_send(fdbk, &out, sizeof out);
        }
        int64_t t1 = now();
        for (long i = 0; i < steps; ++i) {
            TIME = static_cast<double>(i) * 0.1;
            rt_model.exec();
        }
        int64_t t2 = now();
        kernel_ns.push_back(static_cast<double>(t1 - t0) / steps);
        step_ns.push_back(static_cast<double>(t2 - t1) / steps);
        ratios.push_back(step_ns.back() / kernel_ns.back());
    }
    rt_model.end();
    printf(
        "model-step       kernel calls %8.1f ns  step %8.1f ns  ratio median %.2f (min %.2f, "
        "max %.2f, 15 rounds)\n",
        median(kernel_ns), median(step_ns), median(ratios),
        *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()));
    printf("ratio model-step %.2f goal 3.0\n", median(ratios));
    return 0;
}
