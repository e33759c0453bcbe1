// Two nodes on this machine: node A is the test's own domain with its agent on 127.0.0.1, node
// B a second domain with its agent on 127.0.0.2, both on the port that ZUKA_NET_PORT names.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <memory>
#include <string>

#include "support/run.h"

namespace zuka::testing {

class TwoNodes : public ::testing::Test {
  protected:
    static constexpr const char* kAddressA = "127.0.0.1";
    static constexpr const char* kAddressB = "127.0.0.2";

    void SetUp() override;
    void TearDown() override;

    // Starts (again) the agent of a node and waits until it serves.
    std::unique_ptr<Background> start_agent(const std::string& domain, const char* address);
    void restart_agent_b();
    // A command line run in node B's domain.
    std::string on_b(const std::string& command) const;
    zuka::testing::Run zuka_on_b(const std::string& args) const;

    static uint32_t node(const char* address);

    std::string domain_b_;
    std::unique_ptr<Background> agent_a_, agent_b_;
};

}  // namespace zuka::testing
