// The two ends of a remote mailbox's life in a program: a value sent in the one step before the
// block's end is on the node afterwards, and a message already waiting on the node at set-up is
// what the first input call gives. Each case runs 20 times, a program of its own each time, so a
// race between the program's threads and the node would show.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support/run.h"
#include "two_nodes.h"

namespace zuka::testing {
namespace {

constexpr int kTrials = 20;

class MirrorEdges : public TwoNodes {
  protected:
    // A program on node B that holds the mailbox (2 channels) between the trials, so it outlives
    // each trial's program, and leaves its messages alone.
    std::unique_ptr<Background> hold_on_b(const std::string& name) {
        auto holder =
            std::make_unique<Background>(on_b(program("link_node") + " hold " + name + " 0"));
        EXPECT_TRUE(eventually([&] { return holder->out().find("ready") != std::string::npos; }))
            << holder->err();
        return holder;
    }
    static void end(Background& p) {
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(), 0) << p.err();
    }
    // Two values of a trial that no other trial sends, exactly representable.
    static std::string values_of(int trial) {
        return std::to_string(trial) + ".25 -" + std::to_string(trial);
    }
};

TEST_F(MirrorEdges, ValueSentInTheStepBeforeTheEndIsOnTheNode) {
    const auto holder = hold_on_b("ONCE");
    for (int trial = 1; trial <= kTrials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const zuka::testing::Run sender =
            run(program("link_node") + " once ONCE 127.0.0.2 " + values_of(trial));
        ASSERT_EQ(sender.status, 0) << sender.err;
        const zuka::testing::Run got = zuka_on_b("mbx get ONCE");
        EXPECT_EQ(got.status, 0) << "no message on the node: " << got.err;
        EXPECT_EQ(got.out, values_of(trial) + "\n");
    }
    end(*holder);
}

TEST_F(MirrorEdges, MessageWaitingBeforeSetUpIsTakenByTheFirstInputCall) {
    const auto holder = hold_on_b("FIRST");
    for (int trial = 1; trial <= kTrials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const zuka::testing::Run put = zuka_on_b("mbx put FIRST " + values_of(trial));
        ASSERT_EQ(put.status, 0) << put.err;
        const zuka::testing::Run receiver = run(program("link_node") + " first FIRST 127.0.0.2 2");
        ASSERT_EQ(receiver.status, 0) << receiver.err;
        EXPECT_NE(receiver.out.find("took " + values_of(trial) + "\n"), std::string::npos)
            << receiver.out;
    }
    end(*holder);
}

}  // namespace
}  // namespace zuka::testing
