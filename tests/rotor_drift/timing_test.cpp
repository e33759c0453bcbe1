// rotor_drift's timing as a user sees it with the tools while it runs: the base-rate task's
// lateness, execution time and overruns, and the scope's refused samples. Counts, never times.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <sstream>
#include <string>

#include "kernel/inspect.h"
#include "support/run.h"
#include "zuka/zuka.h"

namespace {

using zuka::testing::Background;
using zuka::testing::eventually;
using zuka::testing::program;
using zuka::testing::run;

// The line after the row of the object `name` in `zuka ls -l`.
std::string detail_of(const std::string& listing, const std::string& name) {
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(name + " ", 0) == 0) {
            std::getline(lines, line);
            return line;
        }
    }
    return "";
}

long long number_after(const std::string& line, const std::string& word) {
    const size_t at = line.find(" " + word + " ");
    if (at == std::string::npos) return -1;
    return atoll(line.c_str() + at + word.size() + 2);
}

uint64_t brt_steps() {
    zuka::kernel::TimingSnapshot t{};
    return zuka::kernel::task_timing(nam2num("BRT0"), &t) == 0 ? t.steps : 0;
}

TEST(RotorDriftTiming, LongListingShowsTheBaseRateTasksTimingWithoutOverruns) {
    Background target(program("rotor_drift") + " -f 5");
    ASSERT_TRUE(eventually([] { return brt_steps() >= 5; })) << target.err();
    auto r = run(program("zuka") + " ls -l");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string brt = detail_of(r.out, "BRT0");
    EXPECT_EQ(brt.rfind("    period 100000.0 us", 0), 0u) << r.out;
    EXPECT_GE(number_after(brt, "steps"), 5) << brt;
    EXPECT_EQ(number_after(brt, "overruns"), 0) << brt;
    EXPECT_EQ(number_after(brt, "skipped"), 0) << brt;
    EXPECT_NE(brt.find(" late us last "), std::string::npos) << brt;
    EXPECT_NE(brt.find(" exec us last "), std::string::npos) << brt;
    // The data mailbox the model writes every step counts its messages and names its writer.
    const std::string fdbk = detail_of(r.out, "FDBK");
    EXPECT_GE(number_after(" " + fdbk, "sent"), 4) << fdbk;
    EXPECT_EQ(number_after(fdbk, "by"), target.pid()) << fdbk;
    target.signal(SIGINT);
    EXPECT_EQ(target.wait(), 0) << target.err();
}

}  // namespace
