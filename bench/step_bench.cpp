// One model step of rotor_drift (nine output calls and three update calls, with the kernel's
// mailbox operations) against two floors, on the same mailboxes in the same state:
//   - the step written by hand: the same arithmetic on the same parameters (read at every step,
//     as the host may change them) and the same kernel calls, without block records, link
//     table or schedule. Checked first to send exactly what the model sends.
//   - the kernel calls of that step alone.
// and against the step of rotor_drift's model code as it was written by hand before it was
// generated (bench/written_model), which the generated step must not cost more than.
// Rounds interleave the four; the median of the per-round ratios is each figure, with the
// lowest and highest round beside it. The program runs the whole measurement on each of the first
// two processors in turn, pinned there (figures NAME@cpuN).
#include <math.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "model/rotor_drift.h"
#include "runtime/model_table.h"
#include "zuka/zuka.h"

// rotor_drift's model code as written by hand before it was generated, under names of its own.
extern "C" {
int written_rotor_drift_init_blk(void);
int written_rotor_drift_rt_exec(BlockRecord* blk, double* z, double* t);
extern BlockRecord written_block_rotor_drift[];
extern double written_z[];
}

using bench::median;
using bench::now;

namespace {

// What a person would write for rotor_drift: two noise sources, the plant's two values from its
// mailbox, four gains, two sums, the scope's sample and the feedback value.
class HandStep {
  public:
    HandStep(ZukaMbx plant, ZukaMbx scope, ZukaMbx fdbk)
        : plant_(plant), scope_(scope), fdbk_(fdbk) {}

    void step(double t) {
        const double noise_plant = noise(RPAR1[2], RPAR1[3], IPAR1[3], noise_plant_);
        double msg[2];
        if (rt_mbx_receive_if(plant_, msg, sizeof msg) == 0) {
            plant_speed_ = msg[0];
            plant_shown_ = msg[1];
        }
        const double noise_output = noise(RPAR1[0], RPAR1[1], IPAR1[1], noise_output_);
        noise_plant_ = noise_plant;
        noise_output_ = noise_output;
        const double plant_noisy = RPAR1[7] * noise_plant;
        const double output_noisy = RPAR1[6] * noise_output;
        const double measured = signed_sum(IPAR1[4], plant_noisy, IPAR1[5], plant_speed_);
        const double speed = RPAR1[5] * measured;
        const double feedback = RPAR1[4] * speed;
        const double shown = signed_sum(IPAR1[6], speed, IPAR1[7], output_noisy);
        const float sample[3] = {static_cast<float>(t), static_cast<float>(plant_shown_),
                                 static_cast<float>(shown)};
        rt_mbx_send_if(scope_, sample, sizeof sample);
        rt_mbx_ovrwr_send(fdbk_, &feedback, sizeof feedback);
    }

  private:
    static double uniform() {
        double u;
        do {
            u = rand() / 2147483647.0;
        } while (u <= 0.0 || u >= 1.0);
        return u;
    }
    // Mode 0 draws through the cosine, mode 1 through the sine; any other mode keeps the value.
    static double noise(double amplitude, double offset, int32_t mode, double kept) {
        if (mode != 0 && mode != 1) return kept;
        const double u1 = uniform(), u2 = uniform();
        const double r = amplitude * sqrt(-2.0 * log(u1));
        const double angle = 6.283185307179586 * u2;
        return offset + r * (mode == 0 ? cos(angle) : sin(angle));
    }
    static double signed_sum(int32_t sign_a, double a, int32_t sign_b, double b) {
        double y = 0.0;
        y = sign_a > 0 ? y + a : y - a;
        y = sign_b > 0 ? y + b : y - b;
        return y;
    }

    ZukaMbx plant_, scope_, fdbk_;
    double plant_speed_ = 0, plant_shown_ = 0;
    double noise_plant_ = 0, noise_output_ = 0;
};

struct Sent {
    float sample[3];
    double feedback;
};

// One step of either kind from the same random state and plant message; what it sent.
template <typename Step>
bool one_step(ZukaMbx plant, ZukaMbx scope, ZukaMbx fdbk, unsigned seed, const double in[2],
              Step&& step, Sent* sent) {
    float drop[3];
    while (rt_mbx_receive_if(scope, drop, sizeof drop) == 0) {
    }
    srand(seed);
    rt_mbx_ovrwr_send(plant, in, 2 * sizeof(double));
    step();
    return rt_mbx_receive_if(scope, sent->sample, sizeof sent->sample) == 0 &&
           rt_mbx_receive_if(fdbk, &sent->feedback, sizeof sent->feedback) == 0;
}

void spread(const char* what, const std::vector<double>& ratios) {
    printf("%s ratio median %.2f (min %.2f, max %.2f, %zu rounds)\n", what, median(ratios),
           *std::min_element(ratios.begin(), ratios.end()),
           *std::max_element(ratios.begin(), ratios.end()), ratios.size());
}

// Rounds of the four on the processor the caller placed this thread on, named by `at`.
template <typename Written>
void measure(const std::string& at, ZukaMbx plant, ZukaMbx scope, ZukaMbx fdbk,
             const float (&sample)[3], HandStep& hand, Written&& written_step) {
    printf("model-step       on processor %s\n", at.c_str() + 4);
    const long steps = 100000;
    std::vector<double> step_ns, hand_ns, kernel_ns, written_ns, vs_hand, vs_kernel, vs_written;
    double in[2], out = 0;
    for (int round = 0; round < 15; ++round) {
        int64_t t0 = now();
        for (long i = 0; i < steps; ++i) {
            rt_mbx_receive_if(plant, in, sizeof in);
            rt_mbx_send_if(scope, sample, sizeof sample);
            rt_mbx_ovrwr_send(fdbk, &out, sizeof out);
        }
        int64_t t1 = now();
        for (long i = 0; i < steps; ++i)
            hand.step(static_cast<double>(i) * 0.1);
        int64_t t2 = now();
        for (long i = 0; i < steps; ++i) {
            TIME = static_cast<double>(i) * 0.1;
            rt_model.exec();
        }
        int64_t t3 = now();
        for (long i = 0; i < steps; ++i)
            written_step(static_cast<double>(i) * 0.1);
        int64_t t4 = now();
        written_ns.push_back(static_cast<double>(t4 - t3) / steps);
        kernel_ns.push_back(static_cast<double>(t1 - t0) / steps);
        hand_ns.push_back(static_cast<double>(t2 - t1) / steps);
        step_ns.push_back(static_cast<double>(t3 - t2) / steps);
        vs_hand.push_back(step_ns.back() / hand_ns.back());
        vs_kernel.push_back(step_ns.back() / kernel_ns.back());
        vs_written.push_back(step_ns.back() / written_ns.back());
    }
    printf("model-step       kernel calls %8.1f ns  hand-written step %8.1f ns  step %8.1f ns\n",
           median(kernel_ns), median(hand_ns), median(step_ns));
    spread("model-step       against the hand-written step:", vs_hand);
    spread("model-step       against its kernel calls alone:", vs_kernel);
    printf("model-step       generated %8.1f ns  as written by hand before %8.1f ns\n",
           median(step_ns), median(written_ns));
    spread("model-step       generated against written by hand:", vs_written);
    bench::ratio_line("model-step-vs-hand" + at, vs_hand, "1.3");
    // Against its kernel calls alone the step is reported, no goal: the hand-written step, its
    // floor, costs about three times its kernel calls itself.
    bench::ratio_line("model-step" + at, vs_kernel, "info");
    bench::ratio_line("model-step-generated-vs-written" + at, vs_written, "1.05");
}

}  // namespace

int main() {
    const std::vector<int> cpus = bench::first_cpus(2);
    rt_model.init_blk();
    ZukaMbx scope = rt_get_adr(nam2num("RTS0"));
    ZukaMbx plant = rt_get_adr(nam2num("PLANT"));
    ZukaMbx fdbk = rt_get_adr(nam2num("FDBK"));
    if (scope == 0 || plant == 0 || fdbk == 0) {
        fprintf(stderr, "step_bench: the model's mailboxes were not set up\n");
        return 1;
    }
    HandStep hand(plant, scope, fdbk);
    // A floor must do the model's work: a few steps of each from the same state send the same.
    auto sends_alike = [&](const char* who, ZukaMbx scope_mbx, unsigned first,
                           const std::function<void(double)>& other) {
        for (unsigned k = first; k < first + 5; ++k) {
            const double in[2] = {0.5 * k, -1.25 * k};
            const double t = 0.1 * k;
            Sent by_model{}, by_other{};
            const bool ok = one_step(
                                plant, scope_mbx, fdbk, k, in,
                                [&] {
                                    TIME = t;
                                    rt_model.exec();
                                },
                                &by_model) &&
                            one_step(
                                plant, scope_mbx, fdbk, k, in, [&] { other(t); }, &by_other);
            if (!ok || memcmp(&by_model.sample, &by_other.sample, sizeof by_model.sample) != 0 ||
                by_model.feedback != by_other.feedback) {
                fprintf(stderr,
                        "step_bench: %s does not send what the model sends (step %u: model %g %g "
                        "%g %g, %s %g %g %g %g)\n",
                        who, k, by_model.sample[0], by_model.sample[1], by_model.sample[2],
                        by_model.feedback, who, by_other.sample[0], by_other.sample[1],
                        by_other.sample[2], by_other.feedback);
                return false;
            }
        }
        return true;
    };
    if (!sends_alike("the hand-written step", scope, 1, [&](double t) { hand.step(t); })) return 1;
    // The written model's start pass opens the devices again; from then on both models' device
    // wrappers, which keep one device each, use the new ones (the scope's mailbox RTS1).
    if (written_rotor_drift_init_blk() != 0) {
        fprintf(stderr, "step_bench: the written model's set-up failed\n");
        return 1;
    }
    ZukaMbx scope2 = rt_get_adr(nam2num("RTS1"));
    if (scope2 == 0) {
        fprintf(stderr, "step_bench: the written model's scope was not set up\n");
        return 1;
    }
    auto written_step = [&](double t) {
        TIME = t;
        written_rotor_drift_rt_exec(written_block_rotor_drift, written_z, &TIME);
    };
    if (!sends_alike("the written model", scope2, 6, written_step)) return 1;
    // A scope mailbox that nobody drains is full: every step's send is refused on all sides.
    const float sample[3] = {0, 0, 0};
    while (rt_mbx_send_if(scope, sample, sizeof sample) == 0) {
    }
    while (rt_mbx_send_if(scope2, sample, sizeof sample) == 0) {
    }
    // The whole measurement on each of the first two processors in turn: the two processors of a
    // virtual machine may run the same code at different speeds for minutes, and not always the
    // same one faster.
    for (int cpu : cpus) {
        const std::string at = "@cpu" + std::to_string(cpu);
        bench::pin(0, cpu);
        measure(at, plant, scope, fdbk, sample, hand, written_step);
    }
    rt_model.end();
    return 0;
}
