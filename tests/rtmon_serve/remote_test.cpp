// rtmon serve --node: the console, on node A, of a rotor_drift that runs on node B, reached
// through B's agent. It serves the target's tables, a stream of its samples, its changes and its
// stop as it does on the target's own node; rtmon is no task of either kernel; a node that stops
// answering shows on the page as the node's failure while the server answers on, and the console
// goes on once the agent answers again, also when it started anew.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "kernel/inspect.h"
#include "serve_fixture.h"
#include "support/run.h"
#include "two_nodes.h"

namespace rtmon_serve_test {
namespace {

using zuka::testing::run;
using zuka::testing::target_runs;
using zuka::testing::TwoNodes;

class ServeRemote : public ServedOn<TwoNodes> {
  protected:
    // rotor_drift in node B's domain, and its console on this node through B's agent.
    void serve_remote() {
        target_ = std::make_unique<Background>(on_b(program("rotor_drift") + " -f 600"));
        // The console reports whether the target runs: wait for its steps, not for its host task.
        ASSERT_TRUE(eventually([this] { return target_runs(on_b(program("rtmon") + " time")); }))
            << target_->err();
        open_console(std::string("--node ") + kAddressB + " serve --listen 127.0.0.1:0");
    }
    zuka::testing::Run zuka_remote(const std::string& args) const {
        return run(program("zuka") + " --node " + kAddressB + " " + args);
    }
    // The feedback of B's newest step; NaN when there is none to take.
    double fdbk() const {
        const auto r = zuka_remote("mbx get FDBK");
        return r.status == 0 ? atof(r.out.c_str()) : std::nan("");
    }
    // The console's state, an empty object when it did not answer.
    json state() {
        json j = get_json("/api/target");
        return j.is_object() ? j : json::object();
    }
    uint64_t samples() {
        const json j = state();
        if (!j.contains("scopes") || j["scopes"].empty()) return 0;
        return j["scopes"][0].value("samples", uint64_t{0});
    }
};

// The sample times of the stream's frames, read until they span `span` seconds of model time or
// the stream ends; *ordered is false when a time does not come after the one before.
std::vector<double> streamed_times(int port, double span, bool* ordered) {
    httplib::Client reader("127.0.0.1", port);
    reader.set_read_timeout(10, 0);
    std::vector<double> times;
    std::string got;
    *ordered = true;
    reader.Get("/api/stream", [&](const char* data, size_t n) {
        got.append(data, n);
        for (size_t end; (end = got.find("\n\n")) != std::string::npos; got.erase(0, end + 2)) {
            const std::string event = got.substr(0, end);
            const size_t at = event.find("event: samples\ndata: ");
            if (at == std::string::npos) continue;
            const json j = json::parse(event.substr(at + 21), nullptr, false);
            if (!j.is_object() || !j["d"].is_array() || !j["width"].is_number_integer()) {
                *ordered = false;
                return false;
            }
            const size_t width = j["width"].get<size_t>();
            for (size_t k = 0; k < j["d"].size(); k += width) {
                const double t = j["d"][k].get<double>();
                if (!times.empty() && t <= times.back()) *ordered = false;
                times.push_back(t);
            }
        }
        return times.empty() || times.back() - times.front() < span;
    });
    return times;
}

TEST_F(ServeRemote, ServesTheTablesSamplesChangesAndStopOfATargetOnAnotherNode) {
    ASSERT_NO_FATAL_FAILURE(serve_remote());
    EXPECT_NE(console_->out().find("console of IFTASK on node 127.0.0.2"), std::string::npos)
        << console_->out();
    const json target = get_json("/api/target");
    EXPECT_EQ(target["model"], "rotor_drift");
    EXPECT_EQ(target["task"], "IFTASK");
    EXPECT_EQ(target["running"], true);
    EXPECT_EQ(target["node_error"], "");
    ASSERT_EQ(target["scope_list"].size(), 1u) << target.dump();
    EXPECT_EQ(target["scope_list"][0]["name"], "TEST");
    EXPECT_EQ(target["scope_list"][0]["mailbox"], "RTS0");
    // The channels by the names the model gives them, asked for through the other node's agent.
    EXPECT_EQ(target["scope_list"][0]["labels"],
              json::array({"set point r", "measured speed: w + 2.0 + noise"}));

    json params = get_json("/api/params");
    ASSERT_TRUE(params.value("live", false)) << params.dump();
    ASSERT_GT(params["elements"].size(), 12u);
    EXPECT_EQ(params["elements"][4]["block"], "GAINBLK#G.FDBK");
    EXPECT_EQ(params["elements"][4]["value"], 1.0);

    bool ordered = false;
    const std::vector<double> times = streamed_times(port_, 1.0, &ordered);
    ASSERT_GT(times.size(), 5u);
    EXPECT_GE(times.back() - times.front(), 1.0);
    EXPECT_TRUE(ordered);

    // The kernel view is node B's: the target's objects, and no task of rtmon's, which is a task
    // of neither node.
    const json kernel = get_json("/api/kernel");
    ASSERT_TRUE(kernel.contains("objects")) << kernel.dump();
    bool iftask = false;
    for (const json& o : kernel["objects"]) {
        iftask |= o["name"] == "IFTASK" && o["target"] == true;
        EXPECT_FALSE(o.value("console", true)) << o.dump();
    }
    EXPECT_TRUE(iftask) << kernel.dump();
    std::vector<zuka::kernel::ObjectInfo> here;
    ASSERT_TRUE(zuka::kernel::list_objects(here));
    for (const auto& o : here)
        EXPECT_NE(o.owner_pid, console_->pid()) << o.kind;

    // The metrics are node B's too, with the programs its agent names and the node's address.
    auto m = client_->Get("/metrics");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->status, 200) << m->body;
    EXPECT_NE(m->body.find("rotordrift_task_steps_total{program=\"rotor_drift\",task=\"BRT0\","
                           "node=\"127.0.0.2\"} "),
              std::string::npos)
        << m->body;
    EXPECT_NE(m->body.find("rotordrift_mailbox_sends_total{program=\"rotor_drift\",mailbox="
                           "\"FDBK\",node=\"127.0.0.2\"} "),
              std::string::npos)
        << m->body;

    // Without the plant noise the feedback is the plant's first value times the gains.
    ASSERT_EQ(zuka_remote("mbx put PLANT 2 3").status, 0);
    auto r = post("/api/param", R"({"index": 7, "value": 0})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_TRUE(eventually([this] { return fdbk() == 2.0; }));
    r = post("/api/param", R"({"selector": "GAINBLK#G.FDBK[0]", "value": 2.5})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(json::parse(r->body)["applied"][0]["value"], 2.5);
    EXPECT_TRUE(eventually([this] { return fdbk() == 5.0; }));
    EXPECT_EQ(get_json("/api/params")["elements"][4]["value"], 2.5);

    r = post("/api/stop", "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(target_->wait(10000), 0) << target_->err();
    EXPECT_TRUE(eventually([this] { return state().value("ended", false); }));
}

TEST_F(ServeRemote, AnUnreachableNodeShowsOnThePageAndTheConsoleGoesOnWhenItAnswers) {
    ASSERT_NO_FATAL_FAILURE(serve_remote());
    ASSERT_TRUE(eventually([this] { return samples() > 5; }));

    agent_b_->signal(SIGSTOP);
    json target;
    EXPECT_TRUE(eventually(
        [&] {
            target = state();
            return target.value("node_error", "").find("node 127.0.0.2: no answer") !=
                   std::string::npos;
        },
        10000))
        << target.dump();
    EXPECT_FALSE(target.value("ended", true));
    // The server answers on: its state at once, the target's values with why they are old.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(get_json("/api/target").is_object());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
    const json params = get_json("/api/params");
    EXPECT_FALSE(params.value("live", true)) << params.dump();
    EXPECT_FALSE(params.value("why", "").empty());

    agent_b_->signal(SIGCONT);
    EXPECT_TRUE(eventually(
        [&] {
            target = state();
            return target.value("node_error", "x").empty() && target.value("error", "x").empty();
        },
        10000))
        << target.dump();
    uint64_t before = samples();
    EXPECT_TRUE(eventually([&] { return samples() > before + 5; }));

    // An agent started anew no longer knows the console's port: the console takes a new one.
    restart_agent_b();
    before = samples();
    EXPECT_TRUE(eventually([&] { return samples() > before + 5; }, 15000)) << state().dump();
    auto r = post("/api/param", R"({"index": 4, "value": 3})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    target = state();
    EXPECT_EQ(target.value("node_error", "x"), "") << target.dump();
    EXPECT_FALSE(target.value("ended", true));
    EXPECT_TRUE(target_->running());
}

}  // namespace
}  // namespace rtmon_serve_test
