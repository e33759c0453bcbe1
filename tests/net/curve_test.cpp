// An agent bound off loopback admits callers through CURVE only, and only those whose key is on
// its allowed list; the keys come from `zuka net keygen`, and a secret key that others may read
// is never used.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zmq.h>

#include <filesystem>
#include <string>

#include "net/keys.h"
#include "net/wire.h"
#include "support/run.h"

namespace zuka::testing {
namespace {

using namespace zuka::net;
using Result = zuka::testing::Run;

// This machine's first IPv4 address that is no loopback address; empty when it has none.
std::string outside_address() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string found;
    for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                  sizeof text);
        found = text;
    }
    freeifaddrs(list);
    return found;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class CurveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        address_ = outside_address();
        if (address_.empty()) GTEST_SKIP() << "this machine has no address off loopback";
        char tmpl[] = "/tmp/zuka-curve-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        endpoint_ = "tcp://" + address_ + ":" + std::to_string(net_port_from_environment());
    }
    void TearDown() override {
        if (agent_ != nullptr) {
            agent_->signal(SIGTERM);
            EXPECT_EQ(agent_->wait(5000), 0) << agent_->err();
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
        run("ZUKA_DOMAIN=" + domain() + " " + program("zuka") + " reset");
    }
    static std::string domain() { return std::string(getenv("ZUKA_DOMAIN")) + "-b"; }
    Result keygen(const std::string& dir) const {
        return run(program("zuka") + " net keygen " + dir);
    }
    std::unique_ptr<Background> start_agent(const std::string& keys) const {
        return std::make_unique<Background>("env ZUKA_DOMAIN=" + domain() + " " + program("zuka") +
                                            " net serve --bind " + address_ + " --keys " + keys);
    }

    std::string address_, dir_, endpoint_;
    std::unique_ptr<Background> agent_;
};

// A caller that speaks the wire format straight, with the keys it is given or none.
bool answered(const std::string& endpoint, const CallerKeys* keys) {
    void* ctx = zmq_ctx_new();
    void* s = zmq_socket(ctx, ZMQ_DEALER);
    const int zero = 0, wait_ms = 2000;
    zmq_setsockopt(s, ZMQ_LINGER, &zero, sizeof zero);
    zmq_setsockopt(s, ZMQ_RCVTIMEO, &wait_ms, sizeof wait_ms);
    if (keys != nullptr) {
        zmq_setsockopt(s, ZMQ_CURVE_SERVERKEY, keys->server_public.data(), 40);
        zmq_setsockopt(s, ZMQ_CURVE_PUBLICKEY, keys->public_key.data(), 40);
        zmq_setsockopt(s, ZMQ_CURVE_SECRETKEY, keys->secret_key.data(), 40);
    }
    zmq_connect(s, endpoint.c_str());
    const RequestHeader beat{
        kRequestMagic, static_cast<uint32_t>(Op::Heartbeat), 0x77, 0, 5, 0, 0, 0, 0, 0};
    zmq_send(s, &beat, sizeof beat, 0);
    ReplyHeader r{};
    const bool got = zmq_recv(s, &r, sizeof r, 0) == static_cast<int>(sizeof r);
    zmq_close(s);
    zmq_ctx_term(ctx);
    return got && r.magic == kReplyMagic && r.request == 5;
}

TEST_F(CurveTest, KeygenWritesOwnerOnlySecretsAndKeepsThem) {
    const std::string keys = dir_ + "/keys";
    const Result made = keygen(keys);
    ASSERT_EQ(made.status, 0) << made.err;
    const struct {
        const char* file;
        mode_t mode;
    } files[] = {{"server.key", 0600},
                 {"client.key", 0600},
                 {"server.pub", 0644},
                 {"client.pub", 0644},
                 {"allowed", 0644}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.file);
        EXPECT_EQ(mode_of(keys + "/" + f.file), f.mode);
    }
    EXPECT_EQ(mode_of(keys), 0700u);
    std::string secret, why;
    ASSERT_TRUE(read_secret_key(keys + "/server.key", secret, why)) << why;
    EXPECT_EQ(made.out.find(secret), std::string::npos);  // never shown

    const Result again = keygen(keys);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("already holds keys"), std::string::npos) << again.err;
    std::string kept;
    ASSERT_TRUE(read_secret_key(keys + "/server.key", kept, why));
    EXPECT_EQ(kept, secret);
}

TEST_F(CurveTest, AgentOffLoopbackAdmitsOnlyCallersWithAnAllowedKey) {
    const std::string keys = dir_ + "/node", stranger = dir_ + "/stranger";
    ASSERT_EQ(keygen(keys).status, 0);
    ASSERT_EQ(keygen(stranger).status, 0);
    agent_ = start_agent(keys);
    ASSERT_TRUE(eventually(
        [&] { return agent_->out().find("CURVE") != std::string::npos || !agent_->running(); }));
    ASSERT_TRUE(agent_->running()) << agent_->err();

    CallerKeys known, unknown;
    std::string why;
    ASSERT_TRUE(read_caller_keys(keys, known, why)) << why;
    ASSERT_TRUE(read_caller_keys(stranger, unknown, why)) << why;
    CallerKeys wrong_server = known, forged = known;
    wrong_server.server_public = unknown.server_public;  // it takes another node for this one
    forged.secret_key = unknown.secret_key;              // it shows a key it does not own
    unknown.server_public = known.server_public;         // it knows the node, the node not it
    // Each refused caller is logged with its address and why, once, however often it retries. A
    // caller without CURVE may hang up before its greeting names its mechanism: then the agent can
    // only tell that its handshake failed. A connection that ZeroMQ has closed before the agent
    // looks at it has no address left to tell.
    const struct {
        const char* what;
        const CallerKeys* keys;
        bool admitted;
        const char* logged;
        const char* or_logged;
    } callers[] = {
        {"allowed key", &known, true, nullptr, nullptr},
        {"unknown key", &unknown, false, "its key is not on the allowed list", nullptr},
        {"no CURVE", nullptr, false, "it does not authenticate with CURVE", "its handshake failed"},
        {"another server key", &wrong_server, false, "its CURVE handshake does not verify",
         nullptr},
        {"secret of another pair", &forged, false, "its CURVE handshake does not verify", nullptr},
    };
    for (const auto& c : callers) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(answered(endpoint_, c.keys), c.admitted);
        if (c.logged == nullptr) continue;
        EXPECT_TRUE(eventually([&] {
            // Named by its address even when ZeroMQ closed the connection before the agent
            // looked at it.
            const std::string log = agent_->err();
            const std::string line = "refused a caller from " + address_ + ": ";
            return log.find(line + c.logged) != std::string::npos ||
                   (c.or_logged != nullptr && log.find(line + c.or_logged) != std::string::npos);
        })) << agent_->err();
    }
    const std::string log = agent_->err();
    for (const char* reason : {"its key is not on the allowed list"}) {
        SCOPED_TRACE(reason);
        const size_t first = log.find(reason);
        EXPECT_NE(first, std::string::npos);
        EXPECT_EQ(log.find(reason, first + 1), std::string::npos) << log;  // once
    }

    // The tools take their keys from the keys folder.
    const std::string ls = program("zuka") + " --node " + address_ + " ls";
    const Result with_keys = run("ZUKA_NET_KEYS=" + keys + " " + ls);
    EXPECT_EQ(with_keys.status, 0) << with_keys.err;
    EXPECT_NE(with_keys.out.find("release-margin"), std::string::npos);
    const Result without = run("ZUKA_NET_KEYS=" + dir_ + "/none " + ls);
    EXPECT_EQ(without.status, 1);
    EXPECT_NE(without.err.find("need CURVE keys"), std::string::npos) << without.err;
}

TEST_F(CurveTest, AgentOffLoopbackRefusesToStartWithoutUsableKeys) {
    const std::string keys = dir_ + "/node", exposed = dir_ + "/exposed";
    ASSERT_EQ(keygen(keys).status, 0);
    ASSERT_EQ(keygen(exposed).status, 0);
    ASSERT_EQ(chmod((exposed + "/server.key").c_str(), 0644), 0);
    const struct {
        const char* what;
        std::string keys;
        const char* message;
    } cases[] = {
        {"no keys", dir_ + "/none", "needs CURVE keys"},
        {"a secret key others may read", exposed, "may be read by others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto agent = start_agent(c.keys);
        EXPECT_EQ(agent->wait(5000), 1);
        EXPECT_NE(agent->err().find(c.message), std::string::npos) << agent->err();
    }
}

}  // namespace
}  // namespace zuka::testing
