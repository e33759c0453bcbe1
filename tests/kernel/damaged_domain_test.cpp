// A domain whose header is damaged or was never finished: it is never removed under programs that
// still use it; the message names them and `zuka reset` removes it once they have ended. A domain
// whose creator died before finishing it, and that nobody maps, is made anew.
//
// This test process never attaches a domain itself: its children attach the domains they hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel/arena.h"
#include "kernel/domain_file.h"
#include "kernel/domain_name.h"
#include "kernel/inspect.h"
#include "support/domain.h"
#include "support/process.h"
#include "support/run.h"

namespace {

using zuka::testing::fork_child;
using zuka::testing::join_child;
using zuka::testing::Notice;
using zuka::testing::program;
using zuka::testing::run;

std::string shm_path(const std::string& domain) {
    char shm[96];
    EXPECT_TRUE(zuka::kernel::domain_shm_name(domain.c_str(), shm, sizeof shm));
    return shm;
}

bool domain_exists(const std::string& domain) {
    struct stat st {};
    return stat(("/dev/shm" + shm_path(domain)).c_str(), &st) == 0;
}

zuka::testing::Run zuka_in(const std::string& domain, const std::string& args) {
    return run("ZUKA_DOMAIN=" + domain + " " + program("zuka") + " " + args);
}

// A program attached to the domain until it is killed.
class Holder {
  public:
    explicit Holder(const std::string& domain) {
        Notice attached;
        pid_ = fork_child([&] {
            setenv("ZUKA_DOMAIN", domain.c_str(), 1);
            attached.post(zuka::kernel::attached() ? 1 : 0);
            for (;;)
                pause();
            return 0;
        });
        ok_ = attached.wait() == 1;
    }
    ~Holder() { end(); }
    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }
    void end() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        join_child(pid_);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

pid_t dead_pid() {
    pid_t p = fork_child([] { return 0; });
    join_child(p);
    return p;
}

void rewrite_header(const std::string& domain, uint64_t magic, pid_t creator) {
    int fd = shm_open(shm_path(domain).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    auto* h = static_cast<zuka::kernel::ArenaHeader*>(mmap(
        nullptr, sizeof(zuka::kernel::ArenaHeader), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(h, MAP_FAILED);
    h->creator_pid = creator;
    h->magic.store(magic);
    munmap(h, sizeof *h);
    close(fd);
}

enum class Header { Damaged, NeverFinished, Empty };

struct Case {
    const char* what;
    Header header;
    bool held;            // a living program maps the domain
    int status;           // of the next program's attach
    const char* message;  // what it says, "" when it attaches
};

TEST(DamagedDomain, IsNeverRemovedUnderLivingProgramsAndResetRemovesItAfterThem) {
    const Case cases[] = {
        {"damaged magic, program alive", Header::Damaged, true, 1, "damaged header"},
        {"damaged magic, nobody", Header::Damaged, false, 1, "damaged header"},
        {"never finished, creator dead, program alive", Header::NeverFinished, true, 1,
         "never finished"},
        {"never finished, creator dead, nobody", Header::NeverFinished, false, 0, ""},
        {"empty file, nobody", Header::Empty, false, 0, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string domain = zuka::testing::test_domain() + "-dmg" + std::to_string(++n);
        Holder holder(domain);
        ASSERT_TRUE(holder.ok());
        if (!c.held) holder.end();
        switch (c.header) {
            case Header::Damaged:
                rewrite_header(domain, 0x0BADC0DE0BADC0DEULL, dead_pid());
                break;
            case Header::NeverFinished:
                rewrite_header(domain, 0, dead_pid());
                break;
            case Header::Empty: {
                int fd = shm_open(shm_path(domain).c_str(), O_RDWR | O_TRUNC, 0);
                ASSERT_GE(fd, 0);
                close(fd);
                break;
            }
        }
        // The next program that may make a domain (zuka ls only looks: it would say "no domain").
        auto r = zuka_in(domain, "set release-margin off");
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            // Made anew and listed: the setting, then the table.
            r = zuka_in(domain, "ls");
            EXPECT_EQ(r.out.rfind("release-margin off\nNAME", 0), 0u) << r.out;
            EXPECT_EQ(zuka_in(domain, "reset").status, 0);
            continue;
        }
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("zuka reset"), std::string::npos) << r.err;
        EXPECT_TRUE(domain_exists(domain));
        if (c.held) {
            const std::string pid = std::to_string(holder.pid());
            EXPECT_NE(r.err.find(pid), std::string::npos) << r.err;
            auto refused = zuka_in(domain, "reset");
            EXPECT_EQ(refused.status, 1);
            EXPECT_NE(refused.err.find(pid), std::string::npos) << refused.err;
            EXPECT_TRUE(domain_exists(domain));
            holder.end();
        }
        auto reset = zuka_in(domain, "reset");
        EXPECT_EQ(reset.status, 0) << reset.err;
        EXPECT_FALSE(domain_exists(domain));
        // Gone, and a look does not make it anew.
        EXPECT_EQ(zuka_in(domain, "ls").status, 1);
        EXPECT_FALSE(domain_exists(domain));
    }
}

// The tools that only look (zuka ls, timing, top, check, gc, mbx get; rtmon) never make a domain:
// a typo in ZUKA_DOMAIN says so and names the domains there are. A program that may make one
// (a target, zuka set, zuka mbx put) still does.
TEST(DamagedDomain, ALookNeverMakesADomain) {
    const std::string domain = zuka::testing::test_domain() + "-typo";
    const std::string other = zuka::testing::test_domain() + "-there";
    ASSERT_EQ(zuka_in(other, "set release-margin off").status, 0);
    for (const char* look :
         {"ls", "timing BRT0", "top --iterations 1", "check", "gc", "mbx get PLANT"}) {
        SCOPED_TRACE(look);
        const auto r = zuka_in(domain, look);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("zuka: no domain \"" + domain + "\"; the domains here: "),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(other), std::string::npos) << r.err;
        EXPECT_FALSE(domain_exists(domain));
    }
    const auto r = run("ZUKA_DOMAIN=" + domain + " " + program("rtmon") + " time");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no domain"), std::string::npos) << r.err;
    EXPECT_FALSE(domain_exists(domain));
    EXPECT_EQ(zuka_in(domain, "set release-margin off").status, 0);
    EXPECT_TRUE(domain_exists(domain));
    EXPECT_EQ(zuka_in(domain, "reset").status, 0);
    EXPECT_EQ(zuka_in(other, "reset").status, 0);
}

TEST(DamagedDomain, ResetRefusesAHealthyDomainInUseAndAcceptsAMissingOne) {
    const std::string domain = zuka::testing::test_domain() + "-healthy";
    {
        Holder holder(domain);
        ASSERT_TRUE(holder.ok());
        auto r = zuka_in(domain, "reset");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(std::to_string(holder.pid())), std::string::npos) << r.err;
        EXPECT_TRUE(domain_exists(domain));
        EXPECT_EQ(zuka_in(domain, "ls").status, 0);  // untouched: still attaches
    }
    auto r = zuka_in(domain, "reset");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "removed domain " + domain + "\n");
    r = zuka_in(domain, "reset");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "no domain " + domain + " to remove\n");
    r = run("ZUKA_DOMAIN= " + program("zuka") + " reset");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("invalid domain name"), std::string::npos) << r.err;
}

// Programs that come together to a domain whose creator died half-way all end up in the one
// domain made anew: none removes the domain that another has just created.
TEST(DamagedDomain, ProgramsRacingToRemakeAHalfMadeDomainShareTheNewOne) {
    const std::string domain = zuka::testing::test_domain() + "-race";
    {
        Holder holder(domain);
        ASSERT_TRUE(holder.ok());
    }
    rewrite_header(domain, 0, dead_pid());
    constexpr int kRacers = 4;
    Notice attached[kRacers];
    pid_t racers[kRacers];
    for (int i = 0; i < kRacers; ++i) {
        racers[i] = fork_child([&, i] {
            setenv("ZUKA_DOMAIN", domain.c_str(), 1);
            attached[i].post(zuka::kernel::attached() ? 1 : 0);
            for (;;)
                pause();
            return 0;
        });
    }
    for (auto& a : attached)
        EXPECT_EQ(a.wait(20000), 1);
    // Every racer maps the one file that the name refers to now.
    int fd = shm_open(shm_path(domain).c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    std::vector<pid_t> users = zuka::kernel::programs_mapping(fd);
    close(fd);
    for (pid_t p : racers) {
        EXPECT_NE(std::find(users.begin(), users.end(), p), users.end()) << p;
        kill(p, SIGKILL);
        join_child(p);
    }
    EXPECT_EQ(zuka_in(domain, "reset").status, 0);
}

}  // namespace
