// Two nodes in two network namespaces joined by a veth pair, made and removed by the test: node
// B's agent serves off loopback (so through CURVE), a program on node A reads B's mailbox. The
// link taken down while it runs: its step goes on and holds its values, a set-up fails within
// its time-out, and once the link is up again the values flow without a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"

namespace zuka::testing {
namespace {

using Result = zuka::testing::Run;

constexpr const char* kAddressA = "10.77.0.1";
constexpr const char* kAddressB = "10.77.0.2";
constexpr const char* kPrefix = "zkns";

// The receiver's newest line "STEP sender-step value".
std::vector<double> newest(const Background& receiver) {
    std::istringstream in(receiver.out());
    std::vector<double> last;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<double> v;
        for (double x; words >> x;)
            v.push_back(x);
        if (v.size() == 3) last = v;
    }
    return last;
}

class NamespacesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        remove_leftovers();
        const std::string id = std::to_string(getpid());
        ns_a_ = std::string(kPrefix) + id + "a";
        ns_b_ = std::string(kPrefix) + id + "b";
        dev_a_ = "zk" + id + "a";
        dev_b_ = "zk" + id + "b";
        const Result made = run("ip netns add " + ns_a_);
        if (made.status != 0) GTEST_SKIP() << "cannot make network namespaces: " << made.err;
        made_ = true;
        const std::vector<std::string> steps = {
            "ip netns add " + ns_b_,
            "ip link add " + dev_a_ + " type veth peer name " + dev_b_,
            "ip link set " + dev_a_ + " netns " + ns_a_,
            "ip link set " + dev_b_ + " netns " + ns_b_,
            "ip -n " + ns_a_ + " addr add " + kAddressA + "/24 dev " + dev_a_,
            "ip -n " + ns_b_ + " addr add " + kAddressB + "/24 dev " + dev_b_,
            "ip -n " + ns_a_ + " link set lo up",
            "ip -n " + ns_b_ + " link set lo up",
            "ip -n " + ns_a_ + " link set " + dev_a_ + " up",
            "ip -n " + ns_b_ + " link set " + dev_b_ + " up",
        };
        for (const std::string& s : steps) {
            const Result r = run(s);
            if (r.status != 0)
                GTEST_SKIP() << "cannot join two namespaces (" << s << "): " << r.err;
        }
        char tmpl[] = "/tmp/zuka-netns-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        keys_ = tmpl;
        ASSERT_EQ(run(program("zuka") + " net keygen " + keys_ + "/k").status, 0);
        keys_ += "/k";
    }

    // Namespaces go with their end of the veth pair, whatever the test did.
    void TearDown() override {
        agent_.reset();
        if (made_) {
            run("ip netns del " + ns_a_);
            run("ip netns del " + ns_b_);
        }
        if (!keys_.empty()) std::filesystem::remove_all(std::filesystem::path(keys_).parent_path());
        // Node B's domain lives in this machine's shared memory, not in its namespace, which is
        // gone by now.
        run("ZUKA_DOMAIN=" + domain_b() + " " + program("zuka") + " reset");
    }

    // Namespaces of an earlier run of this test that was killed before its tear-down.
    static void remove_leftovers() {
        std::istringstream in(run("ip netns list").out);
        for (std::string line; std::getline(in, line);) {
            const std::string name = line.substr(0, line.find(' '));
            if (name.rfind(kPrefix, 0) != 0 || name.size() < strlen(kPrefix) + 2) continue;
            const std::string pid = name.substr(strlen(kPrefix), name.size() - strlen(kPrefix) - 1);
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            if (kill(atoi(pid.c_str()), 0) != 0) run("ip netns del " + name);
        }
    }

    std::string domain_b() const { return std::string(getenv("ZUKA_DOMAIN")) + "-b"; }
    std::string in_a(const std::string& command) const {
        return "ip netns exec " + ns_a_ + " env ZUKA_NET_KEYS=" + keys_ + " " + command;
    }
    std::string in_b(const std::string& command) const {
        return "ip netns exec " + ns_b_ + " env ZUKA_DOMAIN=" + domain_b() + " " + command;
    }
    void start_agent_b() {
        agent_ = std::make_unique<Background>(
            in_b(program("zuka") + " net serve --bind " + kAddressB + " --keys " + keys_));
        ASSERT_TRUE(eventually([&] {
            return agent_->out().find("serving") != std::string::npos || !agent_->running();
        }));
        ASSERT_TRUE(agent_->running()) << agent_->err();
    }

    bool made_ = false;
    std::string ns_a_, ns_b_, dev_a_, dev_b_, keys_;
    std::unique_ptr<Background> agent_;
};

TEST_F(NamespacesTest, ValuesCrossTheLinkAndTheReceiverHoldsWhileItIsDown) {
    start_agent_b();
    Background sender(in_b(program("link_node") + " send NSV 0 5.5"));
    Background receiver(in_a(program("link_node") + " recv NSV " + kAddressB + " 2"));
    ASSERT_TRUE(eventually([&] {
        const auto v = newest(receiver);
        return v.size() == 3 && v[2] == 5.5;
    })) << receiver.err()
        << sender.err();

    ASSERT_EQ(run("ip -n " + ns_a_ + " link set " + dev_a_ + " down").status, 0);
    // The step runs on: new lines, all with the last value and the sender's step it came with.
    const double held = newest(receiver)[1];
    const double step = newest(receiver)[0];
    ASSERT_TRUE(eventually([&] { return newest(receiver)[0] >= step + 100; }));
    const auto during = newest(receiver);
    EXPECT_EQ(during[2], 5.5);
    EXPECT_LE(during[1] - held, 10);  // at most what was on its way when the link went down
    // A set-up meanwhile fails within its time-out and says why.
    const Result late = run(in_a(program("link_node") + " recv LATE " + kAddressB + " 2"));
    EXPECT_EQ(late.status, 2);
    EXPECT_NE(late.err.find("no answer within the time-out"), std::string::npos) << late.err;

    ASSERT_EQ(run("ip -n " + ns_a_ + " link set " + dev_a_ + " up").status, 0);
    const double before = newest(receiver)[1];
    EXPECT_TRUE(eventually([&] { return newest(receiver)[1] > before; }, 30000)) << receiver.err();
    for (Background* p : {&sender, &receiver}) {
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait(), 0) << p->err();
    }
    agent_->signal(SIGTERM);
    EXPECT_EQ(agent_->wait(5000), 0) << agent_->err();
}

}  // namespace
}  // namespace zuka::testing
