// A running rotor_drift watched by "rtmon serve" on a free loopback port (or the address a test
// names), both ended by their ids when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/console.h"
#include "support/process.h"
#include "support/run.h"
#include "zuka/zuka.h"

namespace rtmon_serve_test {

using nlohmann::json;
using zuka::testing::Background;
using zuka::testing::eventually;
using zuka::testing::program;
using zuka::testing::served_port;

inline bool exists(const char* name) {
    return rt_get_adr(nam2num(name)) != 0;
}

// The console and its target over a fixture base of the test's choice (the plain one, or two
// nodes for a console of another node's target).
template <class Base>
class ServedOn : public Base {
  protected:
    // Starts rotor_drift with `target_args`, then the console listening at `listen`.
    void serve(const std::string& target_args = "", const std::string& listen = "127.0.0.1:0") {
        serve_target(program("rotor_drift") + " " + target_args, listen);
    }
    // The same for another target program (command line and all) with the task IFTASK and the
    // scope mailbox RTS0.
    void serve_target(const std::string& command, const std::string& listen = "127.0.0.1:0") {
        target_ = std::make_unique<Background>(command);
        ASSERT_TRUE(eventually([] { return exists("IFTASK") && exists("RTS0"); }));
        // Its host interface answers before its base-rate task runs (slowly so under an
        // emulator): the console is opened on a target that runs.
        ASSERT_TRUE(eventually([] {
            return zuka::testing::target_runs(program("rtmon") + " time");
        })) << "the target does not run";
        open_console("serve --listen " + listen);
    }
    // Starts rtmon with `args`, a serve command, and a client of the address it prints.
    void open_console(const std::string& args) {
        console_ = std::make_unique<Background>(program("rtmon") + " " + args);
        ASSERT_TRUE(eventually([this] { return (port_ = served_port(console_->out())) > 0; }))
            << console_->err();
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_read_timeout(10, 0);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

    httplib::Result post(const std::string& path, const std::string& body,
                         const httplib::Headers& headers = {}) {
        return client_->Post(path.c_str(), headers, body, "application/json");
    }
    json get_json(const std::string& path) {
        auto r = client_->Get(path.c_str());
        if (!r || r->status != 200) return json();
        return json::parse(r->body, nullptr, false);
    }
    // Ends the console first (it must end on SIGTERM, whatever its pages do), then the target.
    void TearDown() override {
        if (console_) {
            console_->signal(SIGTERM);
            EXPECT_EQ(console_->wait(10000), 0) << console_->err();
        }
        if (target_ && target_->running()) {
            target_->signal(SIGTERM);
            EXPECT_EQ(target_->wait(5000), 0);
        }
        Base::TearDown();
    }

    std::unique_ptr<Background> target_, console_;
    std::unique_ptr<httplib::Client> client_;
    int port_ = 0;
};

using Served = ServedOn<::testing::Test>;

}  // namespace rtmon_serve_test
