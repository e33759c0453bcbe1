// The stop handler: a signal or a block's failed set-up raises the three stop flags, and the
// handler stays in place for the next signal instead of letting it kill the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include "runtime/rtmain.h"

namespace {

void clear_flags() {
    endex = 0;
    endBaseRate = 0;
    endInterface = 0;
}

void expect_flags_raised() {
    EXPECT_EQ(endex, 1);
    EXPECT_EQ(endBaseRate, 1);
    EXPECT_EQ(endInterface, 1);
}

void expect_handler_in_place(int sig) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    ASSERT_EQ(sigaction(sig, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, endme);
    EXPECT_EQ(sa.sa_flags & SA_RESETHAND, 0);
}

TEST(Stop, SignalsRaiseTheFlagsAndTheHandlerStays) {
    char arg0[] = "rotor_drift";
    char* argv[] = {arg0, nullptr};
    int priority = -5;
    ASSERT_EQ(rt_parse_options(1, argv, &priority), -1);
    EXPECT_EQ(priority, 0);
    for (int sig : {SIGINT, SIGTERM, SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        clear_flags();
        expect_handler_in_place(sig);
        ASSERT_EQ(raise(sig), 0);
        expect_flags_raised();
        expect_handler_in_place(SIGINT);
        expect_handler_in_place(SIGTERM);
    }
}

TEST(Stop, ExitOnErrorAsksForAnOrderlyStop) {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    clear_flags();
    exit_on_error();
    expect_flags_raised();
    // endme reinstalls itself, so a signal after a failed set-up still stops in order.
    expect_handler_in_place(SIGINT);
    expect_handler_in_place(SIGTERM);
}

}  // namespace
