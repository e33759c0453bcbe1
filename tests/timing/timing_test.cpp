// Timing a user sees with the tools, on a target whose steps and scope the test controls: steps
// that outlast their period counted as overruns with the step of the last one, and scope samples
// the kernel refused while no client drained the mailbox, equal to those rtmon finds missing.
// Counts, never times.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/inspect.h"
#include "support/domain.h"
#include "support/run.h"
#include "zuka/zuka.h"

namespace {

using zuka::testing::Background;
using zuka::testing::eventually;
using zuka::testing::program;
using zuka::testing::run;

// 249 channels make 1000-byte samples: the scope's mailbox holds five of them, so with nobody
// draining it fills within five periods of 20 ms.
const std::string kScopeTarget = program("timing_target") + " 20000 249 none";

bool exists(const char* name) {
    return rt_get_adr(nam2num(name)) != 0;
}

// The kernel's count of sends the mailbox refused for lack of room; -1 when it is not there.
long long refused(const char* mailbox) {
    std::vector<zuka::kernel::ObjectInfo> objects;
    if (!zuka::kernel::list_objects(objects)) return -1;
    for (const auto& o : objects)
        if (o.kind == "mbx" && o.name == nam2num(mailbox)) return static_cast<long long>(o.refused);
    return -1;
}

// The row of the object `name` in a listing of zuka, or with next, the line after it.
std::string row_of(const std::string& listing, const std::string& name, bool next = false) {
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + " ", 0) != 0) continue;
        if (next) std::getline(lines, line);
        return line;
    }
    return "";
}

long long number_after(const std::string& line, const std::string& word) {
    const size_t at = (" " + line).find(" " + word + " ");
    return at == std::string::npos ? -1 : atoll(line.c_str() + at + word.size() + 1);
}

struct Summary {
    long samples = -1, lost = -1;
    long long during = -1, total = -1;
};

// rtmon scope's last line on standard error.
Summary summary_of(const std::string& err) {
    Summary s;
    const size_t at = err.rfind("rtmon: ", err.find(" samples from "));
    if (at != std::string::npos) {
        sscanf(err.c_str() + at,
               "rtmon: %ld samples from %*s %ld lost; refused by the kernel: %lld while capturing, "
               "%lld in all",
               &s.samples, &s.lost, &s.during, &s.total);
    }
    return s;
}

// The step numbers (channel 1) of the samples rtmon printed, rows of "time value..." separated
// by `sep`; the header line of a CSV is skipped.
std::vector<long> steps_of(const std::string& rows, char sep) {
    std::vector<long> steps;
    std::istringstream in(rows);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(sep);
        if (line.empty() || line[0] == 't' || at == std::string::npos) continue;
        steps.push_back(atol(line.c_str() + at + 1));
    }
    return steps;
}

// The step numbers missing between the first and the last sample.
long long missing(const std::vector<long>& steps) {
    long long gaps = 0;
    for (size_t k = 1; k < steps.size(); ++k)
        gaps += steps[k] - steps[k - 1] - 1;
    return gaps;
}

TEST(TimingTools, OverrunsAreCountedWithTheStepOfTheLastOne) {
    // Steps 3 and 6 outlast their period, so the waits of steps 4 and 7 are overruns.
    Background target(program("timing_target") + " 50000 1 3,6");
    ASSERT_TRUE(eventually([] {
        zuka::kernel::TimingSnapshot t{};
        return zuka::kernel::task_timing(nam2num("BRT0"), &t) == 0 && t.steps >= 9;
    })) << target.err();
    auto ls = run(program("zuka") + " ls -l");
    ASSERT_EQ(ls.status, 0) << ls.err;
    auto timing = run(program("zuka") + " timing BRT0");
    ASSERT_EQ(timing.status, 0) << timing.err;
    for (const std::string& line : {row_of(ls.out, "BRT0", true), row_of(timing.out, "BRT0")}) {
        EXPECT_EQ(number_after(line, "overruns"), 2) << line;
        EXPECT_NE(line.find("(last at step 7)"), std::string::npos) << line;
    }
    // zuka top names the program and ends the task's row with the overruns.
    auto top = run(program("zuka") + " top --iterations 1");
    ASSERT_EQ(top.status, 0) << top.err;
    EXPECT_NE(row_of(top.out, std::to_string(target.pid())).find(" timing_target "),
              std::string::npos)
        << top.out;
    const std::string row = row_of(top.out, "BRT0");
    EXPECT_EQ(row.substr(row.find_last_of(' ') + 1), "2") << top.out;
    target.signal(SIGINT);
    EXPECT_EQ(target.wait(), 0) << target.err();
}

TEST(TimingTools, SendsRefusedWhileNobodyDrainedAreTheSamplesAKeptCaptureMisses) {
    Background target(kScopeTarget);
    ASSERT_TRUE(eventually([] { return exists("IFTASK") && refused("RTS0") >= 5; }))
        << target.err();
    // The kernel shows the refusals while they happen.
    auto ls = run(program("zuka") + " ls -l");
    const long long listed = number_after(row_of(ls.out, "RTS0", true), "refused");
    EXPECT_GE(listed, 5) << ls.out;
    const std::string csv = "/tmp/" + zuka::testing::test_domain() + "-kept.csv";
    auto r = run(program("rtmon") + " scope SIG --keep --duration 1 --csv " + csv);
    ASSERT_EQ(r.status, 0) << r.err;
    const Summary s = summary_of(r.err);
    std::ifstream in(csv);
    std::stringstream rows;
    rows << in.rdbuf();
    const std::vector<long> steps = steps_of(rows.str(), ',');
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front(), 1) << "the kept samples begin with the first step";
    EXPECT_EQ(s.samples, static_cast<long>(steps.size())) << r.err;
    EXPECT_GE(s.total, listed) << r.err;
    EXPECT_EQ(s.lost, s.total) << r.err;
    EXPECT_EQ(missing(steps), s.total) << r.err;
    unlink(csv.c_str());
    target.signal(SIGINT);
    EXPECT_EQ(target.wait(), 0) << target.err();
}

TEST(TimingTools, SendsRefusedWhileTheClientPausedAreTheSamplesItMisses) {
    Background target(kScopeTarget);
    ASSERT_TRUE(eventually([] { return exists("IFTASK") && exists("RTS0"); })) << target.err();
    Background client(program("rtmon") + " scope SIG --duration 4");
    ASSERT_TRUE(eventually([&] { return steps_of(client.out(), ' ').size() >= 2; }))
        << client.err();
    // Stopped, the client drains nothing: the mailbox fills and the kernel refuses sends.
    const long long before = refused("RTS0");
    client.signal(SIGSTOP);
    const bool filled = eventually([&] { return refused("RTS0") >= before + 3; });
    client.signal(SIGCONT);
    ASSERT_TRUE(filled);
    ASSERT_EQ(client.wait(), 0) << client.err();
    const Summary s = summary_of(client.err());
    EXPECT_GE(s.during, 3) << client.err();
    EXPECT_EQ(s.lost, s.during) << client.err();
    EXPECT_EQ(missing(steps_of(client.out(), ' ')), s.during) << client.err();
    target.signal(SIGINT);
    EXPECT_EQ(target.wait(), 0) << target.err();
}

}  // namespace
