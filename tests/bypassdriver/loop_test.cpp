// rotor_drift and bypassdriver as a user runs them side by side: either starts first and either
// stops first around one shared timer; a set point step travels through the loop and settles where
// the README says; the loop holds while bypassdriver is away and resumes when it is back; a killed
// program leaves nothing and a restart rejoins.
//
// Settled values (README, "The closed loop"): the feedback's mean is the set point r, the rotor's
// speed's mean r - 1, rotor_drift's scope shows r and a mean of r + 1. Tolerances come from the
// noise: FDBK carries one normal variate of 0.1, the scope's second channel two; over 40
// bypassdriver samples (20 distinct feedbacks) or 20 rotor_drift samples the mean's spread is at
// most 0.1 / sqrt(20) = 0.022 and 0.14 / sqrt(20) = 0.032, and the loop's integral action only
// narrows it, so 0.1 and 0.15 are beyond 4 spreads.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "loop.h"
#include "zuka/zuka.h"

namespace {

using loop::Background;
using loop::Scope;
using zuka::testing::eventually;

constexpr double kFeedbackTolerance = 0.1;
constexpr double kScopeTolerance = 0.15;
// Samples for the loop to settle after a step: 6 s of rotor_drift's steps.
constexpr size_t kSettleRotorSamples = 60;

bool runs_alone(const std::set<std::string>& names, const char* mnt, const char* brt,
                const char* rts) {
    return names.count(mnt) == 1 && names.count(brt) == 1 && names.count(rts) == 1;
}

struct Order {
    const char* what;
    bool bypassdriver_first;
    bool first_stops_first;
};

TEST(Loop, EitherStartsFirstAndEitherStopsFirst) {
    const Order orders[] = {
        {"rotor_drift, bypassdriver; rotor_drift stops first", false, true},
        {"rotor_drift, bypassdriver; bypassdriver stops first", false, false},
        {"bypassdriver, rotor_drift; bypassdriver stops first", true, true},
        {"bypassdriver, rotor_drift; rotor_drift stops first", true, false},
    };
    for (const Order& o : orders) {
        SCOPED_TRACE(o.what);
        auto first = o.bypassdriver_first ? loop::start_bypassdriver() : loop::start_rotor_drift();
        ASSERT_TRUE(eventually([&] {
            return runs_alone(loop::names_owned_by(first->pid()), "MNT0", "BRT0", "RTS0");
        })) << first->err();
        // The first starts the timer and creates HTMRCN with no other user.
        EXPECT_EQ(loop::names_owned_by(first->pid()).count("HTMRCN"), 1u);
        EXPECT_EQ(loop::timer_users(), 0);

        auto second = o.bypassdriver_first ? loop::start_rotor_drift() : loop::start_bypassdriver();
        ASSERT_TRUE(eventually([&] {
            return runs_alone(loop::names_owned_by(second->pid()), "MNT1", "BRT1", "RTS1");
        })) << second->err();
        // The second joins it, and both use the one PLANT and the one FDBK.
        EXPECT_TRUE(eventually([] { return loop::timer_users() == 1; }));
        EXPECT_EQ(loop::names_owned_by(second->pid()).count("HTMRCN"), 0u);
        EXPECT_TRUE(eventually(
            [] { return loop::mailbox_users("PLANT") == 2 && loop::mailbox_users("FDBK") == 2; }));

        Background& stops_first = o.first_stops_first ? *first : *second;
        Background& stops_last = o.first_stops_first ? *second : *first;
        stops_first.signal(SIGTERM);
        EXPECT_EQ(stops_first.wait(), 0) << stops_first.err();
        EXPECT_TRUE(loop::private_names(stops_first.pid()).empty());
        EXPECT_EQ(loop::timer_users(), 0) << "the other still uses the timer";
        EXPECT_EQ(loop::mailbox_users("PLANT"), 1);
        EXPECT_EQ(loop::mailbox_users("FDBK"), 1);
        EXPECT_TRUE(stops_last.running());

        stops_last.signal(SIGTERM);
        EXPECT_EQ(stops_last.wait(), 0) << stops_last.err();
        EXPECT_FALSE(loop::exists("HTMRCN")) << "the last to stop deletes it";
        EXPECT_TRUE(loop::objects().empty());
    }
}

// The index of the first sample from `from` on whose channel ch holds value, or size().
size_t first_showing(const Scope& s, size_t from, int ch, float value) {
    size_t i = from;
    while (i < s.size() && s[i][ch] != value)
        ++i;
    return i;
}

TEST(Loop, StepSettlesHoldsWhileBypassdriverIsAwayAndResumes) {
    auto rotor = loop::start_rotor_drift();
    ASSERT_TRUE(eventually([] { return loop::exists("RTS0") && loop::exists("PLANT"); }));
    auto bypass = loop::start_bypassdriver();
    ASSERT_TRUE(eventually([] { return loop::exists("RTS1") && loop::exists("INPUT"); }));
    Scope rs("RTS0", 2);  // time, set point (PLANT value 2), rotor output with its noise
    Scope bs("RTS1", 4);  // time, set point, feedback, command, rotor speed
    ASSERT_TRUE(bs.wait_for(20)) << bypass->err();
    ASSERT_TRUE(rs.wait_for(10));

    // The step shows on rotor_drift's scope within a few of its periods.
    rs.drain();
    const size_t before = rs.size();
    ASSERT_EQ(loop::put_input(1), 0);
    ASSERT_TRUE(rs.wait_for(before + 8));
    const size_t shown = first_showing(rs, before, 1, 1.0f);
    EXPECT_LT(shown, before + 5) << "the step took " << shown - before << " periods";

    // And settles: the feedback's mean at the set point, the scope's second channel at r + 1.
    ASSERT_TRUE(rs.wait_for(shown + kSettleRotorSamples));
    bs.drain();
    ASSERT_GE(bs.size(), 40u);
    EXPECT_NEAR(bs.mean(2, bs.size() - 40, bs.size()), 1.0, kFeedbackTolerance);
    EXPECT_NEAR(bs.mean(4, bs.size() - 40, bs.size()), 0.0, kFeedbackTolerance);
    EXPECT_NEAR(rs.mean(2, rs.size() - 20, rs.size()), 2.0, kScopeTolerance);
    for (size_t i = shown; i < rs.size(); ++i)
        ASSERT_EQ(rs[i][1], 1.0f) << "sample " << i;

    // bypassdriver stops: rotor_drift goes on with the last PLANT values step after step.
    bypass->signal(SIGTERM);
    ASSERT_EQ(bypass->wait(), 0) << bypass->err();
    const double last_speed = bs[bs.size() - 1][4];
    rs.drain();
    const size_t stopped = rs.size();
    ASSERT_TRUE(rs.wait_for(stopped + 20));
    for (size_t i = stopped; i < rs.size(); ++i)
        ASSERT_EQ(rs[i][1], 1.0f) << "sample " << i;
    // The held speed is within the loop's noise of the last one the test saw.
    EXPECT_NEAR(rs.mean(2, stopped, stopped + 20), last_speed + 2.0, kScopeTolerance + 0.1);
    EXPECT_TRUE(rotor->running());

    // Started again, it reads a new set point and the loop settles at it.
    bypass = loop::start_bypassdriver();
    ASSERT_TRUE(eventually([] { return loop::exists("INPUT"); }));
    ASSERT_EQ(loop::put_input(2), 0);
    rs.drain();
    ASSERT_TRUE(eventually([&] {
        rs.drain();
        return first_showing(rs, stopped, 1, 2.0f) < rs.size();
    })) << bypass->err();
    const size_t resumed = first_showing(rs, stopped, 1, 2.0f);
    ASSERT_TRUE(rs.wait_for(resumed + kSettleRotorSamples));
    EXPECT_NEAR(rs.mean(2, rs.size() - 20, rs.size()), 3.0, kScopeTolerance);
    Scope bs2(loop::scope_of(bypass->pid()), 4);
    ASSERT_TRUE(bs2.wait_for(40));
    EXPECT_NEAR(bs2.mean(2, bs2.size() - 40, bs2.size()), 2.0, kFeedbackTolerance);

    bypass->signal(SIGTERM);
    rotor->signal(SIGTERM);
    EXPECT_EQ(bypass->wait(), 0);
    EXPECT_EQ(rotor->wait(), 0);
    EXPECT_TRUE(loop::objects().empty());
}

struct Victim {
    const char* what;
    bool bypassdriver;
};

TEST(Loop, KilledProgramLeavesNothingAndARestartRejoins) {
    for (const Victim v :
         {Victim{"rotor_drift killed", false}, Victim{"bypassdriver killed", true}}) {
        SCOPED_TRACE(v.what);
        auto rotor = loop::start_rotor_drift();
        ASSERT_TRUE(eventually([] { return loop::exists("RTS0") && loop::exists("PLANT"); }));
        auto bypass = loop::start_bypassdriver();
        ASSERT_TRUE(eventually([] { return loop::exists("RTS1") && loop::exists("INPUT"); }));
        ASSERT_EQ(loop::put_input(1), 0);
        Scope rs("RTS0", 2);
        ASSERT_TRUE(eventually([&] {
            rs.drain();
            return rs.size() > 0 && rs[rs.size() - 1][1] == 1.0f;
        }));

        auto& victim = v.bypassdriver ? bypass : rotor;
        auto& survivor = v.bypassdriver ? rotor : bypass;
        const auto names = loop::private_names(victim->pid());
        ASSERT_EQ(names.size(), 4u);  // main, host and base-rate tasks, scope
        Scope survivor_scope(loop::scope_of(survivor->pid()), v.bypassdriver ? 2 : 4);
        survivor_scope.drain();
        victim->signal(SIGKILL);
        EXPECT_EQ(victim->wait(), -1);

        // The survivor keeps stepping, and after the next registry call nothing of the dead one
        // is left: its tasks, its scope, and its use of HTMRCN, PLANT and FDBK.
        const size_t at_kill = survivor_scope.size();
        EXPECT_TRUE(survivor_scope.wait_for(at_kill + 20));
        EXPECT_TRUE(survivor->running());
        EXPECT_TRUE(loop::private_names(victim->pid()).empty());
        EXPECT_EQ(loop::timer_users(), 0);
        EXPECT_EQ(loop::mailbox_users("PLANT"), 1);
        EXPECT_EQ(loop::mailbox_users("FDBK"), 1);

        // The restart takes the names that are free again and rejoins the timer and the loop.
        victim = v.bypassdriver ? loop::start_bypassdriver() : loop::start_rotor_drift();
        ASSERT_TRUE(eventually([&] { return loop::private_names(victim->pid()) == names; }))
            << victim->err();
        EXPECT_TRUE(eventually([] { return loop::timer_users() == 1; }));
        if (v.bypassdriver) {
            // A new INPUT: the set point is written again, and rotor_drift's scope shows it.
            ASSERT_TRUE(eventually([] { return loop::exists("INPUT"); }));
            ASSERT_EQ(loop::put_input(0.5), 0);
            ASSERT_TRUE(eventually([&] {
                rs.drain();
                return rs.size() > 0 && rs[rs.size() - 1][1] == 0.5f;
            }));
        } else {
            // The new rotor_drift's scope shows bypassdriver's set point, and the feedback that
            // bypassdriver sees settles at it again.
            Scope rs2(loop::scope_of(victim->pid()), 2);
            ASSERT_TRUE(eventually([&] {
                rs2.drain();
                return rs2.size() > 0 && rs2[rs2.size() - 1][1] == 1.0f;
            }));
            ASSERT_TRUE(rs2.wait_for(kSettleRotorSamples));
            survivor_scope.drain();
            const size_t n = survivor_scope.size();
            EXPECT_NEAR(survivor_scope.mean(2, n - 40, n), 1.0, kFeedbackTolerance);
        }
        rotor->signal(SIGTERM);
        bypass->signal(SIGTERM);
        EXPECT_EQ(rotor->wait(), 0);
        EXPECT_EQ(bypass->wait(), 0);
        EXPECT_TRUE(loop::objects().empty());
    }
}

}  // namespace

namespace {

// A gain tuned with rtmon while the loop runs changes how it settles. Without the integral action
// (PI.Ki, flat index 1, set to 0 once the loop has settled at r = 1, where the integrator holds
// 0) a step to r = 2 leaves the proportional loop's error: w = Kp (r - 1) / (1 + Kp) = 0.5, so
// the feedback settles at 1.5 instead of at the set point.
TEST(Loop, AGainSetWithRtmonChangesHowTheLoopSettles) {
    auto rotor = loop::start_rotor_drift();
    ASSERT_TRUE(eventually([] { return loop::exists("RTS0") && loop::exists("PLANT"); }));
    auto bypass = loop::start_bypassdriver();
    ASSERT_TRUE(eventually([] { return loop::exists("RTS1") && loop::exists("INPUT"); }));
    Scope rs("RTS0", 2);
    Scope bs("RTS1", 4);
    ASSERT_TRUE(bs.wait_for(20)) << bypass->err();
    ASSERT_EQ(loop::put_input(1), 0);
    ASSERT_TRUE(rs.wait_for(rs.size() + kSettleRotorSamples));
    bs.drain();
    EXPECT_NEAR(bs.mean(2, bs.size() - 40, bs.size()), 1.0, kFeedbackTolerance);

    auto set = zuka::testing::run(zuka::testing::program("rtmon") + " --name BYPASS set 1 0");
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_NE(set.out.find("PI.Ki"), std::string::npos) << set.out;
    ASSERT_EQ(loop::put_input(2), 0);
    rs.drain();
    ASSERT_TRUE(rs.wait_for(rs.size() + kSettleRotorSamples));
    bs.drain();
    EXPECT_NEAR(bs.mean(2, bs.size() - 40, bs.size()), 1.5, kFeedbackTolerance);
    EXPECT_NEAR(bs.mean(4, bs.size() - 40, bs.size()), 0.5, kFeedbackTolerance);
    bypass->signal(SIGTERM);
    rotor->signal(SIGTERM);
    EXPECT_EQ(bypass->wait(), 0);
    EXPECT_EQ(rotor->wait(), 0);
}

}  // namespace
