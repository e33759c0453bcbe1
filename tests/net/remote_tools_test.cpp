// rtmon and zuka with --node: a target and the objects of node B's domain, reached from node A
// through B's agent, give what the same commands give on B itself; a stopped agent makes them
// fail within their time-out with a reason, and once it goes on they work again.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "remote_output.h"
#include "support/run.h"
#include "two_nodes.h"

namespace zuka::testing {
namespace {

using Result = zuka::testing::Run;

class RemoteToolsTest : public TwoNodes {
  protected:
    Result rtmon_on_b(const std::string& args) const {
        return run(on_b(program("rtmon") + " " + args));
    }
    // From node A, through B's agent.
    Result rtmon_remote(const std::string& args) const {
        return run(program("rtmon") + " --node " + kAddressB + " " + args);
    }
    Result zuka_remote(const std::string& args) const {
        return run(program("zuka") + " --node " + kAddressB + " " + args);
    }
    std::unique_ptr<Background> start_target() {
        auto target = std::make_unique<Background>(on_b(program("rotor_drift") + " -f 600"));
        EXPECT_TRUE(eventually([&] { return target_runs(on_b(program("rtmon") + " time")); }))
            << target->err();
        return target;
    }
};

TEST_F(RemoteToolsTest, RtmonOnAnotherNodeGivesWhatItGivesOnTheNodeItself) {
    auto target = start_target();
    const char* commands[] = {
        "info",
        "get",
        "get 4 'SUMMATION#IPARAM[3][0]'",
        "set 'GAINBLK#G.FDBK[0]' 2.5",
        "set 4 1 5 2",
        "get 4 5",
        "brt",
        "get 'NOSUCH[0]'",
        "set 4",
        "--name NOPE info",
    };
    for (const char* args : commands) {
        SCOPED_TRACE(args);
        const Result local = rtmon_on_b(args);
        const Result remote = rtmon_remote(args);
        EXPECT_EQ(remote.status, local.status) << remote.err;
        EXPECT_EQ(remote.out, local.out);
        EXPECT_EQ(remote.err.empty(), local.err.empty()) << remote.err;
    }
    const std::regex time_line(R"([0-9]+\.[0-9]{6} running\n)");
    EXPECT_TRUE(std::regex_match(rtmon_remote("time").out, time_line));

    const Capture local = capture_of(rtmon_on_b("scope TEST --duration 1"));
    const Capture remote = capture_of(rtmon_remote("scope TEST --duration 1"));
    EXPECT_GT(local.rows, 3u);
    EXPECT_GT(remote.rows, 3u);
    EXPECT_TRUE(remote.rows_well_formed);
    EXPECT_EQ(remote.summary, local.summary);

    const Result stop = rtmon_remote("stop");
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, "stopping\n");
    EXPECT_EQ(target->wait(), 0) << target->err();
}

TEST_F(RemoteToolsTest, ZukaOnAnotherNodeListsItsObjectsAndMovesValues) {
    Background sender(on_b(program("link_node") + " send GETME 0 4.5"));
    Background receiver(on_b(program("link_node") + " recv PUTME 0 2"));
    ASSERT_TRUE(eventually([&] { return zuka_on_b("ls").out.find("PUTME") != std::string::npos; }));
    ASSERT_TRUE(eventually([&] { return zuka_on_b("ls").out.find("GETME") != std::string::npos; }));
    // Objects come and go with the agent's own work: the same listing, once both look alike.
    // The agent's tasks are left out: every caller's port has one, the remote listing's own too.
    const std::regex agent_task("#[0-9]+ +task +" + std::to_string(agent_b_->pid()) + " [^\n]*\n");
    const auto without_agent = [&](const std::string& listing) {
        return std::regex_replace(listing, agent_task, "");
    };
    EXPECT_TRUE(eventually([&] {
        const Result remote = zuka_remote("ls");
        return remote.status == 0 &&
               without_agent(remote.out) == without_agent(zuka_on_b("ls").out);
    }));

    const Result got = zuka_remote("mbx get GETME");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(std::regex_match(got.out, std::regex(R"([0-9]+ 4\.5\n)"))) << got.out;
    EXPECT_EQ(zuka_remote("mbx put PUTME 6 7").status, 0);
    EXPECT_TRUE(eventually([&] { return receiver.out().find(" 6 7\n") != std::string::npos; }))
        << receiver.out();

    // A look through the agent leaves the message for the mailbox's reader on node B.
    Background holder(on_b(program("link_node") + " hold HELD 0"));
    ASSERT_TRUE(eventually([&] { return zuka_on_b("ls").out.find("HELD") != std::string::npos; }));
    ASSERT_EQ(zuka_on_b("mbx put HELD 1.5 -4").status, 0);
    for (int look = 0; look < 2; ++look) {
        const Result peek = zuka_remote("mbx peek HELD");
        EXPECT_EQ(peek.status, 0) << peek.err;
        EXPECT_EQ(peek.out, "1.5 -4\n");
    }
    EXPECT_EQ(zuka_on_b("mbx get HELD").out, "1.5 -4\n");
    EXPECT_EQ(zuka_remote("mbx peek HELD").status, 3);

    const struct {
        const char* what;
        std::string command;
        int status;
        const char* message;
    } refusals[] = {
        {"no such mailbox", "--node 127.0.0.2 mbx get NOSUCH", 2, "no mailbox named NOSUCH"},
        {"no such mailbox to look at", "--node 127.0.0.2 mbx peek NOSUCH", 2,
         "no mailbox named NOSUCH"},
        {"no such task", "--node 127.0.0.2 timing NOSUCH", 2, "no task named NOSUCH"},
        {"not whole messages", "--node 127.0.0.2 mbx put PUTME 1", 1, "part of one"},
        {"a command not served", "--node 127.0.0.2 gc", 1, "--node serves ls, timing, top"},
        {"no address", "--node nowhere ls", 1, "not an IPv4 address"},
        {"no agent there", "--node 127.0.0.3 ls", 1, "node 127.0.0.3: no answer"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        const Result run_ = run(program("zuka") + " " + r.command);
        EXPECT_EQ(run_.status, r.status);
        EXPECT_NE(run_.err.find(r.message), std::string::npos) << run_.err;
    }
    for (Background* p : {&sender, &receiver}) {
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait(), 0) << p->err();
    }
}

// The steps of a `zuka timing` answer, -1 without one.
long steps_of(const Result& r) {
    std::smatch m;
    return std::regex_search(r.out, m, std::regex(R"(^BRT0 period 100000\.0 us steps ([0-9]+) )"))
               ? std::stol(m[1])
               : -1;
}

TEST_F(RemoteToolsTest, ZukaTimingListingAndTopOnAnotherNodeGiveWhatTheyGiveOnTheNodeItself) {
    auto target = start_target();
    const char* commands[] = {"ls -l", "timing BRT0", "top", "timing NOSUCH"};
    for (const char* args : commands) {
        SCOPED_TRACE(args);
        // Objects come and go with the agent's own work, and the figures change with every step:
        // the same output once both look alike.
        Result local{}, remote{};
        EXPECT_TRUE(eventually([&] {
            local = zuka_on_b(args);
            remote = zuka_remote(args);
            return remote.status == local.status && masked(remote.out) == masked(local.out) &&
                   remote.err == local.err;
        })) << "local:\n"
            << local.out << local.err << "remote:\n"
            << remote.out << remote.err;
    }
    // The figures themselves come over: the base-rate task's period, and the steps it made. The
    // record holds the period from the task's first periodic wait on, which may come after the
    // target says it runs.
    Result listing{};
    EXPECT_TRUE(eventually([&] {
        listing = zuka_remote("ls -l");
        return listing.out.find("\n    period 100000.0 us steps ") != std::string::npos;
    })) << listing.out;
    long before = 0;
    ASSERT_TRUE(eventually([&] { return (before = steps_of(zuka_remote("timing BRT0"))) >= 20; }));

    // A reset through the agent starts the node's record again.
    const Result reset = zuka_remote("timing BRT0 --reset");
    EXPECT_EQ(reset.status, 0) << reset.err;
    EXPECT_NE(reset.out.find("reset: the record of BRT0 starts again at its next periodic wait"),
              std::string::npos);
    EXPECT_TRUE(eventually([&] {
        const long after = steps_of(zuka_on_b("timing BRT0"));
        return after >= 0 && after < before;
    }));

    EXPECT_EQ(rtmon_remote("stop").status, 0);
    EXPECT_EQ(target->wait(), 0) << target->err();
}

TEST_F(RemoteToolsTest, StoppedAgentFailsTheToolsWithinTheirTimeOutAndServesAgainAfterIt) {
    auto target = start_target();
    const std::string info = rtmon_on_b("info").out;
    agent_b_->signal(SIGSTOP);
    const std::vector<std::string> rtmon_commands = {"info", "get 4", "time", "stop"};
    for (const std::string& args : rtmon_commands) {
        SCOPED_TRACE(args);
        const Result r = rtmon_remote(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("node 127.0.0.2: no answer within the time-out"), std::string::npos)
            << r.err;
    }
    const Result ls = zuka_remote("ls");
    EXPECT_EQ(ls.status, 1);
    EXPECT_NE(ls.err.find("node 127.0.0.2: no answer within the time-out"), std::string::npos);

    // Nothing restarts: the agent goes on, and so do the tools.
    agent_b_->signal(SIGCONT);
    EXPECT_TRUE(eventually(
        [&] { return target_runs(program("rtmon") + " --node " + kAddressB + " time"); }));
    EXPECT_EQ(rtmon_remote("info").out, info);
    EXPECT_EQ(rtmon_remote("stop").status, 0);
    EXPECT_EQ(target->wait(), 0) << target->err();
}

}  // namespace
}  // namespace zuka::testing
