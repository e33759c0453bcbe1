// rtmon as a control engineer uses it on a running rotor_drift: what the target has, tuning it
// while it runs, capturing its scope (also of the second of two targets), and the failures it
// must report with their exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/domain.h"
#include "support/process.h"
#include "support/run.h"
#include "zuka/zuka.h"

namespace {

using zuka::testing::Background;
using zuka::testing::eventually;
using zuka::testing::program;
using zuka::testing::run;
using zuka::testing::target_runs;

std::string rtmon(const std::string& args) {
    return program("rtmon") + " " + args;
}
std::string zuka_tool(const std::string& args) {
    return program("zuka") + " " + args;
}
bool exists(const char* name) {
    return rt_get_adr(nam2num(name)) != 0;
}
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}
// The value column of one element line of "rtmon get".
double value_of(const std::string& get_out) {
    std::istringstream in(get_out);
    std::string index, block, element;
    double v = -12345;
    in >> index >> block >> element >> v;
    return v;
}
// The feedback of the newest step; NaN when the step's message was already taken.
double fdbk() {
    auto r = run(zuka_tool("mbx get FDBK"));
    return r.status == 0 ? atof(r.out.c_str()) : std::numeric_limits<double>::quiet_NaN();
}

std::vector<std::vector<double>> read_csv(const std::string& path, std::string* header) {
    std::ifstream in(path);
    std::vector<std::vector<double>> rows;
    std::getline(in, *header);
    for (std::string l; std::getline(in, l);) {
        std::vector<double> row;
        std::istringstream cells(l);
        for (std::string c; std::getline(cells, c, ',');)
            row.push_back(atof(c.c_str()));
        rows.push_back(row);
    }
    return rows;
}

std::string temp_path(const char* name) {
    return "/tmp/" + zuka::testing::test_domain() + "-" + name;
}

class Rtmon : public ::testing::Test {
  protected:
    Background& start(const std::string& args, const char* task, const char* mailbox) {
        targets_.push_back(std::make_unique<Background>(program("rotor_drift") + " " + args));
        EXPECT_TRUE(eventually([&] { return exists(task) && exists(mailbox); }));
        return *targets_.back();
    }
    void TearDown() override {
        for (auto& t : targets_) {
            t->signal(SIGTERM);
            EXPECT_EQ(t->wait(5000), 0);
        }
    }
    std::vector<std::unique_ptr<Background>> targets_;
};

TEST_F(Rtmon, InfoListsTheElementsInOrderAndTheScope) {
    start("", "IFTASK", "RTS0");
    auto r = run(rtmon("info"));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto l = lines(r.out);
    ASSERT_EQ(l.size(), 3u + 17u + 2u + 2u) << r.out;
    EXPECT_EQ(l[0], "model rotor_drift");
    EXPECT_TRUE(l[1] == "state running" || l[1] == "state not running") << l[1];
    EXPECT_EQ(l[2], "parameters 17");
    const char* const expected[17] = {
        "0 C_ZUKA_BLK#RPARAM[1] Value[0] 0.1",  "1 C_ZUKA_BLK#RPARAM[1] Value[1] 1",
        "2 C_ZUKA_BLK#RPARAM[2] Value[0] 0.1",  "3 C_ZUKA_BLK#RPARAM[2] Value[1] 1",
        "4 GAINBLK#G.FDBK Value[0] 1",          "5 GAINBLK#RPARAM[4] Value[0] 1",
        "6 GAINBLK#G.Noise.Output Value[0] 1",  "7 GAINBLK#G.Noise.Plant Value[0] 1",
        "8 C_ZUKA_BLK#IPARAM[1] Value[0] 69",   "9 C_ZUKA_BLK#IPARAM[1] Value[1] 1",
        "10 C_ZUKA_BLK#IPARAM[2] Value[0] 123", "11 C_ZUKA_BLK#IPARAM[2] Value[1] 1",
        "12 SUMMATION#IPARAM[3] Value[0] 1",    "13 SUMMATION#IPARAM[3] Value[1] 1",
        "14 SUMMATION#IPARAM[4] Value[0] 1",    "15 SUMMATION#IPARAM[4] Value[1] 1",
        "16 EVTGEN_f#IPARAM[5] Value[0] 1"};
    for (int k = 0; k < 17; ++k) {
        std::istringstream in(l[3 + k]);
        std::string a, b, c, d;
        in >> a >> b >> c >> d;
        EXPECT_EQ(a + " " + b + " " + c + " " + d, expected[k]);
    }
    EXPECT_EQ(l[20], "instruments 1");
    std::istringstream scope(l[21]);
    std::vector<std::string> w;
    for (std::string s; scope >> s;)
        w.push_back(s);
    EXPECT_EQ(w, (std::vector<std::string>{"scope", "TEST", "channels", "2", "sampling", "0.1", "s",
                                           "mailbox", "RTS0"}));
    // Its channels by the names the model gives them.
    EXPECT_EQ(l[22], "    1  set point r");
    EXPECT_EQ(l[23], "    2  measured speed: w + 2.0 + noise");
}

TEST_F(Rtmon, SetChangesWhatTheModelSendsFromTheNextStep) {
    Background& target = start("-v", "IFTASK", "RTS0");
    ASSERT_EQ(run(zuka_tool("mbx put PLANT 2 3")).status, 0);
    // Without the plant noise the feedback is the first plant value times the gains.
    auto r = run(rtmon("set GAINBLK#G.Noise.Plant[0] 0"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(eventually([] { return fdbk() == 2.0; }));
    r = run(rtmon("set GAINBLK#G.FDBK[0] 2.5"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(value_of(r.out), 2.5);
    EXPECT_TRUE(eventually([] { return fdbk() == 5.0; }));
    r = run(rtmon("set 12 -1.7"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(value_of(r.out), -1) << "the integer element keeps the truncated value";
    auto g = lines(run(rtmon("get 4 SUMMATION#IPARAM[3][0]")).out);
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(value_of(g[0]), 2.5);
    EXPECT_EQ(value_of(g[1]), -1);
    // Several pairs go as one batch.
    r = run(rtmon("set 4 1 GAINBLK#RPARAM[4][0] 3"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(eventually([] { return fdbk() == 6.0; }));
    target.signal(SIGTERM);
    ASSERT_EQ(target.wait(5000), 0);
    const std::string out = target.out();
    for (const char* line :
         {"RPAR1[7] : 0.000000e+00.\n", "RPAR1[4] : 2.500000e+00.\n", "IPAR1[4] : -1.\n",
          "RPAR1[4] : 1.000000e+00.\n", "RPAR1[5] : 3.000000e+00.\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
}

TEST_F(Rtmon, BadSelectorsAndValuesChangeNothing) {
    start("", "IFTASK", "RTS0");
    const auto before = run(rtmon("get")).out;
    const char* const bad[] = {"set 4 abc",          "set 4 nan",
                               "set 17 1",           "set 4 1 99 2",
                               "set G.FDBX 1",       "set RPARAM[1] 1",
                               "set 4 1 5",          "set 4 1 5 x",
                               "get 4 GAINBLK#X[0]", "set GAINBLK#G.FDBK[1] 1"};
    for (const char* args : bad) {
        auto r = run(rtmon(args));
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_NE(r.err, "") << args;
    }
    EXPECT_EQ(run(rtmon("get")).out, before);
}

// A parameter by its name alone, with or without its block type; an element of a longer one must
// be named; a name that matches nothing brings the closest ones.
TEST_F(Rtmon, SelectorsByShortNameAndTheClosestNamesWhenNoneMatches) {
    start("", "IFTASK", "RTS0");
    struct Case {
        const char* selector;
        const char* out;  // the element's line, or null
        const char* err;  // the refusal, or null
    };
    const Case cases[] = {
        {"G.FDBK", "  4  GAINBLK#G.FDBK               Value[0]   1\n", nullptr},
        {"GAINBLK#G.FDBK", "  4  GAINBLK#G.FDBK               Value[0]   1\n", nullptr},
        {"G.FDBK[0]", "  4  GAINBLK#G.FDBK               Value[0]   1\n", nullptr},
        {"RPARAM[4]", "  5  GAINBLK#RPARAM[4]            Value[0]   1\n", nullptr},
        {"RPARAM[1][1]", "  1  C_ZUKA_BLK#RPARAM[1]         Value[1]   1\n", nullptr},
        {"RPARAM[1]", nullptr,
         "rtmon: parameter RPARAM[1] has 2 elements: say which, as RPARAM[1][0] to RPARAM[1][1]\n"},
        {"G.FDBX", nullptr, "rtmon: no parameter element G.FDBX; did you mean GAINBLK#G.FDBK?\n"},
        {"g.noise.plant", nullptr,
         "rtmon: no parameter element g.noise.plant; did you mean GAINBLK#G.Noise.Plant?\n"},
        {"G.FDBK[3]", nullptr,
         "rtmon: no parameter element G.FDBK[3]: GAINBLK#G.FDBK has 1 element\n"},
        {"17", nullptr, "rtmon: no parameter element 17: the target has 17 (0 to 16)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        const auto r = run(rtmon(std::string("get '") + c.selector + "'"));
        EXPECT_EQ(r.status, c.out != nullptr ? 0 : 1);
        EXPECT_EQ(r.out, c.out != nullptr ? c.out : "");
        EXPECT_EQ(r.err, c.err != nullptr ? c.err : "");
    }
    // An integer element keeps the value truncated, and rtmon says so.
    const auto truncated = run(rtmon("set 'IPARAM[1][0]' 2.7"));
    EXPECT_EQ(truncated.status, 0);
    EXPECT_EQ(truncated.out, "  8  C_ZUKA_BLK#IPARAM[1]         Value[0]   2\n");
    EXPECT_EQ(truncated.err,
              "rtmon: C_ZUKA_BLK#IPARAM[1] Value[0] is an integer: 2.7 was taken as 2\n");
    // A set by the short name changes the element that the full selector names.
    ASSERT_EQ(run(rtmon("set G.FDBK 2.5")).status, 0);
    EXPECT_EQ(run(rtmon("get GAINBLK#G.FDBK[0]")).out,
              "  4  GAINBLK#G.FDBK               Value[0]   2.5\n");
}

// A tuned set survives a restart: saved to a file, loaded back as one batch; a file with one line
// that names no element, or saved from another model, changes nothing.
TEST_F(Rtmon, ParamsSaveAndLoadAsOneBatch) {
    start("", "IFTASK", "RTS0");
    const std::string file = "/tmp/rtmon-params-" + std::to_string(getpid()) + ".txt";
    ASSERT_EQ(run(rtmon("set G.FDBK 2.5 'IPARAM[1][0]' 7")).status, 0);
    auto r = run(rtmon("params save " + file));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "saved 17 values of model rotor_drift to " + file + "\n");
    const std::string tuned = run(rtmon("get")).out;
    std::ifstream saved(file);
    std::stringstream text;
    text << saved.rdbuf();
    EXPECT_NE(text.str().find("\n# model rotor_drift\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("\nGAINBLK#G.FDBK[0] 2.5\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("\nC_ZUKA_BLK#IPARAM[1][0] 7\n"), std::string::npos) << text.str();

    ASSERT_EQ(run(rtmon("set G.FDBK 1 'IPARAM[1][0]' 69 G.Noise.Plant 0")).status, 0);
    r = run(rtmon("params load " + file));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run(rtmon("get")).out, tuned);

    struct Bad {
        const char* text;
        const char* err;
    };
    const Bad bad[] = {
        {"G.FDBK 4\nG.FDBX 4\n", ":2: no parameter element G.FDBX; did you mean GAINBLK#G.FDBK?"},
        {"# model bypassdriver\nG.FDBK 4\n", ":1: saved from model bypassdriver"},
        {"G.FDBK 4\nG.Noise.Plant x\n", ":2: not a number: x"},
        {"G.FDBK 4\nGAINBLK#G.FDBK[0] 5\n", ":2: GAINBLK#G.FDBK[0] is set again (line 1)"},
        {"# nothing\n", " sets no element"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.text);
        std::ofstream(file, std::ios::trunc) << b.text;
        r = run(rtmon("params load " + file));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(file + b.err), std::string::npos) << r.err;
        EXPECT_EQ(run(rtmon("get")).out, tuned);
    }
    unlink(file.c_str());
}

TEST_F(Rtmon, ScopeWritesRowsWithoutGapsAndAPicture) {
    start("", "IFTASK", "RTS0");
    const std::string csv = temp_path("t.csv"), png = temp_path("t.png");
    auto r = run(rtmon("scope TEST --duration 3 --csv " + csv + " --png " + png));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string header;
    auto rows = read_csv(csv, &header);
    EXPECT_EQ(header, "time,set point r,measured speed: w + 2.0 + noise");
    ASSERT_GE(rows.size(), 25u);
    EXPECT_LE(rows.size(), 35u);
    // The time column is the clock read at each step, so a step released late on a busy machine
    // shows late; a lost sample instead shifts every later row by a whole period. Row k must be
    // the k-th period after the run's usual offset, within half a period.
    std::vector<double> offsets;
    for (size_t k = 0; k < rows.size(); ++k) {
        ASSERT_EQ(rows[k].size(), 3u);
        offsets.push_back(rows[k][0] - 0.1 * static_cast<double>(k));
    }
    std::vector<double> sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    const double usual = sorted[sorted.size() / 2];
    for (size_t k = 0; k < rows.size(); ++k)
        EXPECT_LT(std::fabs(offsets[k] - usual), 0.05) << "row " << k << " at " << rows[k][0];
    EXPECT_NE(r.err.find(std::to_string(rows.size()) + " samples from RTS0, 0 lost"),
              std::string::npos)
        << r.err;
    std::ifstream picture(png, std::ios::binary);
    char magic[4] = {};
    picture.read(magic, 4);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
    unlink(csv.c_str());
    unlink(png.c_str());
}

// A capture ends when its duration has passed: a duration that is no finite number of seconds
// would never pass, so it is refused before anything is read, as "set" refuses such a value.
TEST_F(Rtmon, ScopeRefusesADurationThatNeverPasses) {
    start("", "IFTASK", "RTS0");
    struct Case {
        const char* duration;
        int status;
    };
    const Case cases[] = {{"nan", 1},   {"NaN", 1}, {"-nan", 1}, {"inf", 1},
                          {"1e999", 1}, {"-1", 1},  {"0.5", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.duration);
        const auto r = run(rtmon(std::string("scope TEST --duration ") + c.duration), 10000);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_NE(r.err.find("samples from RTS0"), std::string::npos) << r.err;
            continue;
        }
        EXPECT_TRUE(r.out.empty()) << r.out.size() << " bytes of samples written";
        EXPECT_NE(r.err.find("--duration"), std::string::npos) << r.err;
    }
}

// A picture that cannot be written is refused before the capture, not after it, and no picture
// ever comes out on the terminal.
TEST_F(Rtmon, ScopeRefusesAPictureItCannotWriteBeforeItCaptures) {
    start("", "IFTASK", "RTS0");
    // The capture would take 30 s; the run is bounded well below that.
    const auto r =
        run(rtmon("scope TEST --duration 30 --png /nonexistent-rtmon-folder/a.png"), 10000);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot write /nonexistent-rtmon-folder/a.png: no folder "
                         "/nonexistent-rtmon-folder"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out.size() << " bytes on standard output";
}

// A start order to a target that runs changes nothing, and rtmon says so instead of "started".
TEST_F(Rtmon, StartOnARunningTargetSaysItAlreadyRuns) {
    start("", "IFTASK", "RTS0");
    ASSERT_TRUE(eventually([&] { return target_runs(rtmon("time")); }));
    const auto r = run(rtmon("start"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find("rtmon: the target IFTASK already runs (model time "), std::string::npos)
        << r.err;
}

TEST_F(Rtmon, EachOfTwoTargetsIsReadFromItsOwnScope) {
    start("", "IFTASK", "RTS0");
    start("-n IFTSK2", "IFTSK2", "RTS1");
    // The second target's channel 2 (link 8) becomes exactly 0; the first's stays the noise.
    ASSERT_EQ(run(rtmon("--name IFTSK2 set 5 0 6 0")).status, 0);
    EXPECT_NE(run(rtmon("--name IFTSK2 info")).out.find("mailbox RTS1"), std::string::npos);
    struct Case {
        const char* name;
        bool zero;
    };
    for (const Case& c : {Case{"IFTSK2", true}, Case{"IFTASK", false}}) {
        SCOPED_TRACE(c.name);
        const std::string csv = temp_path(c.name);
        auto r =
            run(rtmon(std::string("--name ") + c.name + " scope TEST --duration 1 --csv " + csv));
        ASSERT_EQ(r.status, 0) << r.err;
        std::string header;
        auto rows = read_csv(csv, &header);
        EXPECT_GE(rows.size(), 5u);
        for (const auto& row : rows)
            EXPECT_EQ(row.at(2) == 0.0, c.zero);
        unlink(csv.c_str());
    }
}

// A target started with a scope prefix of its own (-i) is found without --prefix: its program owns
// the mailboxes.
TEST_F(Rtmon, AScopeIsFoundWithoutItsPrefix) {
    start("-n IFTSK3 -i ABC", "IFTSK3", "ABC0");
    auto r = run(rtmon("--name IFTSK3 info"));
    EXPECT_NE(r.out.find("mailbox ABC0\n"), std::string::npos) << r.out;
    r = run(rtmon("--name IFTSK3 scope TEST --duration 0.5"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(" samples from ABC0, 0 lost"), std::string::npos) << r.err;
    // A prefix given is the one used.
    r = run(rtmon("--name IFTSK3 scope TEST --prefix RTS --duration 0.5"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("owns 0 mailboxes with the prefix RTS"), std::string::npos) << r.err;
}

TEST_F(Rtmon, EverySubcommandHasHelp) {
    for (const char* sub : {"", "info", "get", "set", "scope", "start", "stop", "time", "brt"}) {
        auto r = run(rtmon(std::string(sub) + " --help"));
        EXPECT_EQ(r.status, 0) << sub;
        EXPECT_NE(r.out.find("Usage"), std::string::npos) << sub;
    }
}

struct FailureCase {
    const char* what;
    const char* args;
    int status;
    const char* says;
};

TEST(RtmonFailures, NoTargetAndBadUsage) {
    const FailureCase cases[] = {
        {"no such target", "--name NOPE info", 2, "no target"},
        {"no such target for a scope", "--name NOPE scope TEST", 2, "no target"},
        {"a name of seven characters", "--name IFTASK2 time", 1, "1 to 6 characters"},
        {"no subcommand", "", 1, "subcommand"},
        {"an unknown subcommand", "frob", 1, "subcommand"},
        {"set without a value", "set", 1, "required"},
    };
    for (const FailureCase& c : cases) {
        auto r = run(rtmon(c.args));
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
    }
}

// A target stand-in in a child process: it takes the request word and then ends, or answers it
// and never takes the next message.
struct FakeTargetCase {
    const char* what;
    bool dies;
    const char* says;
};

TEST(RtmonFailures, ATargetThatEndsOrStallsMidRequest) {
    const FakeTargetCase cases[] = {{"ends after the reply word", true, "it ended"},
                                    {"stalls after the reply word", false, "did not answer"}};
    for (const FakeTargetCase& c : cases) {
        SCOPED_TRACE(c.what);
        zuka::testing::Notice ready;
        pid_t child = zuka::testing::fork_child([&] {
            ZukaTask me = rt_task_init_schmod(nam2num("FAKEIF"), 50, 0, 0, 0, 0xFF);
            if (me == 0) return 1;
            ready.post();
            long word = 0;
            long from = rt_receive(0, &word);
            if (from <= 0) return 1;
            rt_return(static_cast<ZukaTask>(from), 17);
            if (c.dies) return 0;  // the task goes with its program
            pause();
            return 0;
        });
        ASSERT_GT(child, 0);
        ASSERT_EQ(ready.wait(), 1);
        auto r = run(rtmon("--name FAKEIF info"));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("'c' request failed half-way"), std::string::npos) << r.err;
        kill(child, SIGKILL);
        zuka::testing::join_child(child);
    }
}

}  // namespace
