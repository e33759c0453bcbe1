// Two installs whose kernels differ in arena layout never share a domain: whichever made the
// domain keeps it, and a program of the other layout is refused at attach before it reads or
// writes anything in it, or removes it.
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

static_assert(ZUKA_FOREIGN_LAYOUT != zuka::kernel::kLayoutVersion);

const std::string kOurs = std::to_string(zuka::kernel::kLayoutVersion);
const std::string kForeign = std::to_string(ZUKA_FOREIGN_LAYOUT);

std::string foreign(const std::string& args) {
    return std::string(ZUKA_FOREIGN_TOOL) + " " + args;
}

// The object names that zuka ls lists, in order.
std::string names(const std::string& listing) {
    std::string out;
    size_t at = listing.find('\n');  // past the heading
    while (at != std::string::npos && at + 1 < listing.size()) {
        const size_t end = listing.find_first_of(" \n", at + 1);
        out += listing.substr(at + 1, end - at - 1) + " ";
        at = listing.find('\n', at + 1);
    }
    return out;
}

TEST(Layout, AProgramOfAnotherLayoutCannotTouchADomainInUse) {
    Background rotor_drift(program("rotor_drift"));
    ASSERT_TRUE(eventually([] { return target_runs(program("rtmon") + " time"); }));
    const std::string before = names(run(program("zuka") + " ls").out);
    ASSERT_NE(before.find("PLANT "), std::string::npos) << before;

    for (const char* args : {"ls", "mbx put PLANT 7 7", "mbx get FDBK", "gc"}) {
        const auto r = run(foreign(args));
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_NE(r.err.find("has layout " + kOurs), std::string::npos) << args << ": " << r.err;
        EXPECT_NE(r.err.find("needs layout " + kForeign), std::string::npos) << r.err;
    }

    // Removing a domain needs no attach, and no layout removes one that programs use.
    const auto reset = run(foreign("reset"));
    EXPECT_EQ(reset.status, 1);
    EXPECT_NE(reset.err.find("still used by program"), std::string::npos) << reset.err;

    // The domain is as it was: every object there, consistent, and rotor_drift running.
    EXPECT_EQ(names(run(program("zuka") + " ls").out), before);
    const auto check = run(program("zuka") + " check");
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_TRUE(target_runs(program("rtmon") + " time"));
    EXPECT_EQ(run(program("rtmon") + " stop").status, 0);
    EXPECT_EQ(rotor_drift.wait(), 0) << rotor_drift.err();
}

TEST(Layout, ADomainMadeByAnotherLayoutRefusesThisBuildsPrograms) {
    const std::string domain = zuka::testing::test_domain() + "-foreign";
    const std::string in_domain = "ZUKA_DOMAIN=" + domain + " ";
    auto r = run(in_domain + foreign("set release-margin off"));
    ASSERT_EQ(r.status, 0) << r.err;

    for (const std::string& command :
         {program("rotor_drift") + " -f 1", program("zuka") + " ls", program("rtmon") + " time"}) {
        r = run(in_domain + command);
        EXPECT_NE(r.status, 0) << command;
        EXPECT_NE(r.err.find("has layout " + kForeign), std::string::npos) << r.err;
    }
    // Nothing of rotor_drift's got in, and the foreign domain still serves its own layout.
    r = run(in_domain + foreign("ls"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names(r.out).find("MNT"), std::string::npos) << r.out;
    r = run(in_domain + foreign("check"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(run(in_domain + foreign("reset")).status, 0);
    char shm[96];
    ASSERT_TRUE(zuka::kernel::domain_shm_name(domain.c_str(), shm, sizeof shm));
    shm_unlink(shm);  // in case the reset failed
}

}  // namespace
