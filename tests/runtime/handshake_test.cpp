// The start-up handshake between the main task and a thread it starts: one atomic exchange
// decides between the thread's report and the main task giving up, so a late thread never posts
// err_sem for a wait that is over.
#include <gtest/gtest.h>
#include <semaphore.h>

#include "runtime/rt_main.h"

namespace {

TEST(Handshake, AThreadReportsOnlyWhileTheMainTaskWaits) {
    const struct {
        const char* what;
        int state;
        int reported;
        int state_after;
        bool posted;
    } cases[] = {
        {"waiting", RT_HANDSHAKE_WAITING, 1, RT_HANDSHAKE_REPORTED, true},
        {"given up", RT_HANDSHAKE_GIVEN_UP, 0, RT_HANDSHAKE_GIVEN_UP, false},
        {"reported twice", RT_HANDSHAKE_REPORTED, 0, RT_HANDSHAKE_REPORTED, false},
    };
    ASSERT_EQ(sem_init(&err_sem, 0, 0), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int handshake = c.state;
        EXPECT_EQ(rt_report_started(&handshake), c.reported);
        EXPECT_EQ(handshake, c.state_after);
        EXPECT_EQ(sem_trywait(&err_sem) == 0, c.posted);
    }
}

}  // namespace
