/*
 * Gives each test two running agents, each with a domain of its own, and runs command lines in the
 * second domain. SetUp derives that domain's name from the test's own, and the helpers for node B
 * pass it on through the environment. Tear-down ends both agents before it resets the second
 * domain.
 */
#include "two_nodes.h"

#include <arpa/inet.h>
#include <signal.h>

#include "support/domain.h"

namespace zuka::testing {

void TwoNodes::SetUp() {
    domain_b_ = test_domain() + "-b";
    agent_a_ = start_agent(test_domain(), kAddressA);
    agent_b_ = start_agent(domain_b_, kAddressB);
}

void TwoNodes::TearDown() {
    // A test may have left an agent stopped by SIGSTOP, and a stopped process acts on SIGTERM only
    // once SIGCONT lets it go on.
    for (auto* agent : {&agent_a_, &agent_b_}) {
        if (*agent == nullptr) continue;
        (*agent)->signal(SIGCONT);
        (*agent)->signal(SIGTERM);
        EXPECT_EQ((*agent)->wait(5000), 0) << (*agent)->err();
        agent->reset();
    }
    run("ZUKA_DOMAIN=" + domain_b_ + " " + program("zuka") + " reset");
}

std::unique_ptr<Background> TwoNodes::start_agent(const std::string& domain, const char* address) {
    auto agent = std::make_unique<Background>("env ZUKA_DOMAIN=" + domain + " " + program("zuka") +
                                              " net serve --bind " + address);
    // An agent that exits early ends the wait too, and the check below then shows its error
    // output.
    const bool serving = eventually(
        [&] { return agent->out().find("serving") != std::string::npos || !agent->running(); });
    EXPECT_TRUE(serving && agent->running()) << agent->err();
    return agent;
}

void TwoNodes::restart_agent_b() {
    agent_b_->signal(SIGCONT);
    agent_b_->signal(SIGTERM);
    EXPECT_EQ(agent_b_->wait(5000), 0);
    agent_b_ = start_agent(domain_b_, kAddressB);
}

std::string TwoNodes::on_b(const std::string& command) const {
    return "env ZUKA_DOMAIN=" + domain_b_ + " " + command;
}

Run TwoNodes::zuka_on_b(const std::string& args) const {
    return run(on_b(program("zuka") + " " + args));
}

uint32_t TwoNodes::node(const char* address) {
    in_addr a{};
    inet_aton(address, &a);
    return a.s_addr;
}

}  // namespace zuka::testing
