// Mailbox blocks whose mailbox lives on another node: the values reach the other node both ways,
// a receiver holds its values while the node is unreachable, and the link comes back by itself
// when the node's agent does.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"
#include "two_nodes.h"

namespace zuka::testing {
namespace {

// The receiver's lines "STEP v1 v2 ...", newest last.
std::vector<std::vector<double>> lines_of(const Background& receiver) {
    std::vector<std::vector<double>> lines;
    std::istringstream in(receiver.out());
    std::string line;
    while (std::getline(in, line)) {
        if (line == "ready") continue;
        std::istringstream words(line);
        std::vector<double> v;
        for (double x; words >> x;)
            v.push_back(x);
        lines.push_back(v);
    }
    return lines;
}

// The sender's step count and value that the receiver shows last; {0, 0} before any.
std::pair<double, double> newest(const Background& receiver) {
    const auto lines = lines_of(receiver);
    if (lines.empty() || lines.back().size() != 3) return {0, 0};
    return {lines.back()[1], lines.back()[2]};
}

bool moves_on(const Background& receiver) {
    const double before = newest(receiver).first;
    return eventually([&] { return newest(receiver).first > before; });
}

using LinkTest = TwoNodes;

TEST_F(LinkTest, ValuesWrittenOnOneNodeAreReadOnTheOtherBothWays) {
    const struct {
        const char* what;
        std::string sender, receiver;
    } cases[] = {
        {"sender on A, mailbox on B", program("link_node") + " send AB 127.0.0.2 42.5",
         on_b(program("link_node") + " recv AB 0 2")},
        {"mailbox and sender on B, receiver on A", on_b(program("link_node") + " send BA 0 7.25"),
         program("link_node") + " recv BA 127.0.0.2 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Background receiver(c.receiver);
        Background sender(c.sender);
        const double value = c.what[0] == 's' ? 42.5 : 7.25;
        EXPECT_TRUE(eventually([&] { return newest(receiver).second == value; }))
            << receiver.err() << sender.err();
        EXPECT_TRUE(moves_on(receiver));  // fresh values, not one that stayed
        for (Background* p : {&sender, &receiver}) {
            p->signal(SIGTERM);
            EXPECT_EQ(p->wait(), 0) << p->err();
        }
    }
    EXPECT_EQ(zuka_on_b("ls").out.find("AB"), std::string::npos);
    EXPECT_EQ(zuka_on_b("ls").out.find("BA"), std::string::npos);
}

TEST_F(LinkTest, ReceiverHoldsWhileTheNodeIsUnreachableAndGoesOnWhenItIsBack) {
    Background sender(on_b(program("link_node") + " send HOLD 0 3.5"));
    Background receiver(program("link_node") + " recv HOLD 127.0.0.2 2");
    ASSERT_TRUE(eventually([&] { return newest(receiver).second == 3.5; })) << receiver.err();

    const struct {
        const char* what;
        int signal;
    } faults[] = {{"agent stopped", SIGSTOP}, {"agent killed", SIGKILL}};
    for (const auto& f : faults) {
        SCOPED_TRACE(f.what);
        agent_b_->signal(f.signal);
        if (f.signal == SIGKILL) agent_b_->wait();
        // The receiver's steps go on and show the last values they had, never zeros.
        const size_t seen = lines_of(receiver).size();
        ASSERT_TRUE(eventually([&] { return lines_of(receiver).size() >= seen + 30; }));
        const auto lines = lines_of(receiver);
        const std::vector<double>& last = lines.back();
        EXPECT_EQ(last[2], 3.5);
        EXPECT_EQ(lines[lines.size() - 10][1], last[1]);  // held: the sender's step stands still
        // A set-up meanwhile fails within its time-out, and says why.
        if (f.signal == SIGSTOP) {
            const zuka::testing::Run r = run(program("link_node") + " recv LATE 127.0.0.2 2");
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find("no answer within the time-out"), std::string::npos) << r.err;
        }
        if (f.signal == SIGSTOP)
            agent_b_->signal(SIGCONT);
        else
            agent_b_ = start_agent(domain_b_, kAddressB);
        EXPECT_TRUE(moves_on(receiver)) << receiver.err();
    }
    for (Background* p : {&sender, &receiver}) {
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait(), 0) << p->err();
    }
}

TEST_F(LinkTest, SenderReachesTheNodeAgainAfterItsAgentRestarts) {
    Background receiver(on_b(program("link_node") + " recv AGAIN 0 2"));
    Background sender(program("link_node") + " send AGAIN 127.0.0.2 9");
    ASSERT_TRUE(eventually([&] { return newest(receiver).second == 9; })) << sender.err();
    restart_agent_b();
    EXPECT_TRUE(moves_on(receiver));
    for (Background* p : {&sender, &receiver}) {
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait(), 0) << p->err();
    }
}

}  // namespace
}  // namespace zuka::testing
