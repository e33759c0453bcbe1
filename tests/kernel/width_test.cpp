// A 32-bit and a 64-bit program lay the arena out differently, so they never share a domain:
// whichever width made the domain keeps it, and a program of the other width is refused at
// attach, with both layouts named, before it reads or writes anything in it.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "kernel/arena.h"
#include "kernel/domain_name.h"
#include "support/domain.h"
#include "support/process.h"
#include "support/run.h"

namespace {

using zuka::testing::Background;
using zuka::testing::eventually;
using zuka::testing::program;
using zuka::testing::run;
using zuka::testing::target_runs;

const std::string kOurs = std::to_string(zuka::kernel::kLayoutVersion) + " (" +
                          std::to_string(zuka::kernel::kWordBits) + "-bit)";
const std::string kOther = std::to_string(zuka::kernel::kLayoutVersion) + " (" +
                           std::to_string(zuka::kernel::kWordBits == 64 ? 32 : 64) + "-bit)";

std::string other(const std::string& command) {
    return std::string(ZUKA_OTHER_WIDTH_BIN) + "/" + command;
}

TEST(Width, AProgramOfTheOtherWidthCannotTouchADomainInUse) {
    Background rotor_drift(program("rotor_drift"));
    ASSERT_TRUE(eventually([] { return target_runs(program("rtmon") + " time"); }));
    const std::string before = run(program("zuka") + " ls").out;

    for (const std::string& command : {other("zuka ls"), other("zuka mbx put PLANT 7 7"),
                                       other("rtmon time"), other("rotor_drift -f 1")}) {
        const auto r = run(command);
        EXPECT_NE(r.status, 0) << command;
        EXPECT_NE(r.err.find("has layout " + kOurs), std::string::npos) << command << ": " << r.err;
        EXPECT_NE(r.err.find("needs layout " + kOther), std::string::npos) << r.err;
    }
    // Everything is as it was, and rotor_drift still runs.
    const auto check = run(program("zuka") + " check");
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_TRUE(target_runs(program("rtmon") + " time"));
    EXPECT_EQ(run(program("rtmon") + " stop").status, 0);
    EXPECT_EQ(rotor_drift.wait(), 0) << rotor_drift.err();
    EXPECT_NE(before.find("PLANT"), std::string::npos) << before;
}

TEST(Width, ADomainMadeByTheOtherWidthRefusesThisBuildsPrograms) {
    const std::string domain = zuka::testing::test_domain() + "-other";
    const std::string in_domain = "ZUKA_DOMAIN=" + domain + " ";
    // Made by the other width's zuka (ls only looks; set may make the domain).
    auto r = run(in_domain + other("zuka set release-margin off"));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& command :
         {program("rotor_drift") + " -f 1", program("zuka") + " ls", program("rtmon") + " time"}) {
        r = run(in_domain + command);
        EXPECT_NE(r.status, 0) << command;
        EXPECT_NE(r.err.find("has layout " + kOther), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("needs layout " + kOurs), std::string::npos) << r.err;
    }
    r = run(in_domain + other("zuka check"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(run(in_domain + other("zuka reset")).status, 0);
    char shm[96];
    ASSERT_TRUE(zuka::kernel::domain_shm_name(domain.c_str(), shm, sizeof shm));
    shm_unlink(shm);  // in case the reset failed
}

}  // namespace
