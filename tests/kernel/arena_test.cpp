// Attaching a domain: a program of another layout is refused with a clear message, and the
// arena is private to its owner: a domain file that another user made, or that others may open,
// is refused before any byte of it is read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kernel/arena.h"
#include "kernel/domain_name.h"
#include "support/domain.h"
#include "support/run.h"

namespace {

using zuka::testing::program;
using zuka::testing::run;

TEST(Arena, ADomainOfAnotherLayoutIsRefused) {
    const std::string domain = zuka::testing::test_domain() + "-old";
    char shm[96];
    ASSERT_TRUE(zuka::kernel::domain_shm_name(domain.c_str(), shm, sizeof shm));
    int fd = shm_open(shm, O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    auto* h = static_cast<zuka::kernel::ArenaHeader*>(mmap(
        nullptr, sizeof(zuka::kernel::ArenaHeader), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(h, MAP_FAILED);
    h->layout_version = zuka::kernel::kLayoutVersion + 7;
    h->size = 4096;
    h->magic.store(zuka::kernel::kMagic);
    munmap(h, sizeof *h);
    close(fd);

    auto r = run("ZUKA_DOMAIN=" + domain + " " + program("zuka") + " ls");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("has layout " + std::to_string(zuka::kernel::kLayoutVersion + 7)),
              std::string::npos)
        << r.err;
    r = run("ZUKA_DOMAIN=" + domain + " " + program("zuka") + " mbx get PLANT");
    EXPECT_EQ(r.status, 1);  // no domain to look in, which is not "no such mailbox"
    EXPECT_NE(r.err.find("has layout"), std::string::npos) << r.err;
    shm_unlink(shm);
}

TEST(Arena, BadDomainNamesAreRefused) {
    // An empty ZUKA_DOMAIN is refused too: taking it for the machine's default domain would let
    // a script whose variable came out empty reach the programs that run there.
    for (const char* tool : {"zuka ls", "zuka gc", "rtmon stop"}) {
        for (const char* bad : {"../etc", "a/b", ".hidden", "with space", ""}) {
            auto r = run(std::string("ZUKA_DOMAIN='") + bad + "' " + program("") + tool);
            EXPECT_EQ(r.status, 1) << tool << " in '" << bad << "'";
            EXPECT_NE(r.err.find("invalid domain name"), std::string::npos) << r.err;
        }
    }
}

// The squatter's file as it would be found: a finished arena that a program could join, or one
// whose header is damaged. Either way the owner and mode are what is refused, first.
enum class Squat { Arena, DamagedHeader };
enum class Fault { OtherOwner, GroupRead, GroupWrite, OthersRead };

struct SquatCase {
    Squat content;
    Fault fault;
    const char* message;
};

TEST(Arena, ADomainFileOfAnotherUserOrOpenToOthersIsRefused) {
    const SquatCase cases[] = {
        {Squat::Arena, Fault::OtherOwner, "belongs to user 65534"},
        {Squat::Arena, Fault::GroupRead, "open to other users (mode 0640"},
        {Squat::Arena, Fault::GroupWrite, "open to other users (mode 0620"},
        {Squat::Arena, Fault::OthersRead, "open to other users (mode 0604"},
        {Squat::DamagedHeader, Fault::OtherOwner, "belongs to user 65534"},
        {Squat::DamagedHeader, Fault::OthersRead, "open to other users (mode 0604"},
    };
    int n = 0;
    for (const SquatCase& c : cases) {
        const std::string domain = zuka::testing::test_domain() + "-squat" + std::to_string(++n);
        SCOPED_TRACE(domain + ": " + c.message);
        if (c.fault == Fault::OtherOwner && geteuid() != 0) {
            // Only root can give a file away; a test as another user cannot stage this case.
            continue;
        }
        char shm[96];
        ASSERT_TRUE(zuka::kernel::domain_shm_name(domain.c_str(), shm, sizeof shm));
        const std::string env = "ZUKA_DOMAIN=" + domain + " ";
        // A finished arena: a command that may make the domain (zuka ls only looks).
        ASSERT_EQ(run(env + program("zuka") + " set release-margin off").status, 0);
        int fd = shm_open(shm, O_RDWR, 0);
        ASSERT_GE(fd, 0);
        if (c.content == Squat::DamagedHeader) {
            auto* h = static_cast<zuka::kernel::ArenaHeader*>(
                mmap(nullptr, sizeof(zuka::kernel::ArenaHeader), PROT_READ | PROT_WRITE, MAP_SHARED,
                     fd, 0));
            ASSERT_NE(h, MAP_FAILED);
            h->magic.store(0x0BADC0DE0BADC0DEULL);
            munmap(h, sizeof *h);
        }
        switch (c.fault) {
            case Fault::OtherOwner:
                ASSERT_EQ(fchown(fd, 65534, 65534), 0);  // nobody
                break;
            case Fault::GroupRead:
                ASSERT_EQ(fchmod(fd, 0640), 0);
                break;
            case Fault::GroupWrite:
                ASSERT_EQ(fchmod(fd, 0620), 0);
                break;
            case Fault::OthersRead:
                ASSERT_EQ(fchmod(fd, 0604), 0);
                break;
        }
        close(fd);
        for (const char* tool : {"zuka ls", "zuka gc", "rtmon stop"}) {
            auto r = run(env + program("") + tool);
            EXPECT_EQ(r.status, 1) << tool;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << tool << ": " << r.err;
            EXPECT_NE(r.err.find("refusing to attach"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("damaged"), std::string::npos) << r.err;
        }
        shm_unlink(shm);
    }
    if (geteuid() != 0) GTEST_SKIP() << "the other-owner cases need root to give a file away";
}

TEST(Arena, OnlyItsOwnerMayOpenIt) {
    auto r = run(program("zuka") + " set release-margin off");  // creates this test's domain
    ASSERT_EQ(r.status, 0);
    char shm[96];
    ASSERT_TRUE(
        zuka::kernel::domain_shm_name(zuka::testing::test_domain().c_str(), shm, sizeof shm));
    struct stat st {};
    ASSERT_EQ(stat((std::string("/dev/shm") + shm).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
