// Both programs run for a few seconds around a set point step, and every value that crosses a
// mailbox is checked against the documented plant:
//
// - bypassdriver's scope (r, y, c, w per step) follows its equations: c = Kp e + I with
//   I += Ki Ts e, and w += Ts/Tau (c - w), e = r - y;
// - every "PLANT" value 1 rotor_drift used is a rotor speed w that bypassdriver sent, in the order
//   sent: rotor_drift's scope shows PLANT value 1 plus its two noise values, and those are known,
//   since its generator runs the C library's sequence for seed 1 at every run;
// - every feedback y bypassdriver read is an FDBK rotor_drift sent (PLANT value 1 plus its plant
//   noise), in the order sent, or 0.0 before the first.
#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>
#include <stdlib.h>

#include <vector>

#include "loop.h"
#include "zuka/zuka.h"

namespace {

using loop::Scope;
using zuka::testing::eventually;

// Box-Muller in mode 1 with amplitude 0.1 and offset 1.0, from the next two accepted draws: what
// each of rotor_drift's noise blocks computes.
double next_noise() {
    double u[2];
    for (double& x : u) {
        do {
            x = rand() / 2147483647.0;
        } while (x <= 0.0 || x >= 1.0);
    }
    return 1.0 + 0.1 * sqrt(-2.0 * log(u[0])) * sin(6.283185307179586 * u[1]);
}

// Values rounded to single precision by the scopes: a match within this is the same double.
bool same(double a, double b) {
    return fabs(a - b) <= 4e-6 * (1.0 + fabs(a));
}

TEST(EndToEnd, ValuesCrossingTheMailboxesFollowThePlant) {
    auto rotor = loop::start_rotor_drift();
    ASSERT_TRUE(eventually([] { return loop::exists("RTS0") && loop::exists("PLANT"); }));
    Scope rs("RTS0", 2);
    rs.drain();
    auto bypass = loop::start_bypassdriver();
    ASSERT_TRUE(eventually([&] {
        rs.drain();
        return loop::exists("RTS1") && loop::exists("INPUT");
    }));
    Scope bs("RTS1", 4);
    ASSERT_TRUE(eventually([&] {
        rs.drain();
        return bs.drain() + bs.size() >= 10;
    }));
    ASSERT_EQ(loop::put_input(1.5), 0);
    // About four seconds of bypassdriver's steps after the step, both scopes drained all along.
    const size_t target = bs.size() + 80;
    ASSERT_TRUE(eventually(
        [&] {
            rs.drain();
            return bs.drain() + bs.size() >= target;
        },
        30000));
    rotor->signal(SIGTERM);
    ASSERT_EQ(rotor->wait(), 0) << rotor->err();
    bypass->signal(SIGTERM);
    ASSERT_EQ(bypass->wait(), 0) << bypass->err();

    // bypassdriver's own equations, over consecutive samples (none lost between the two).
    const double kp = 1.0, ki = 2.0, ts = 0.05, a = 0.2;
    int checked = 0;
    for (size_t k = 1; k < bs.size(); ++k) {
        const auto& p = bs[k - 1];
        const auto& s = bs[k];
        if (s[0] - p[0] > 1.5 * ts) continue;  // a sample lost in between
        const double integral_before = p[3] - kp * (p[1] - p[2]);
        const double integral = s[3] - kp * (s[1] - s[2]);
        EXPECT_TRUE(same(integral, integral_before + ts * ki * (s[1] - s[2]))) << "sample " << k;
        EXPECT_TRUE(same(s[4], p[4] + a * (p[3] - p[4]))) << "sample " << k;
        ++checked;
    }
    EXPECT_GE(checked, static_cast<int>(bs.size()) * 9 / 10);
    bool stepped = false;
    for (size_t k = 0; k < bs.size(); ++k) {
        if (bs[k][1] == 1.5f) stepped = true;
        ASSERT_EQ(bs[k][1], stepped ? 1.5f : 0.0f) << "sample " << k;
    }
    ASSERT_TRUE(stepped);

    // rotor_drift's noise, step by step: the plant noise (FDBK's) first, then the output noise.
    srand(1);
    std::vector<double> plant_noise, output_noise;
    for (size_t n = 0; n < rs.size() + 8; ++n) {
        plant_noise.push_back(next_noise());
        output_noise.push_back(next_noise());
    }

    // Each rotor_drift step n used PLANT value 1 = channel 2 - both noises: a speed bypassdriver
    // sent, never one before the last matched. A lost scope sample shifts the steps by one.
    std::vector<double> fdbk_sent;
    size_t step = 0, sent = 0;
    bool plant_came = false;
    for (size_t i = 0; i < rs.size(); ++i, ++step) {
        SCOPED_TRACE(::testing::Message() << "rotor_drift sample " << i);
        bool matched = false;
        for (size_t n = step; n < step + 4 && !matched; ++n) {
            const double plant1 = rs[i][2] - plant_noise[n] - output_noise[n];
            // Before bypassdriver's first message PLANT holds 0.0.
            if (!plant_came && same(plant1, 0.0)) {
                matched = true;
            } else {
                size_t j = sent;
                while (j < bs.size() && !same(bs[j][4], plant1))
                    ++j;
                if (j == bs.size()) continue;
                sent = j;
                matched = plant_came = true;
            }
            step = n;
            fdbk_sent.push_back(plant1 + plant_noise[n]);
        }
        ASSERT_TRUE(matched) << "channel 2 " << rs[i][2] << " is no speed that was sent";
        ASSERT_TRUE(rs[i][1] == 0.0f || rs[i][1] == 1.5f);
    }
    EXPECT_TRUE(plant_came);

    // Each feedback bypassdriver read is one rotor_drift sent, in order, or 0.0 before the first.
    size_t next = 0;
    bool any = false;
    for (size_t k = 0; k < bs.size(); ++k) {
        SCOPED_TRACE(::testing::Message() << "bypassdriver sample " << k);
        const double y = bs[k][2];
        if (!any && y == 0.0) continue;
        size_t j = next;
        while (j < fdbk_sent.size() && !same(fdbk_sent[j], y))
            ++j;
        // The last feedbacks may come from rotor_drift steps whose scope samples came after the
        // test stopped draining; only those may be missing.
        if (j == fdbk_sent.size()) {
            EXPECT_GT(k + 5, bs.size()) << "feedback " << y << " was never sent";
            break;
        }
        any = true;
        next = j;
    }
    EXPECT_TRUE(any);
}

}  // namespace
