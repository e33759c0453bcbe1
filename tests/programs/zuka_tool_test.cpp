// The kernel tool as a user runs it: names, listing, data mailboxes, exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "kernel/inspect.h"
#include "support/process.h"
#include "support/run.h"
#include "zuka/zuka.h"

namespace {

using zuka::testing::fork_child;
using zuka::testing::join_child;
using zuka::testing::Notice;
using zuka::testing::program;
using zuka::testing::run;

std::string zuka_cmd(const std::string& args) {
    return program("zuka") + " " + args;
}

TEST(ZukaTool, EncodesAndDecodesNames) {
    auto r = run(zuka_cmd("name IFTASK mnt0 PLANT"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1753072292\n1402014\n61472183\n");
    r = run(zuka_cmd("name -d 1753072292"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "IFTASK\n");
    for (const char* bad : {"name -d 1", "name -d abc", "name -d 4294967296", "name"}) {
        r = run(zuka_cmd(bad));
        EXPECT_NE(r.status, 0) << bad;
        EXPECT_FALSE(r.err.empty()) << bad;
    }
}

// The help lists every command and tells the exit statuses; bad usage says so on standard error
// and exits 1.
TEST(ZukaTool, HelpListsTheCommandsAndBadUsageExitsOne) {
    auto r = run(zuka_cmd("--help"));
    EXPECT_EQ(r.status, 0);
    for (const char* command :
         {"name", "ls", "top", "timing", "set", "mbx", "gc", "check", "reset", "net"})
        EXPECT_NE(r.out.find("\n  " + std::string(command) + " "), std::string::npos) << command;
    EXPECT_NE(r.out.find("Exit status: 0 done"), std::string::npos) << r.out;
    r = run(zuka_cmd("mbx put --help"));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--force"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Message size:"), std::string::npos) << r.out;
    for (const char* bad : {"", "nosuch", "mbx", "mbx get", "ls -x", "gc now", "--node",
                            "top --iterations", "timing TASK --png"}) {
        r = run(zuka_cmd(bad));
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_FALSE(r.err.empty()) << bad;
        EXPECT_TRUE(r.out.empty()) << bad;
    }
}

TEST(ZukaTool, ListsObjectsNameFirstThenKind) {
    ZukaTask t = rt_task_init_schmod(nam2num("LSTSK"), 42, 0, 0, 0, 0xFF);
    ZukaSem s = rt_typed_sem_init(nam2num("LSSEM"), 3, ZUKA_SEM_COUNTING);
    ZukaMbx m = rt_typed_named_mbx_init(nam2num("LSMBX"), 24, ZUKA_MBX_FIFO);
    auto r = run(zuka_cmd("ls"));
    EXPECT_EQ(r.status, 0);
    std::istringstream lines(r.out);
    std::string setting, header, line, name, kind;
    std::getline(lines, setting);
    EXPECT_EQ(setting, "release-margin off");
    std::getline(lines, header);
    EXPECT_EQ(header.rfind("NAME", 0), 0u);
    std::map<std::string, std::string> rows;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        words >> name >> kind;
        rows[name] = kind;
        const std::map<std::string, std::string> detail = {{"LSTSK", "priority 42"},
                                                           {"LSSEM", "count 3"},
                                                           {"LSMBX", "capacity 24 held 0 users 1"}};
        if (auto d = detail.find(name); d != detail.end()) {
            EXPECT_NE(line.find(d->second), std::string::npos) << line;
        }
    }
    EXPECT_EQ(rows["LSTSK"], "task");
    EXPECT_EQ(rows["LSSEM"], "sem");
    EXPECT_EQ(rows["LSMBX"], "mbx");
    EXPECT_EQ(rt_named_mbx_delete(m), 0);
    EXPECT_EQ(rt_sem_delete(s), 0);
    EXPECT_EQ(rt_task_delete(t), 0);
}

TEST(ZukaTool, PutsAndGetsDataMessages) {
    ZukaMbx plant = rt_typed_named_mbx_init(nam2num("PLANT"), 16, ZUKA_MBX_FIFO);
    ZukaMbx scope = rt_typed_named_mbx_init(nam2num("RTS0"), 24, ZUKA_MBX_FIFO);
    ASSERT_NE(plant, 0u);
    ASSERT_NE(scope, 0u);
    // put overwrites with little-endian doubles; get takes one message of the capacity.
    EXPECT_EQ(run(zuka_cmd("mbx put PLANT 2 3")).status, 0);
    EXPECT_EQ(run(zuka_cmd("mbx put PLANT 2.5 -0.125")).status, 0);
    double got[2] = {};
    EXPECT_EQ(rt_mbx_receive_if(plant, got, 16), 0);
    EXPECT_EQ(got[0], 2.5);
    EXPECT_EQ(got[1], -0.125);
    EXPECT_EQ(run(zuka_cmd("mbx put PLANT 7 8")).status, 0);
    auto r = run(zuka_cmd("mbx get PLANT"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "7 8\n");
    r = run(zuka_cmd("mbx get PLANT"));
    EXPECT_EQ(r.status, 3);  // no whole message: nothing printed
    EXPECT_EQ(r.out, "");
    // Scope samples in single precision, several to a mailbox.
    const float samples[6] = {0.1f, 1.0f, 2.0f, 0.2f, 3.0f, 4.0f};
    EXPECT_EQ(rt_mbx_send_if(scope, samples, 24), 0);
    r = run(zuka_cmd("mbx get RTS0 --f32 --size 12"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0.100000001 1 2\n");
    r = run(zuka_cmd("mbx get RTS0 --size 12 --f32"));
    EXPECT_EQ(r.out, "0.200000003 3 4\n");

    // peek prints what get would take and leaves it: the loop's own reader still takes it, and
    // in a stream the oldest message is the one shown until it is taken.
    EXPECT_EQ(run(zuka_cmd("mbx put PLANT 1.5 -4")).status, 0);
    for (int look = 0; look < 2; ++look) {
        r = run(zuka_cmd("mbx peek PLANT"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "1.5 -4\n");
    }
    EXPECT_EQ(rt_mbx_receive_if(plant, got, 16), 0);
    EXPECT_EQ(got[0], 1.5);
    EXPECT_EQ(got[1], -4);
    r = run(zuka_cmd("mbx peek PLANT"));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(rt_mbx_send_if(scope, samples, 24), 0);
    EXPECT_EQ(run(zuka_cmd("mbx peek RTS0 --f32 --size 12")).out, "0.100000001 1 2\n");
    EXPECT_EQ(run(zuka_cmd("mbx get RTS0 --f32 --size 12")).out, "0.100000001 1 2\n");
    EXPECT_EQ(run(zuka_cmd("mbx peek RTS0 --f32 --size 12")).out, "0.200000003 3 4\n");
    EXPECT_EQ(run(zuka_cmd("mbx get RTS0 --f32 --size 12")).out, "0.200000003 3 4\n");
    // Of --f32 and --f64, the one given last counts.
    EXPECT_EQ(rt_mbx_send_if(scope, samples, 12), 0);
    r = run(zuka_cmd("mbx peek RTS0 --f32 --f64 --size 12"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--size 12 must be a multiple of 8"), std::string::npos) << r.err;
    EXPECT_EQ(run(zuka_cmd("mbx get RTS0 --f64 --size 12 --f32")).out, "0.100000001 1 2\n");

    // A value that starts with '-' is a value, also without a digit after the sign.
    r = run(zuka_cmd("mbx put PLANT -.5 -inf"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run(zuka_cmd("mbx get PLANT")).out, "-0.5 -inf\n");
    EXPECT_EQ(run(zuka_cmd("mbx put PLANT --size 8 -4 -1e3")).status, 0);
    EXPECT_EQ(run(zuka_cmd("mbx get PLANT")).out, "-4 -1000\n");

    struct Bad {
        const char* args;
        int status;
    };
    for (const Bad& b :
         {Bad{"mbx peek NOSUCH", 2}, Bad{"mbx peek PLANT --size 12", 1},
          Bad{"mbx peek PLANT --wide", 1}, Bad{"mbx peek", 1}, Bad{"mbx get NOSUCH", 2},
          Bad{"mbx put NOSUCH 1", 2}, Bad{"mbx put PLANT 1 2 3", 1}, Bad{"mbx put PLANT x", 1},
          Bad{"mbx get PLANT --size 12", 1}, Bad{"mbx get PLANT --size -8", 1},
          Bad{"mbx get TOOLONGNAME", 2}, Bad{"mbx get ''", 2}}) {
        r = run(zuka_cmd(b.args));
        EXPECT_EQ(r.status, b.status) << b.args;
        EXPECT_FALSE(r.err.empty()) << b.args;
    }
    EXPECT_EQ(rt_named_mbx_delete(plant), 0);
    EXPECT_EQ(rt_named_mbx_delete(scope), 0);
}

// A mailbox's message is its capacity unless --size names a smaller one, which must divide the
// capacity and the bytes held; values and sizes that would split a message need --force.
struct SizeCase {
    const char* args;  // after "mbx", on the mailbox SIZES
    int capacity;
    int preload;  // bytes sent first, in messages of `preload_message` bytes
    int preload_message;
    int status;
    int held_after;
};

TEST(ZukaTool, SizesThatWouldSplitMessagesAreRefused) {
    const SizeCase cases[] = {
        // a one-message mailbox (the plant's pair): one whole message only
        {"put SIZES 1 2", 16, 0, 16, 0, 16},
        {"put SIZES 7", 16, 16, 16, 1, 16},  // half a pair: the model would run on a spliced one
        {"put SIZES 7 --force", 16, 16, 16, 0, 16},
        {"put SIZES 1 2 3 --force", 16, 0, 16, 1, 0},  // does not fit at all
        {"put SIZES 7 --size 12", 16, 0, 16, 1, 0},
        {"get SIZES", 16, 16, 16, 0, 0},
        // a stream of 8-byte messages, named by --size
        {"put SIZES 7 --size 8", 32, 8, 8, 0, 16},
        {"put SIZES 7 8 --size 8", 32, 0, 8, 0, 16},
        {"get SIZES --size 8", 32, 16, 8, 0, 8},
        // a scope's stream of 12-byte samples
        {"get SIZES --f32 --size 12", 24, 12, 12, 0, 0},
        {"get SIZES --f32 --size 8", 36, 24, 12, 1, 24},  // 8 does not divide the capacity
        {"get SIZES --f32 --size 8", 24, 12, 12, 1, 12},  // nor the 12 bytes held
        {"get SIZES --f32 --size 8 --force", 36, 24, 12, 0, 16},
        {"get SIZES --f32 --size 24", 24, 12, 12, 1, 12},    // 12 held: not messages of 24
        {"get SIZES --f32 --size 12", 24, 0, 12, 3, 0},      // empty: no message
        {"get SIZES --size 12 --force", 24, 12, 12, 1, 12},  // not whole doubles, even forced
        {"get SIZES --size 48 --force", 24, 12, 12, 1, 12},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(std::string(c.args) + " on " + std::to_string(c.capacity) + " bytes holding " +
                     std::to_string(c.preload));
        ZukaMbx m = rt_typed_named_mbx_init(nam2num("SIZES"), c.capacity, ZUKA_MBX_FIFO);
        ASSERT_NE(m, 0u);
        std::vector<unsigned char> before(static_cast<size_t>(c.preload));
        for (size_t i = 0; i < before.size(); ++i)
            before[i] = static_cast<unsigned char>(i + 1);
        for (int off = 0; off < c.preload; off += c.preload_message)
            ASSERT_EQ(rt_mbx_send_if(m, before.data() + off, c.preload_message), 0);
        auto r = run(zuka_cmd(std::string("mbx ") + c.args));
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 1) {
            EXPECT_FALSE(r.err.empty());
        }
        int capacity = 0, held = 0;
        ASSERT_EQ(rt_mbx_info(m, &capacity, &held), 0);
        EXPECT_EQ(held, c.held_after);
        if (c.status != 0 && held > 0) {  // a refusal leaves the messages as they were
            std::vector<unsigned char> after(static_cast<size_t>(held));
            ASSERT_EQ(rt_mbx_receive_if(m, after.data(), held), 0);
            EXPECT_EQ(after, before);
        }
        EXPECT_EQ(rt_named_mbx_delete(m), 0);
    }
}

// `zuka gc` counts the dead programs that its own attach removed, which are nearly all of them;
// ended tools (the zuka that ran before it) are removed without being counted.
TEST(ZukaTool, GcCountsTheDeadProgramsItsAttachRemoved) {
    ASSERT_TRUE(zuka::kernel::attached());
    run(zuka_cmd("gc"));  // whatever earlier tests left
    for (int dead : {0, 1, 3}) {
        SCOPED_TRACE(dead);
        std::vector<pid_t> programs;
        for (int i = 0; i < dead; ++i) {
            Notice attached;
            programs.push_back(fork_child([&] {
                attached.post(zuka::kernel::attached() ? 1 : 0);
                for (;;)
                    pause();
                return 0;
            }));
            ASSERT_EQ(attached.wait(), 1);
        }
        EXPECT_EQ(run(zuka_cmd("ls")).status, 0);  // a tool that ends: not counted
        for (pid_t p : programs) {
            kill(p, SIGKILL);
            join_child(p);
        }
        auto r = run(zuka_cmd("gc"));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "removed " + std::to_string(dead) + " dead program" +
                             (dead == 1 ? "" : "s") + "\n");
    }
}

// The lines of `zuka ls -l` that follow the row of the object named `name`: its detail line.
std::string detail_of(const std::string& listing, const std::string& name) {
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(name + " ", 0) == 0) {
            std::getline(lines, line);
            return line;
        }
    }
    return "";
}

// The number after `word ` in a line, or -1.
long long number_after(const std::string& line, const std::string& word) {
    const size_t at = line.find(" " + word + " ");
    if (at == std::string::npos) return -1;
    return atoll(line.c_str() + at + word.size() + 2);
}

TEST(ZukaTool, LongListingShowsTaskTimingAndMailboxCounts) {
    std::atomic<bool> stop{false};
    std::atomic<int> steps{0};
    std::thread periodic([&] {
        ZukaTask t = rt_task_init_schmod(nam2num("LLPER"), 5, 0, 0, 0, 0xFF);
        if (t == 0) return;
        rt_task_make_periodic(t, rt_get_time() + 20'000'000, 20'000'000);
        while (!stop.load()) {
            rt_task_wait_period();
            steps.fetch_add(1);
        }
        rt_task_delete(t);
    });
    ZukaTask plain = rt_task_init_schmod(nam2num("LLPLN"), 5, 0, 0, 0, 0xFF);
    ZukaMbx m = rt_typed_named_mbx_init(nam2num("LLMBX"), 16, ZUKA_MBX_FIFO);
    ASSERT_NE(m, 0u);
    const double v[2] = {1, 2};
    EXPECT_EQ(rt_mbx_send_if(m, v, 16), 0);
    EXPECT_EQ(rt_mbx_send_if(m, v, 16), 16);  // full: refused
    EXPECT_TRUE(zuka::testing::eventually([&] { return steps.load() >= 3; }));
    auto r = run(zuka_cmd("ls -l"));
    stop.store(true);
    periodic.join();
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string task = detail_of(r.out, "LLPER");
    EXPECT_EQ(task.rfind("    period 20000.0 us", 0), 0u) << r.out;
    EXPECT_GE(number_after(task, "steps"), 3) << task;
    for (const char* field : {"p50", "p99", "p99.9", "max", "mean", "overruns", "skipped"})
        EXPECT_GE(number_after(task, field), 0) << field << " in " << task;
    // A task that is not periodic has no timing line: the next line is another object's row.
    EXPECT_EQ(detail_of(r.out, "LLPLN").rfind("    ", 0), std::string::npos) << r.out;
    const std::string mbx = detail_of(r.out, "LLMBX");
    EXPECT_EQ(number_after(" " + mbx, "sent"), 1) << mbx;
    EXPECT_EQ(number_after(mbx, "refused"), 1) << mbx;
    EXPECT_EQ(number_after(mbx, "busy"), 0) << mbx;
    EXPECT_EQ(number_after(mbx, "by"), getpid()) << mbx;
    // Without -l, one line an object.
    EXPECT_EQ(detail_of(run(zuka_cmd("ls")).out, "LLMBX").rfind("    ", 0), std::string::npos);
    EXPECT_EQ(rt_named_mbx_delete(m), 0);
    EXPECT_EQ(rt_task_delete(plain), 0);
}

TEST(ZukaTool, ReleaseMarginIsKeptInTheDomainAndListed) {
    // The setting heads the listing, above the table.
    auto first_line = [](const std::string& out) { return out.substr(0, out.find('\n')); };
    EXPECT_EQ(first_line(run(zuka_cmd("ls")).out), "release-margin off");
    auto r = run(zuka_cmd("set release-margin 100us"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "release-margin 100us\n");
    EXPECT_EQ(first_line(run(zuka_cmd("ls")).out), "release-margin 100us");
    int64_t margin = 0;
    ASSERT_TRUE(zuka::kernel::release_margin(&margin));
    EXPECT_EQ(margin, 100'000);
    for (const char* bad :
         {"set release-margin", "set release-margin 5", "set release-margin -1us",
          "set release-margin 2s", "set release-margin 3ms extra", "set other 1us"}) {
        r = run(zuka_cmd(bad));
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_FALSE(r.err.empty()) << bad;
    }
    EXPECT_EQ(run(zuka_cmd("set release-margin off")).status, 0);
    EXPECT_EQ(first_line(run(zuka_cmd("ls")).out), "release-margin off");
}

TEST(ZukaTool, TimingPrintsTheHistogramAndTopShowsTheTask) {
    std::atomic<bool> stop{false};
    std::atomic<int> steps{0};
    std::thread periodic([&] {
        ZukaTask t = rt_task_init_schmod(nam2num("TTPER"), 5, 0, 0, 0, 0xFF);
        if (t == 0) return;
        rt_task_make_periodic(t, rt_get_time() + 5'000'000, 5'000'000);
        while (!stop.load()) {
            rt_task_wait_period();
            steps.fetch_add(1);
        }
        rt_task_delete(t);
    });
    EXPECT_TRUE(zuka::testing::eventually([&] { return steps.load() >= 4; }));
    const std::string png = "/tmp/zuka-timing-" + std::to_string(getpid()) + ".png";
    auto r = run(zuka_cmd("timing TTPER --png " + png));
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string summary, header, line;
    std::getline(lines, summary);
    std::getline(lines, header);
    EXPECT_EQ(summary.rfind("TTPER period 5000.0 us steps ", 0), 0u) << summary;
    EXPECT_EQ(header.rfind("LATE_FROM_US", header.find_first_not_of(' ')),
              header.find_first_not_of(' '));
    long long releases = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string from, to;
        long long count = 0;
        words >> from >> to >> count;
        EXPECT_GT(count, 0) << line;
        releases += count;
    }
    EXPECT_EQ(releases, number_after(summary, "steps")) << "every release is in one bin";
    EXPECT_EQ(access(png.c_str(), F_OK), 0) << "the picture was drawn";
    unlink(png.c_str());
    // --reset starts the record again at the task's next wait.
    r = run(zuka_cmd("timing TTPER --reset"));
    EXPECT_EQ(r.status, 0);
    const int at_reset = steps.load();
    EXPECT_TRUE(zuka::testing::eventually([&] { return steps.load() >= at_reset + 2; }));
    zuka::kernel::TimingSnapshot t{};
    ASSERT_EQ(zuka::kernel::task_timing(nam2num("TTPER"), &t), 0);
    EXPECT_LT(t.steps, static_cast<uint64_t>(at_reset));
    // Two screens of top, each with the task's row; then it ends by itself.
    r = run(zuka_cmd("top --iterations 2"));
    EXPECT_EQ(r.status, 0) << r.err;
    size_t screens = 0, rows = 0;
    for (size_t at = 0; (at = r.out.find("zuka top:", at)) != std::string::npos; ++at)
        ++screens;
    for (size_t at = 0; (at = r.out.find("\nTTPER ", at)) != std::string::npos; ++at)
        ++rows;
    EXPECT_EQ(screens, 2u) << r.out;
    EXPECT_EQ(rows, 2u) << r.out;
    stop.store(true);
    periodic.join();
    EXPECT_EQ(run(zuka_cmd("timing NOSUCH")).status, 2);
    EXPECT_EQ(run(zuka_cmd("timing")).status, 1);
    // A task that never waits for a period has no record: no line of zeros, a refusal.
    ZukaTask plain = rt_task_init_schmod(nam2num("TTPLN"), 42, 0, 0, 0, 0xFF);
    r = run(zuka_cmd("timing TTPLN"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find("TTPLN has no timing record: it is not periodic"), std::string::npos)
        << r.err;
    rt_task_delete(plain);
}

TEST(ZukaTool, TopEndsOnSigint) {
    zuka::testing::Background top(zuka_cmd("top --iterations 1000"));
    ASSERT_TRUE(zuka::testing::eventually([&] { return !top.out().empty(); })) << top.err();
    top.signal(SIGINT);
    EXPECT_EQ(top.wait(5000), 0);
}

}  // namespace
