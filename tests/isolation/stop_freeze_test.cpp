// Two programs run their steps while a third is stopped (as by SIGSTOP or a debugger) inside each
// kind of kernel call in turn, at the worst point: holding a lock, a claim, or in the middle of a
// bulk copy. The two keep every period and their hosts still get answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string.h>

#include <string>
#include <vector>

#include "isolation_support.h"
#include "support/run.h"
#include "zuka/zuka.h"

namespace {

using zuka::testing::Background;
using zuka::testing::dead_programs_noticed;
using zuka::testing::eventually;
using zuka::testing::process_state;
using zuka::testing::program;
using zuka::testing::run;

// The scope stream of one program: every sample's time stamp, drained as it comes.
struct Scope {
    const char* name;
    std::vector<float> times;
    void drain() {
        ZukaMbx m = rt_get_adr(nam2num(name));
        float s[3];
        while (m != 0 && rt_mbx_receive_if(m, s, sizeof s) == 0)
            times.push_back(s[0]);
    }
    // The largest step between two samples after the first `from` of them.
    float largest_gap(size_t from) const {
        float gap = 0;
        for (size_t i = from + 1; i < times.size(); ++i)
            gap = std::max(gap, times[i] - times[i - 1]);
        return gap;
    }
};

TEST(Isolation, AStoppedProgramHoldsUpNoOther) {
    Background first(program("rotor_drift"));
    ASSERT_TRUE(eventually([] { return rt_get_adr(nam2num("RTS0")) != 0; })) << first.err();
    Background second(program("rotor_drift") + " -n IFTSK2");
    ASSERT_TRUE(eventually([] { return rt_get_adr(nam2num("RTS1")) != 0; })) << second.err();
    Scope scopes[] = {{"RTS0", {}}, {"RTS1", {}}};
    ASSERT_TRUE(eventually([&] {
        for (auto& s : scopes)
            s.drain();
        return scopes[0].times.size() > 2 && scopes[1].times.size() > 2;
    }));
    const char* const kinds[] = {"mbx-write", "mbx-read", "task-lock", "sem-lock",
                                 "heap-lock", "claim",    "reap",      "bulk-copy"};
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        if (strcmp(kind, "reap") == 0 && !dead_programs_noticed()) {
            printf("reap: skipped, this machine notices no dead program (no robust lock lists)\n");
            continue;
        }
        Background adversary("env ZUKA_TEST_PARK=" + std::string(kind) + " " +
                             program("isolation_adversary") + " " + kind);
        ASSERT_TRUE(eventually([&] { return process_state(adversary.pid()) == 'T'; }))
            << "the adversary never reached its stop: " << adversary.err();
        size_t marks[2];
        for (int i = 0; i < 2; ++i) {
            scopes[i].drain();
            marks[i] = scopes[i].times.size() - 1;
        }
        // While it stands still: both hosts get answers, and the steps go on.
        for (const char* target : {"IFTASK", "IFTSK2"}) {
            auto t = run(program("rtmon") + " --name " + target + " time", 10000);
            EXPECT_EQ(t.status, 0) << target << ": " << t.err;
            EXPECT_NE(t.out.find(" running"), std::string::npos) << target;
            EXPECT_EQ(t.out.find("not running"), std::string::npos) << target;
        }
        usleep(1'500'000);
        for (int i = 0; i < 2; ++i) {
            scopes[i].drain();
            EXPECT_GE(scopes[i].times.size(), marks[i] + 8) << scopes[i].name << " stood still";
            // Steps are 0.1 s apart and the adversary stands still for more than a second: a
            // step that waited on it would leave a gap of that size. A busy machine may release
            // a step late by some tens of milliseconds, which is no wait on the adversary.
            EXPECT_LT(scopes[i].largest_gap(marks[i]), 0.5f) << scopes[i].name;
        }
        adversary.signal(SIGCONT);
        EXPECT_EQ(adversary.wait(20000), 0) << "its own calls failed after it went on";
    }
    first.signal(SIGTERM);
    second.signal(SIGTERM);
    EXPECT_EQ(first.wait(10000), 0);
    EXPECT_EQ(second.wait(10000), 0);
}

}  // namespace
