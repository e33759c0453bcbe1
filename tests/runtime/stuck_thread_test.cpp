// A stop ends the program in bounded time even when its base-rate thread never answers: stuck in
// the model's set-up, in a step or in the end pass, the program still ends, says which thread it
// left, prints "TARGET ENDS." and leaves no task behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support/process.h"
#include "support/run.h"
#include "zuka/zuka.h"

namespace {

using zuka::testing::Background;
using zuka::testing::eventually;
using zuka::testing::program;
using zuka::testing::run;

constexpr int kThreadLeft = 3;

bool exists(const char* name) {
    return rt_get_adr(nam2num(name)) != 0;
}

struct StuckCase {
    const char* where;
    int sig;  // how the run is stopped; 0: "rtmon stop"
};

TEST(StuckThread, EveryStopEndsTheProgramWithoutTheThread) {
    const StuckCase cases[] = {{"set-up", SIGINT}, {"step", SIGTERM}, {"end", 0}};
    for (const StuckCase& c : cases) {
        SCOPED_TRACE(c.where);
        Background target(program("stuck_target") + " " + c.where);
        ASSERT_TRUE(eventually([] { return exists("IFTASK"); })) << target.err();
        if (c.sig != 0) {
            const std::string line = std::string("stuck in ") + c.where + "\n";
            ASSERT_TRUE(eventually([&] { return target.out().find(line) != std::string::npos; }))
                << target.out();
            target.signal(c.sig);
        } else {
            // The end pass runs after the stop: the host's stop order leads there.
            ASSERT_TRUE(eventually([] { return exists("BRT0"); }));
            auto stop = run(program("rtmon") + " stop");
            EXPECT_EQ(stop.status, 0) << stop.err;
            ASSERT_TRUE(eventually([&] {
                return target.out().find("stuck in end\n") != std::string::npos;
            })) << target.out();
        }
        EXPECT_EQ(target.wait(15000), kThreadLeft) << "the stop did not end the program";
        const std::string out = target.out();
        const std::string last = "TARGET ENDS.\n";
        EXPECT_TRUE(out.size() >= last.size() &&
                    out.compare(out.size() - last.size(), last.size(), last) == 0)
            << out;
        EXPECT_NE(target.err().find("The base-rate thread did not end"), std::string::npos)
            << target.err();
        for (const char* n : {"MNT0", "IFTASK", "BRT0"})
            EXPECT_TRUE(eventually([&] { return !exists(n); })) << n << " is left";
    }
}

}  // namespace
