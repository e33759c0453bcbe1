// rtmon serve's /metrics: the Prometheus text format that promtool accepts, with every periodic
// task's timing, every mailbox's counts and the console's scopes, labelled by program, task and
// node; its overrun count rises when a step outlasts its period.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "serve_fixture.h"
#include "support/domain.h"
#include "support/run.h"

namespace rtmon_serve_test {
namespace {

using zuka::testing::run;

class ServeMetrics : public Served {
  protected:
    std::string metrics() {
        auto r = client_->Get("/metrics");
        if (!r || r->status != 200) return "";
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        return r->body;
    }
    // The value of the one sample of `name` whose labels hold `labels`; -1 when none does.
    static double value_of(const std::string& text, const std::string& name,
                           const std::string& labels) {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(name + "{", 0) != 0 || line.find(labels) == std::string::npos) continue;
            return std::stod(line.substr(line.rfind(' ') + 1));
        }
        return -1;
    }
    // promtool's verdict on the text: its exit status and what it printed.
    static zuka::testing::Run check(const std::string& text) {
        const std::string file = "/tmp/" + zuka::testing::test_domain() + "-metrics.txt";
        std::ofstream(file, std::ios::trunc) << text;
        auto r = run("promtool check metrics < " + file + " 2>&1");
        unlink(file.c_str());
        return r;
    }
};

TEST_F(ServeMetrics, PromtoolAcceptsThemAndOverrunsRiseWithALongStep) {
    // A 50 ms period whose 60th step runs 75 ms.
    serve_target(program("timing_target") + " 50000 2 60");
    const std::string first = metrics();
    ASSERT_FALSE(first.empty());
    const auto verdict = check(first);
    EXPECT_EQ(verdict.status, 0) << verdict.out << first;
    EXPECT_EQ(verdict.out, "");

    char machine[256] = "";
    gethostname(machine, sizeof machine - 1);
    const std::string brt =
        "program=\"timing_target\",task=\"BRT0\",node=\"" + std::string(machine) + "\"";
    // Before the long step: none, unless the machine itself is slow (an emulator).
    const double overruns = value_of(first, "rotordrift_task_overruns_total", brt);
    ASSERT_GE(overruns, 0) << first;
    const double steps = value_of(first, "rotordrift_task_steps_total", brt);
    ASSERT_LT(steps, 60) << "the long step came before the first scrape";
    EXPECT_EQ(value_of(first, "rotordrift_task_period_seconds", brt), 0.05) << first;
    EXPECT_GE(value_of(first, "rotordrift_task_lateness_seconds", brt + ",quantile=\"0.99\""), 0);
    EXPECT_GE(value_of(first, "rotordrift_task_execution_seconds_count", brt), 0);
    EXPECT_GE(value_of(first, "rotordrift_mailbox_held_bytes", "mailbox=\"RTS0\""), 0) << first;
    const std::string scope = "task=\"IFTASK\",scope=\"SIG\",mailbox=\"RTS0\"";
    EXPECT_GE(value_of(first, "rotordrift_scope_samples_total", scope), 0) << first;

    // Once the long step has passed: one more overrun at least, the steps and the samples go on.
    std::string later;
    ASSERT_TRUE(eventually(
        [&] {
            later = metrics();
            return value_of(later, "rotordrift_task_steps_total", brt) > 62;
        },
        15000))
        << later;
    EXPECT_GE(value_of(later, "rotordrift_task_overruns_total", brt), overruns + 1) << later;
    EXPECT_GT(value_of(later, "rotordrift_task_execution_seconds_count", brt), 60);
    EXPECT_GT(value_of(later, "rotordrift_task_execution_max_seconds", brt), 0.05);
    EXPECT_GT(value_of(later, "rotordrift_scope_samples_total", scope), 20);
    EXPECT_EQ(value_of(later, "rotordrift_scope_lost_total", scope), 0) << later;
    EXPECT_GT(value_of(later, "rotordrift_mailbox_sends_total", "mailbox=\"RTS0\""), 20);
    EXPECT_EQ(check(later).status, 0);
}

}  // namespace
}  // namespace rtmon_serve_test
