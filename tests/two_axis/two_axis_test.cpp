// The two-axis state-feedback example as a user runs it: set points into its mailbox, both scopes
// captured with rtmon, the response checked against the same plant and controller computed here
// step by step, and a matrix element tuned while it runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"

namespace {

using zuka::testing::Background;
using zuka::testing::eventually;
using zuka::testing::program;
using zuka::testing::run;
using zuka::testing::target_runs;

std::string rtmon(const std::string& args) {
    return program("rtmon") + " --name TWOIF " + args;
}

// One axis as the description gives it (matrices column by column there, row by row here).
struct Axis {
    double n;
    std::array<double, 2> k;
    std::array<std::array<double, 2>, 2> a;
    std::array<double, 2> b;
    double coupling;  // the other axis's velocity into this one's
};
constexpr Axis kAxis1{28.4, {28.4, 9.7}, {{{1.0, 0.01}, {0.0, 0.99}}}, {0.0, 0.01}, 0.002};
constexpr Axis kAxis2{28.4, {28.4, 8.7}, {{{1.0, 0.01}, {0.0, 0.98}}}, {0.0, 0.01}, -0.002};

// A scope's samples in the order they came: time, then r, p, v, u. Both scopes of one step carry
// the same time (the model time of the step, read from the clock at its release, so a late step's
// time is late, and a step that catches up right after it may carry the same float time), and
// rtmon says "0 lost" when no step between two samples is missing.
struct Sample {
    double time;
    std::array<double, 4> v;
};
using Samples = std::vector<Sample>;

Samples read_csv(const std::string& path, std::string& why) {
    Samples out;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string field;
        std::vector<double> f;
        while (std::getline(row, field, ','))
            f.push_back(std::stod(field));
        if (f.size() != 5) {
            why = "a row of " + std::to_string(f.size()) + " fields: " + line;
            return {};
        }
        if (!out.empty() && f[0] < out.back().time) {
            why = "time goes back: " + std::to_string(out.back().time) + " then " + line;
            return {};
        }
        out.push_back({f[0], {f[1], f[2], f[3], f[4]}});
    }
    return out;
}

// Where axis 2's samples stand against axis 1's: the offset that takes a sample of axis 1 to the
// sample of the same step in axis 2, found from a time that each capture holds once.
bool align(const Samples& axis1, const Samples& axis2, size_t from, long& offset) {
    auto count = [](const Samples& s, double t) {
        return std::count_if(s.begin(), s.end(), [t](const Sample& e) { return e.time == t; });
    };
    for (size_t i = from; i < axis1.size(); ++i) {
        const double t = axis1[i].time;
        if (count(axis1, t) != 1 || count(axis2, t) != 1) continue;
        const auto j =
            std::find_if(axis2.begin(), axis2.end(), [t](const Sample& e) { return e.time == t; }) -
            axis2.begin();
        offset = static_cast<long>(j) - static_cast<long>(i);
        return true;
    }
    return false;
}

bool close(double got, double want) {
    // The scope carries floats.
    return std::fabs(got - want) <= 1e-5 * (1.0 + std::fabs(want));
}

class TwoAxis : public ::testing::Test {
  protected:
    void SetUp() override {
        target_ = std::make_unique<Background>(program("two_axis"));
        ASSERT_TRUE(eventually([] { return target_runs(rtmon("time")); }))
            << target_->out() << target_->err();
        dir_ = ::testing::TempDir() + "two_axis_" + std::to_string(getpid());
        ASSERT_EQ(run("mkdir -p " + dir_).status, 0);
    }
    void TearDown() override {
        if (target_ && target_->running()) {
            EXPECT_EQ(run(rtmon("stop")).status, 0);
            EXPECT_EQ(target_->wait(10000), 0) << target_->err();
        }
        run("rm -rf " + dir_);
    }

    // Both scopes for `seconds`, while `during` runs after a short wait.
    void capture(double seconds, const std::string& during, Samples& axis1, Samples& axis2) {
        const std::string csv1 = dir_ + "/axis1.csv", csv2 = dir_ + "/axis2.csv";
        const std::string opts = " --prefix TWS --duration " + std::to_string(seconds) + " --csv ";
        Background s1(rtmon("scope AXIS1" + opts + csv1));
        Background s2(rtmon("scope AXIS2" + opts + csv2));
        // Both captures under way before the change, even on a loaded machine.
        usleep(1'500'000);
        const auto r = run(during);
        ASSERT_EQ(r.status, 0) << during << "\n" << r.out << r.err;
        ASSERT_EQ(s1.wait(static_cast<int>(seconds * 1000) + 20000), 0) << s1.err();
        ASSERT_EQ(s2.wait(static_cast<int>(seconds * 1000) + 20000), 0) << s2.err();
        EXPECT_NE(s1.err().find(" 0 lost"), std::string::npos) << s1.err();
        EXPECT_NE(s2.err().find(" 0 lost"), std::string::npos) << s2.err();
        std::string why;
        axis1 = read_csv(csv1, why);
        ASSERT_FALSE(axis1.empty()) << why;
        axis2 = read_csv(csv2, why);
        ASSERT_FALSE(axis2.empty()) << why;
    }

    std::unique_ptr<Background> target_;
    std::string dir_;
};

TEST_F(TwoAxis, EachAxisSettlesAtItsSetPointAsTheStepByStepComputationSays) {
    Samples axis1, axis2;
    capture(6.0, program("zuka") + " mbx put SETPT 1.0 -0.5", axis1, axis2);
    if (HasFatalFailure()) return;

    // From the first step that saw the set points to the last both captures have, every step
    // (nothing lost) and on both axes.
    const size_t first =
        std::find_if(axis1.begin(), axis1.end(), [](const Sample& e) { return e.v[0] != 0.0; }) -
        axis1.begin();
    ASSERT_LT(first, axis1.size()) << "no step saw the set points";
    long offset = 0;
    ASSERT_TRUE(align(axis1, axis2, first, offset)) << "the captures have no step in common";
    ASSERT_GE(static_cast<long>(first) + offset, 0) << "axis 2's capture began after the change";
    std::vector<std::pair<std::array<double, 4>, std::array<double, 4>>> steps;
    for (size_t i = first; i < axis1.size(); ++i) {
        const size_t j = static_cast<size_t>(static_cast<long>(i) + offset);
        if (j >= axis2.size()) break;
        ASSERT_EQ(axis1[i].time, axis2[j].time) << "the captures disagree on the steps";
        steps.emplace_back(axis1[i].v, axis2[j].v);
    }
    ASSERT_GE(steps.size(), 350u) << "too short a response";

    // The plant and the controller, computed here in doubles from rest.
    std::array<double, 2> x1{0, 0}, x2{0, 0};
    const Axis* axes[2] = {&kAxis1, &kAxis2};
    for (size_t k = 0; k < steps.size(); ++k) {
        const auto& s1 = steps[k].first;
        const auto& s2 = steps[k].second;
        EXPECT_EQ(s1[0], 1.0f);
        EXPECT_EQ(s2[0], -0.5f);
        std::array<double, 2>* xs[2] = {&x1, &x2};
        const std::array<double, 4>* seen[2] = {&s1, &s2};
        double u[2];
        for (int i = 0; i < 2; ++i) {
            const Axis& ax = *axes[i];
            const std::array<double, 2>& x = *xs[i];
            u[i] = ax.n * (*seen[i])[0] - (ax.k[0] * x[0] + ax.k[1] * x[1]);
            ASSERT_TRUE(close((*seen[i])[1], x[0]) && close((*seen[i])[2], x[1]) &&
                        close((*seen[i])[3], u[i]))
                << "axis " << i + 1 << ", step " << k << ": p v u " << (*seen[i])[1] << " "
                << (*seen[i])[2] << " " << (*seen[i])[3] << ", computed " << x[0] << " " << x[1]
                << " " << u[i];
        }
        const std::array<double, 2> before1 = x1, before2 = x2;
        for (int i = 0; i < 2; ++i) {
            const Axis& ax = *axes[i];
            const std::array<double, 2>& x = i == 0 ? before1 : before2;
            const std::array<double, 2>& other = i == 0 ? before2 : before1;
            std::array<double, 2> next;
            for (int row = 0; row < 2; ++row)
                next[row] = ax.a[row][0] * x[0] + ax.a[row][1] * x[1] + ax.b[row] * u[i];
            next[1] += ax.coupling * other[1];
            *xs[i] = next;
        }
    }

    // Settled: the mean position of the last 2 s (200 steps) within 2 % of the set point.
    for (int i = 0; i < 2; ++i) {
        const double target = i == 0 ? 1.0 : -0.5;
        double sum = 0;
        for (size_t k = steps.size() - 200; k < steps.size(); ++k)
            sum += (i == 0 ? steps[k].first : steps[k].second)[1];
        EXPECT_NEAR(sum / 200, target, 0.02 * std::fabs(target)) << "axis " << i + 1;
    }
}

TEST_F(TwoAxis, AMatrixElementSetWhileItRunsChangesTheNextStep) {
    ASSERT_EQ(run(program("zuka") + " mbx put SETPT 1.0 -0.5").status, 0);
    usleep(2'000'000);  // settled
    const std::string set = rtmon("set 'GAINBLK#K1[0]' 40");
    Samples axis1, axis2;
    capture(3.0, set, axis1, axis2);
    if (HasFatalFailure()) return;
    const auto r = run(rtmon("get 1"));  // K1[0], after N1
    EXPECT_NE(r.out.find("GAINBLK#K1                   Value[0]   40\n"), std::string::npos)
        << r.out;

    // Every sample's command follows from its state with the old gain until one step, and with
    // the new one from that step on.
    double changed = -1;
    for (const auto& [k, s] : axis1) {
        const double with_old = kAxis1.n * s[0] - (kAxis1.k[0] * s[1] + kAxis1.k[1] * s[2]);
        const double with_new = kAxis1.n * s[0] - (40.0 * s[1] + kAxis1.k[1] * s[2]);
        ASSERT_GT(std::fabs(with_old - with_new), 1.0) << "the two gains give alike commands";
        if (changed < 0 && close(s[3], with_old)) continue;
        if (changed < 0) changed = k;
        ASSERT_TRUE(close(s[3], with_new))
            << "time " << k << ": u " << s[3] << ", with the new gain " << with_new
            << ", with the old " << with_old;
    }
    // Every step was captured across the change (the capture lost none).
    ASSERT_GT(changed, axis1.front().time) << "the change came before the capture";
}

}  // namespace
