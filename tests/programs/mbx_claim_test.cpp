// zuka mbx put against a mailbox whose writer claim another writer holds: one stopped in the
// middle of its copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "support/run.h"
#include "zuka/zuka.h"

namespace {

using zuka::testing::Background;
using zuka::testing::eventually;
using zuka::testing::program;
using zuka::testing::run;

std::string zuka_cmd(const std::string& args) {
    return program("zuka") + " " + args;
}

// The state letter of a process ('T' while it is stopped), 0 when it cannot be read.
char process_state(pid_t pid) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return 0;
    char buf[512] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    const char* paren = strrchr(buf, ')');  // the command may hold spaces
    return paren != nullptr && paren + 2 < buf + n ? paren[2] : 0;
}

// A writer stopped in the middle of its copy holds the mailbox's writer claim. Other writers are
// told that the mailbox is busy (the kernel's ZUKA_EBUSY), not that it refused their message,
// and the claim goes as soon as the stopped writer goes on, or, once it died, at the next
// registry call: the next writer's own attach.
struct StoppedWriterCase {
    const char* what;
    int signal;         // what the stopped writer gets
    int writer_status;  // its end (-1: killed)
};

TEST(ZukaMbxClaim, AWriterStoppedMidWriteMakesOthersBusyUntilItGoesOnOrDies) {
    const StoppedWriterCase cases[] = {{"it goes on", SIGCONT, 0}, {"it dies", SIGKILL, -1}};
    for (const StoppedWriterCase& c : cases) {
        SCOPED_TRACE(c.what);
        ZukaMbx m = rt_typed_named_mbx_init(nam2num("CLAIM"), 16, ZUKA_MBX_FIFO);
        ASSERT_NE(m, 0u);
        // The kernel stops the writer (SIGSTOP) between the two parts of its copy.
        Background writer("env ZUKA_TEST_PARK=mbx-write " + program("zuka") + " mbx put CLAIM 1 2");
        ASSERT_TRUE(eventually([&] { return process_state(writer.pid()) == 'T'; })) << writer.err();
        auto r = run(zuka_cmd("mbx put CLAIM 3 4"));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("mailbox CLAIM is busy: another writer holds it"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("refused"), std::string::npos) << r.err;
        const double mine[2] = {5, 6};
        EXPECT_EQ(rt_mbx_ovrwr_send(m, mine, sizeof mine), ZUKA_EBUSY);

        writer.signal(c.signal);
        EXPECT_EQ(writer.wait(5000), c.writer_status) << writer.err();
        r = run(zuka_cmd("mbx put CLAIM 7 8"));
        EXPECT_EQ(r.status, 0) << r.err;
        r = run(zuka_cmd("mbx get CLAIM"));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "7 8\n");
        EXPECT_EQ(rt_named_mbx_delete(m), 0);
    }
}

}  // namespace
