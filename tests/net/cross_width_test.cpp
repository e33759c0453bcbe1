// A host of one word width watches a node of the other through the node's agent: rtmon and zuka
// with --node give what the node's own tools give on the node itself. Node B is a domain of its
// own whose agent and rotor_drift come from one build; the host's rtmon and zuka come from the
// other (ZUKA_OTHER_WIDTH_TREE), in a domain of their own. The same comparison with both sides of
// this build shows that the comparison itself holds where the other width cannot run.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "remote_output.h"
#include "support/domain.h"
#include "support/run.h"
#include "zuka/gate.h"
#include "zuka/zuka.h"

namespace zuka::testing {
namespace {

using Result = zuka::testing::Run;

constexpr const char* kAddressB = "127.0.0.2";

// The folder of this build's programs.
std::string this_width() {
    const std::string zuka = program("zuka");
    return zuka.substr(0, zuka.rfind('/'));
}

// Why this machine cannot run the other width's programs as they run on a real node, or "".
std::string why_no_other_width() {
#ifndef ZUKA_OTHER_WIDTH_BIN
    return "this build was configured without ZUKA_OTHER_WIDTH_TREE (the other width's build)";
#else
    // The probe of scripts/run32-check: a 32-bit x86 program built and run.
    const Result probe = run(std::string("bash ") + ZUKA_SOURCE_DIR + "/scripts/run32-check");
    if (probe.status != 0)
        return "this machine runs no 32-bit x86 programs (scripts/run32-check failed: " +
               probe.err + ")";
    // It ran, but perhaps through an emulator registered with binfmt_misc, whose ZeroMQ programs
    // fail: then the kernel does not run i386 programs itself.
    if (DIR* d = opendir("/proc/sys/fs/binfmt_misc")) {
        std::string emulator;
        while (dirent* e = readdir(d)) {
            std::ifstream entry(std::string("/proc/sys/fs/binfmt_misc/") + e->d_name);
            std::stringstream text;
            text << entry.rdbuf();
            const std::string s = text.str();
            if (s.rfind("enabled", 0) == 0 && s.find("qemu-i386") != std::string::npos)
                emulator = e->d_name;
        }
        closedir(d);
        if (!emulator.empty())
            return "32-bit x86 programs run here only under qemu (binfmt_misc entry " + emulator +
                   "), where ZeroMQ programs fail; the kernel runs no i386 programs itself";
    }
    return "";
#endif
}

std::string other_width() {
#ifdef ZUKA_OTHER_WIDTH_BIN
    return ZUKA_OTHER_WIDTH_BIN;
#else
    return "";
#endif
}

class CrossWidth : public ::testing::Test {
  protected:
    // Node B runs the agent and rotor_drift of `node_bin`; the host runs the tools of `host_bin`.
    void compare(const std::string& node_bin, const std::string& host_bin) {
        // Domains of their own for each pairing: a domain keeps the layout of the width that
        // made it, and one that a failed pairing left must not stand in the next one's way.
        static int pairing = 0;
        const std::string suffix = std::to_string(++pairing);
        const std::string domain_b = test_domain() + "-b" + suffix;
        const std::string domain_host = test_domain() + "-host" + suffix;
        const auto on_b = [&](const std::string& tool, const std::string& args) {
            return run("env ZUKA_DOMAIN=" + domain_b + " " + node_bin + "/" + tool + " " + args);
        };
        const auto from_host = [&](const std::string& tool, const std::string& args) {
            return run("env ZUKA_DOMAIN=" + domain_host + " " + host_bin + "/" + tool + " --node " +
                       kAddressB + " " + args);
        };
        auto agent = std::make_unique<Background>("env ZUKA_DOMAIN=" + domain_b + " " + node_bin +
                                                  "/zuka net serve --bind " + kAddressB);
        ASSERT_TRUE(eventually([&] {
            return agent->out().find("serving") != std::string::npos || !agent->running();
        }));
        ASSERT_TRUE(agent->running()) << agent->err();
        Background target("env ZUKA_DOMAIN=" + domain_b + " " + node_bin + "/rotor_drift -f 600");
        EXPECT_TRUE(eventually([&] {
            return target_runs("env ZUKA_DOMAIN=" + domain_b + " " + node_bin + "/rtmon time");
        })) << target.err();

        // Each command with its exit status and a text its output holds on the node, so that two
        // failures alike do not pass for two answers alike.
        const struct {
            const char* args;
            int status;
            const char* holds;
        } rtmon_commands[] = {
            {"info", 0, "TEST"},
            {"get", 0, "G.FDBK"},
            {"set 'GAINBLK#G.FDBK[0]' 2.5", 0, ""},
            {"get 4 'SUMMATION#IPARAM[3][0]'", 0, "2.5"},
            {"brt", 0, ""},
        };
        for (const auto& c : rtmon_commands) {
            SCOPED_TRACE(std::string("rtmon ") + c.args);
            const Result local = on_b("rtmon", c.args);
            const Result remote = from_host("rtmon", c.args);
            EXPECT_EQ(local.status, c.status) << local.err;
            EXPECT_NE(local.out.find(c.holds), std::string::npos) << local.out;
            EXPECT_EQ(remote.status, local.status) << remote.err;
            EXPECT_EQ(remote.out, local.out) << remote.err;
            EXPECT_EQ(remote.err, local.err);
        }
        const Capture local = capture_of(on_b("rtmon", "scope TEST --duration 1"));
        const Capture remote = capture_of(from_host("rtmon", "scope TEST --duration 1"));
        EXPECT_GT(remote.rows, 3u);
        EXPECT_TRUE(remote.rows_well_formed);
        EXPECT_EQ(remote.summary, local.summary);

        const struct {
            const char* args;
            int status;
            const char* holds;  // in standard output or error
        } zuka_commands[] = {
            {"ls -l", 0, "\n    period 100000.0 us steps "},
            {"mbx get FDBK", 0, "\n"},
            {"mbx put PLANT 0.5 0.25", 0, ""},
            {"timing NOSUCH", 2, "no task named NOSUCH"},
        };
        for (const auto& c : zuka_commands) {
            SCOPED_TRACE(std::string("zuka ") + c.args);
            // Objects come and go with the agent's own work, and counts change with every step:
            // the same output once both look alike.
            Result local_run{}, remote_run{};
            EXPECT_TRUE(eventually([&] {
                local_run = on_b("zuka", c.args);
                // A get takes the message: the next one comes with the model's next step.
                if (strncmp(c.args, "mbx get", 7) == 0) usleep(150'000);
                remote_run = from_host("zuka", c.args);
                return local_run.status == c.status &&
                       (local_run.out + local_run.err).find(c.holds) != std::string::npos &&
                       remote_run.status == local_run.status &&
                       masked(remote_run.out) == masked(local_run.out) &&
                       remote_run.err == local_run.err;
            })) << "local:\n"
                << local_run.out << local_run.err << "remote:\n"
                << remote_run.out << remote_run.err;
        }
        // The values the model computes went the whole way, not only the shape of the lines.
        EXPECT_TRUE(eventually([&] {
            return std::regex_match(from_host("zuka", "mbx get FDBK").out,
                                    std::regex(R"(-?[0-9]+(\.[0-9]+)?(e[-+][0-9]+)?\n)"));
        }));

        EXPECT_EQ(from_host("rtmon", "stop").status, 0);
        EXPECT_EQ(target.wait(), 0) << target.err();
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->wait(5000), 0) << agent->err();
        run("env ZUKA_DOMAIN=" + domain_b + " " + node_bin + "/zuka reset");
        run("env ZUKA_DOMAIN=" + domain_host + " " + host_bin + "/zuka reset");
    }
};

TEST_F(CrossWidth, AHostOfThisWidthWatchesANodeOfTheOther) {
    if (const std::string why = why_no_other_width(); !why.empty()) GTEST_SKIP() << why;
    compare(other_width(), this_width());
}

TEST_F(CrossWidth, AHostOfTheOtherWidthWatchesANodeOfThisOne) {
    if (const std::string why = why_no_other_width(); !why.empty()) GTEST_SKIP() << why;
    compare(this_width(), other_width());
}

// A program's ports are numbers that the call word of the 32-bit machine carries above its 18
// bits of service code: below 2^14 however often a program takes and gives back ports.
TEST(CallWord, PortsStayWithinTheFourteenBitsOfThe32BitCallWord) {
    const std::string domain_b = test_domain() + "-b";
    Background agent("env ZUKA_DOMAIN=" + domain_b + " " + program("zuka") + " net serve --bind " +
                     kAddressB);
    ASSERT_TRUE(eventually(
        [&] { return agent.out().find("serving") != std::string::npos || !agent.running(); }));
    ASSERT_TRUE(agent.running()) << agent.err();
    in_addr b{};
    inet_aton(kAddressB, &b);
    const uint32_t name = nam2num("ZUKAPT");
    long last = 0;
    for (int i = 0; i < 300; ++i) {
        last = rt_remote_port(b.s_addr, 0, name);
        ASSERT_GT(last, 0) << i << ": " << zuka_error_text(last);
        ASSERT_LT(last, 1L << 14) << i;
        if (i < 299) {
            EXPECT_EQ(rt_remote_port(b.s_addr, last, 0), 0);
        }
    }
    // The last port still reaches the node through the word.
    long inner[1] = {static_cast<long>(name)};
    EXPECT_EQ(rt_remote_call((static_cast<unsigned long>(last) << 18) | ZS_GET_ADR, 0, inner,
                             sizeof inner),
              0);  // no object of that name on node B
    EXPECT_EQ(rt_remote_port(b.s_addr, last, 0), 0);
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(5000), 0) << agent.err();
    run("env ZUKA_DOMAIN=" + domain_b + " " + program("zuka") + " reset");
}

// An rpc's reply word travels as a signed 32-bit value: a caller's long gets it sign-extended,
// and a caller that names 4 bytes (as the 32-bit machine's block does) gets the same value.
TEST(CallWord, AnRpcReplyWordIsASigned32BitValueForEveryCaller) {
    const std::string domain_b = test_domain() + "-b";
    const std::string on_b = "env ZUKA_DOMAIN=" + domain_b + " ";
    Background agent(on_b + program("zuka") + " net serve --bind " + kAddressB);
    ASSERT_TRUE(eventually(
        [&] { return agent.out().find("serving") != std::string::npos || !agent.running(); }));
    ASSERT_TRUE(agent.running()) << agent.err();
    Background target(on_b + program("rotor_drift") + " -f 600");
    ASSERT_TRUE(eventually([&] { return target_runs(on_b + program("rtmon") + " time"); }))
        << target.err();

    in_addr b{};
    inet_aton(kAddressB, &b);
    const long port = rt_remote_port(b.s_addr, 0, nam2num("RTMON"));
    ASSERT_GT(port, 0) << zuka_error_text(port);
    const auto call = [&](unsigned code, unsigned long transfer, std::vector<long> inner) {
        return rt_remote_call((static_cast<unsigned long>(port) << 18) | code, transfer,
                              inner.data(), static_cast<int>(inner.size() * sizeof(long)));
    };
    const long host = call(ZS_GET_ADR, 0, {static_cast<long>(nam2num("IFTASK"))});
    ASSERT_GT(host, 0);
    const unsigned long rpc_transfer = 0x01180000;  // the reply word: word 3, its length word 4

    // 'x' is no request: the host interface answers -1. 'b' answers a handle.
    const struct {
        char request;
        long reply;  // 0: the base-rate task's handle, as a local rpc tells it
    } cases[] = {{'x', -1}, {'b', 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        long local = 0;
        if (c.reply == 0) {
            const Result brt = run(on_b + program("rtmon") + " brt");
            ASSERT_EQ(brt.status, 0) << brt.err;
            local = std::stol(brt.out);
        }
        long word = 12345;
        EXPECT_GT(call(ZS_RPC, rpc_transfer,
                       {host, c.request, reinterpret_cast<long>(&word), sizeof word}),
                  0);
        EXPECT_EQ(word, c.reply != 0 ? c.reply : local);
        int32_t narrow = 12345;
        EXPECT_GT(call(ZS_RPC, rpc_transfer,
                       {host, c.request, reinterpret_cast<long>(&narrow), sizeof narrow}),
                  0);
        EXPECT_EQ(narrow, word);
    }
    // A reply word of any other length is refused before it reaches the node.
    long word = 0;
    EXPECT_EQ(call(ZS_RPC, rpc_transfer, {host, 'x', reinterpret_cast<long>(&word), 2}),
              ZUKA_EINVAL);

    EXPECT_EQ(rt_remote_port(b.s_addr, port, 0), 0);
    EXPECT_EQ(run(on_b + program("rtmon") + " stop").status, 0);
    EXPECT_EQ(target.wait(), 0) << target.err();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(5000), 0) << agent.err();
    run(on_b + program("zuka") + " reset");
}

// The comparison above with host and node of this build: it runs on any machine.
TEST_F(CrossWidth, AHostOfThisWidthWatchesANodeOfThisWidth) {
    compare(this_width(), this_width());
}

}  // namespace
}  // namespace zuka::testing
