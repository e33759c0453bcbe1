// Programs that share the hard timer, started, stopped and killed in every kind of order: the
// count of HTMRCN is always the number of living programs minus one, and the last program to go
// leaves no HTMRCN behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/inspect.h"
#include "support/run.h"
#include "zuka/zuka.h"

namespace {

using zuka::testing::Background;
using zuka::testing::eventually;
using zuka::testing::program;

// The count of HTMRCN, or -1 when there is none. The look-up first lets the kernel drop what
// killed programs left.
int timer_users_count() {
    if (rt_get_adr(nam2num("HTMRCN")) == 0) return -1;
    std::vector<zuka::kernel::ObjectInfo> objects;
    zuka::kernel::list_objects(objects);
    for (const auto& o : objects)
        if (o.name == nam2num("HTMRCN")) return o.count;
    return -1;
}

enum class Act { Start, Stop, Kill };

struct Step {
    Act act;
    int program;  // 0, 1 or 2: A, B or C
};

struct Order {
    const char* what;
    std::vector<Step> steps;
};

constexpr Act S = Act::Start, T = Act::Stop, K = Act::Kill;

const Order kOrders[] = {
    {"A, B; A stops, B stops", {{S, 0}, {S, 1}, {T, 0}, {T, 1}}},
    {"A, B; B stops, A stops", {{S, 0}, {S, 1}, {T, 1}, {T, 0}}},
    {"A, B; B killed, A stops", {{S, 0}, {S, 1}, {K, 1}, {T, 0}}},
    {"A, B; A killed, B stops", {{S, 0}, {S, 1}, {K, 0}, {T, 1}}},
    {"A alone killed, then B alone", {{S, 0}, {K, 0}, {S, 1}, {T, 1}}},
    {"A, B, C; B killed, A stops, C stops", {{S, 0}, {S, 1}, {S, 2}, {K, 1}, {T, 0}, {T, 2}}},
    {"A, B, C; A stops, C killed, B killed", {{S, 0}, {S, 1}, {S, 2}, {T, 0}, {K, 2}, {K, 1}}},
    {"A, B; B killed and started again, C; A killed, C stops, B stops",
     {{S, 0}, {S, 1}, {K, 1}, {S, 1}, {S, 2}, {K, 0}, {T, 2}, {T, 1}}},
};

TEST(TimerUsers, CountIsLivingProgramsMinusOneInEveryOrder) {
    for (const Order& order : kOrders) {
        SCOPED_TRACE(order.what);
        std::unique_ptr<Background> programs[3];
        int living = 0;
        for (const Step& step : order.steps) {
            SCOPED_TRACE(std::string(step.act == S   ? "start "
                                     : step.act == T ? "stop "
                                                     : "kill ") +
                         static_cast<char>('A' + step.program));
            auto& p = programs[step.program];
            const std::string host = "IFTSK" + std::to_string(step.program);
            if (step.act == S) {
                p = std::make_unique<Background>(program("rotor_drift") + " -n " + host);
                ++living;
            } else {
                p->signal(step.act == T ? SIGTERM : SIGKILL);
                const int status = p->wait(10000);
                if (step.act == T) {
                    EXPECT_EQ(status, 0) << p->err();
                }
                --living;
            }
            // Once the start or stop is over, the count settles at living programs minus one
            // (no semaphore at all when none lives).
            const int expected = living - 1;
            EXPECT_TRUE(eventually([&] { return timer_users_count() == expected; }))
                << "count " << timer_users_count() << ", expected " << expected;
        }
        EXPECT_EQ(rt_get_adr(nam2num("HTMRCN")), 0u) << "the last to go left HTMRCN";
    }
}

}  // namespace
