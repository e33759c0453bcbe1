// The node agent with several callers at once: each port is served by a task of its own, so a
// call that a task on the node keeps holds up its own caller only.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/node.h"
#include "net/wire.h"
#include "runtime/host_protocol.h"
#include "support/console.h"
#include "support/run.h"
#include "two_nodes.h"
#include "zuka/gate.h"
#include "zuka/zuka.h"

namespace zuka::testing {
namespace {

using namespace zuka::net;

constexpr unsigned long kRpcTransfer = transfer_word({0, 0, 3, 4});

long call(long port, unsigned code, unsigned long transfer, std::vector<long> inner) {
    return rt_remote_call((static_cast<unsigned long>(port) << 18) | code, transfer, inner.data(),
                          static_cast<int>(inner.size() * sizeof(long)));
}

long remote_rpc(long port, long task, long msg, long* reply) {
    return call(port, ZS_RPC, kRpcTransfer,
                {task, msg, reinterpret_cast<long>(reply), static_cast<long>(sizeof(long))});
}

// The first value of the last line a `link_node recv` printed; -1 before the first.
double last_received(const Background& reader) {
    const std::string out = reader.out();
    const size_t end = out.rfind('\n');
    if (end == std::string::npos) return -1;
    const size_t begin = out.rfind('\n', end - 1);
    long step = 0;
    double value = -1;
    if (sscanf(out.c_str() + (begin == std::string::npos ? 0 : begin + 1), "%ld %lf", &step,
               &value) != 2)
        return -1;
    return value;
}

using AgentUsersTest = TwoNodes;

// A task on node B takes a remote rpc and never answers: its caller waits for the agent's bound.
// Meanwhile another caller's rpcs are answered at once (within 50 ms each, a bound far above a
// trip on loopback, far below the 1.5 s the kept rpc lasts), and a mirror of a mailbox on B keeps
// bringing fresh values.
TEST_F(AgentUsersTest, RpcKeptByATaskHoldsUpOnlyItsOwnCaller) {
    Background sink(on_b(program("rpc_peer") + " sink SINK"));
    Background echo(on_b(program("rpc_peer") + " echo ECHO"));
    Background writer(on_b(program("link_node") + " send FLOW 0 5"));
    Background reader(program("link_node") + " recv FLOW 127.0.0.2 2");
    for (Background* p : {&sink, &echo, &writer, &reader})
        ASSERT_TRUE(eventually([&] { return p->out().find("ready") != std::string::npos; }))
            << p->err();
    ASSERT_TRUE(eventually([&] { return last_received(reader) > 0; })) << reader.err();

    const uint32_t b = node(kAddressB);
    const long slow_port = rt_remote_port(b, 0, nam2num("SLOW"));
    const long fast_port = rt_remote_port(b, 0, nam2num("FAST"));
    ASSERT_GT(slow_port, 0) << zuka_error_text(slow_port);
    ASSERT_GT(fast_port, 0) << zuka_error_text(fast_port);
    const long sink_task = call(slow_port, ZS_GET_ADR, 0, {static_cast<long>(nam2num("SINK"))});
    const long echo_task = call(fast_port, ZS_GET_ADR, 0, {static_cast<long>(nam2num("ECHO"))});
    ASSERT_GT(sink_task, 0);
    ASSERT_GT(echo_task, 0);

    std::atomic<bool> slow_done{false};
    long slow_result = 0;
    std::thread slow([&] {
        long reply = 0;
        slow_result = remote_rpc(slow_port, sink_task, 41, &reply);
        slow_done = true;
    });
    ASSERT_TRUE(eventually([&] { return sink.out().find("took 41") != std::string::npos; }));

    const double flowing_before = last_received(reader);
    for (long i = 0; i < 10; ++i) {
        long reply = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(remote_rpc(fast_port, echo_task, 100 + i, &reply), echo_task);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(reply, 101 + i);
        EXPECT_LT(took, std::chrono::milliseconds(50)) << "rpc " << i;
        // The mailbox calls of this port are not held up either.
        EXPECT_EQ(call(fast_port, ZS_GET_ADR, 0, {static_cast<long>(nam2num("FLOW"))}) > 0, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_GT(last_received(reader), flowing_before);
    // All of the above happened while the kept rpc was still waiting.
    EXPECT_FALSE(slow_done.load());
    slow.join();
    EXPECT_EQ(slow_result, ZUKA_ETIMEDOUT);

    EXPECT_EQ(rt_remote_port(b, slow_port, 0), 0);
    EXPECT_EQ(rt_remote_port(b, fast_port, 0), 0);
    for (Background* p : {&sink, &echo, &writer, &reader}) {
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait(5000), 0) << p->err();
    }
}

// The value an `rtmon get INDEX` printed (the last field of its one line); NaN when none.
double value_printed(const std::string& out) {
    const size_t end = out.find_last_not_of(" \n");
    if (end == std::string::npos || out.find('\n') + 1 != out.size()) return NAN;
    const size_t begin = out.find_last_of(' ', end);
    return strtod(out.c_str() + (begin == std::string::npos ? 0 : begin + 1), nullptr);
}

// A client of the target's host protocol that sends its requests itself, through a port of B's
// agent: "p" changes one element, "g" reads every element back.
class RawHostClient {
  public:
    bool open(std::string& why) {
        if (!node_.open("127.0.0.2", why)) return false;
        task_ = node_.get_adr(nam2num("IFTASK"));
        why = "no host interface task";
        return task_ > 0;
    }
    // Whether the change was applied.
    bool change(int32_t index, double value) {
        long running = 0;
        if (node_.rpc(static_cast<uint32_t>(task_), 'p', &running) <= 0) return false;
        int32_t ack = 0, result = 0, ignored = 0;
        return rpcx(&index, sizeof index, &ack, sizeof ack) &&
               rpcx(&value, sizeof value, &ack, sizeof ack) &&
               rpcx(&ignored, sizeof ignored, &result, sizeof result) &&
               result == RT_HOST_CHANGE_APPLIED;
    }
    // The records of every element, in order; empty when an exchange failed.
    std::vector<RtParamRecord> elements(int count) {
        std::vector<RtParamRecord> records(static_cast<size_t>(count));
        long running = 0;
        if (node_.rpc(static_cast<uint32_t>(task_), 'g', &running) <= 0) return {};
        for (RtParamRecord& rec : records) {
            char ask = 0;
            if (!rpcx(&ask, sizeof ask, &rec, sizeof rec)) return {};
        }
        return records;
    }

  private:
    bool rpcx(const void* msg, int size, void* reply, int reply_size) {
        return node_.rpcx(static_cast<uint32_t>(task_), msg, reply, size, reply_size) > 0;
    }
    zuka::net::RemoteNode node_;
    long task_ = 0;
};

// The value of element `index` in a console's answer that lists the elements; NaN without one.
double element_value(const httplib::Result& r, int index) {
    if (!r || r->status != 200) return NAN;
    const nlohmann::json j = nlohmann::json::parse(r->body, nullptr, false);
    if (!j.is_object() || !j.contains("elements") || !j["elements"].is_array()) return NAN;
    for (const nlohmann::json& e : j["elements"])
        if (e.value("index", -1) == index) return e.value("value", NAN);
    return NAN;
}

// Four clients of one target on node B at once, each through a port of its own: two `rtmon
// --node` loops (info, set and get of an element of their own), a remote console (`rtmon --node
// serve`, changing and reading an element of its own over HTTP) and a raw client of the host
// protocol. Every answer is the one to its own request and every change is applied once, as it
// is read back; a local rtmon beside them reads an element nobody changes, unaffected.
TEST_F(AgentUsersTest, FourRemoteClientsOfOneTargetEachGetTheirOwnAnswers) {
    Background target(on_b(program("rotor_drift") + " -f 600"));
    ASSERT_TRUE(eventually([&] { return target_runs(on_b(program("rtmon") + " time")); }))
        << target.err();
    const std::string remote = program("rtmon") + " --node 127.0.0.2 ";
    const zuka::testing::Run info = run(remote + "info");
    ASSERT_EQ(info.status, 0) << info.err;
    int elements = 0;
    ASSERT_EQ(sscanf(info.out.c_str() + info.out.find("parameters "), "parameters %d", &elements),
              1);
    ASSERT_GT(elements, 8);

    constexpr int kRtmonRounds = 100;  // each a set and a get, with an info every tenth
    constexpr int kRawRounds = 200;    // each a change and a read of every element
    std::atomic<int> failures{0};
    std::vector<std::string> notes(5);
    auto note = [&](int client, const std::string& what) {
        if (failures++ < 20) notes[client] += what + "\n";
    };
    std::vector<std::thread> clients;
    // The console of node B's target on this node, through a port of its own.
    Background console(program("rtmon") + " --node 127.0.0.2 serve --listen 127.0.0.1:0");
    int console_at = 0;
    ASSERT_TRUE(eventually([&] { return (console_at = served_port(console.out())) > 0; }))
        << console.err();
    // The rtmon loops change elements 1 and 3, the console element 5 (real parameters).
    for (int c = 0; c < 2; ++c) {
        clients.emplace_back([&, c] {
            const int element = 1 + 2 * c;
            for (int i = 0; i < kRtmonRounds; ++i) {
                const double value = 1000.0 * (c + 1) + i + 0.5;
                std::ostringstream set;
                set << remote << "set " << element << " " << value;
                const zuka::testing::Run s = run(set.str());
                if (s.status != 0) note(c, "set: " + s.err);
                const zuka::testing::Run g = run(remote + "get " + std::to_string(element));
                if (g.status != 0 || value_printed(g.out) != value)
                    note(c, "get after set " + std::to_string(value) + ": " + g.out + g.err);
                if (i % 10 == 0) {
                    const zuka::testing::Run n = run(remote + "info");
                    if (n.status != 0 || n.out.rfind("model rotor_drift\n", 0) != 0 ||
                        n.out.find("parameters " + std::to_string(elements)) == std::string::npos)
                        note(c, "info: " + n.out + n.err);
                }
            }
        });
    }
    clients.emplace_back([&] {
        httplib::Client http("127.0.0.1", console_at);
        http.set_read_timeout(10, 0);
        for (int i = 0; i < kRtmonRounds; ++i) {
            const double value = 3000.0 + i + 0.5;
            std::ostringstream body;
            body.precision(17);
            body << "{\"index\": 5, \"value\": " << value << "}";
            const httplib::Result set = http.Post("/api/param", body.str(), "application/json");
            if (!set || set->status != 200)
                note(2, "console set: " + (set ? set->body : std::string("no answer")));
            const double got = element_value(http.Get("/api/params"), 5);
            if (got != value)
                note(2,
                     "console get after set " + std::to_string(value) + ": " + std::to_string(got));
        }
    });
    // The raw client changes element 7 and reads every element back.
    clients.emplace_back([&] {
        RawHostClient raw;
        std::string why;
        if (!raw.open(why)) {
            note(3, "raw client: " + why);
            return;
        }
        for (int i = 0; i < kRawRounds; ++i) {
            const double value = 5000.0 + i + 0.25;
            if (!raw.change(7, value)) note(3, "change " + std::to_string(i) + " refused");
            const std::vector<RtParamRecord> records = raw.elements(elements);
            if (records.size() != static_cast<size_t>(elements)) {
                note(3, "get " + std::to_string(i) + " failed");
                continue;
            }
            if (records[7].value[0] != value)
                note(3, "element 7 reads " + std::to_string(records[7].value[0]));
            for (const RtParamRecord& r : records)
                if (strcmp(r.model, "rotor_drift") != 0) note(3, "a record of another reply");
        }
    });
    // A local rtmon on node B reads element 8, which nobody changes.
    std::atomic<bool> remote_done{false};
    const std::string local_get = on_b(program("rtmon") + " get 8");
    const double untouched = value_printed(run(local_get).out);
    int local_rounds = 0;
    std::thread local([&] {
        while (!remote_done) {
            const zuka::testing::Run g = run(local_get);
            if (g.status != 0 || value_printed(g.out) != untouched)
                note(4, "local: " + g.out + g.err);
            ++local_rounds;
        }
    });
    for (std::thread& t : clients)
        t.join();
    remote_done = true;
    local.join();
    EXPECT_EQ(failures.load(), 0) << notes[0] << notes[1] << notes[2] << notes[3] << notes[4];
    EXPECT_GT(local_rounds, 0);
    EXPECT_FALSE(std::isnan(untouched));
    // Each client's element holds its own last value.
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ(value_printed(run(remote + "get " + std::to_string(1 + 2 * c)).out),
                  1000.0 * (c + 1) + kRtmonRounds - 1 + 0.5);
    EXPECT_EQ(value_printed(run(remote + "get 5").out), 3000.0 + kRtmonRounds - 1 + 0.5);
    EXPECT_EQ(value_printed(run(remote + "get 7").out), 5000.0 + kRawRounds - 1 + 0.25);
    console.signal(SIGTERM);
    EXPECT_EQ(console.wait(), 0) << console.err();

    EXPECT_EQ(run(remote + "stop").status, 0);
    EXPECT_EQ(target.wait(), 0) << target.err();
}

}  // namespace
}  // namespace zuka::testing
