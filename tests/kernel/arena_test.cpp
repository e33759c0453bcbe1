// Attaching a domain: a program of another layout is refused with a clear message, and the
// arena is private to its owner.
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
    EXPECT_EQ(r.status, 2);  // no mailbox can be found there
    shm_unlink(shm);
}

TEST(Arena, BadDomainNamesAreRefused) {
    for (const char* bad : {"../etc", "a/b", ".hidden", "with space"}) {
        auto r = run(std::string("ZUKA_DOMAIN='") + bad + "' " + program("zuka") + " ls");
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_NE(r.err.find("invalid domain name"), std::string::npos) << r.err;
    }
}

TEST(Arena, OnlyItsOwnerMayOpenIt) {
    auto r = run(program("zuka") + " ls");  // creates this test's domain
    ASSERT_EQ(r.status, 0);
    char shm[96];
    ASSERT_TRUE(
        zuka::kernel::domain_shm_name(zuka::testing::test_domain().c_str(), shm, sizeof shm));
    struct stat st {};
    ASSERT_EQ(stat((std::string("/dev/shm") + shm).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
