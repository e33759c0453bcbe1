// The console page in a real browser (headless Chromium): its plot fills with samples whose time
// advances, an edit in the parameter table changes what rotor_drift sends to FDBK, the stop
// button ends the target and the page says so, and two browsers see the same samples, one of
// them going away without disturbing the other.
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <map>

#include "devtools.h"
#include "serve_fixture.h"
#include "support/run.h"

namespace rtmon_serve_test {
namespace {

using zuka::testing::run;

// The feedback of the newest step; NaN when the step's message was already taken.
double fdbk() {
    auto r = run(program("zuka") + " mbx get FDBK");
    return r.status == 0 ? atof(r.out.c_str()) : std::numeric_limits<double>::quiet_NaN();
}

std::string shot(const std::string& name) {
    const char* dir = getenv("ZUKA_TEST_BIN_DIR");
    const std::string d = std::string(dir != nullptr ? dir : ".") + "/screenshots";
    mkdir(d.c_str(), 0755);
    return d + "/" + name;
}

const char kReceived[] = "rtmonConsole.scopes.length ? rtmonConsole.scopes[0].received : 0";
const char kLastTime[] =
    "(s => s.rows.length ? s.rows[s.rows.length - 1][0] : -1)(rtmonConsole.scopes[0])";

// Types a value into an element's field and presses Enter.
std::string enter(int index, const std::string& value) {
    return "(() => { const i = document.getElementById('param-" + std::to_string(index) +
           "'); i.value = '" + value +
           "'; i.dispatchEvent(new Event('input'));"
           " i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'})); return true; })()";
}
std::string text_of(const std::string& id) {
    return "(e => e ? e.textContent : null)(document.getElementById('" + id + "'))";
}

class ServeBrowser : public Served {
  protected:
    void open(Browser& b) {
        ASSERT_TRUE(b.started());
        ASSERT_TRUE(b.open(url()));
        ASSERT_TRUE(eventually(
            [&] { return b.eval(kReceived).is_number() && b.eval(kReceived).get<int>() > 5; },
            20000));
    }
    double last_time(Browser& b) {
        const json t = b.eval(kLastTime);
        return t.is_number() ? t.get<double>() : -1;
    }
};

TEST_F(ServeBrowser, PlotAdvancesAndAnEditChangesWhatTheTargetSends) {
    serve();
    ASSERT_EQ(run(program("zuka") + " mbx put PLANT 2 3").status, 0);
    Browser b;
    open(b);
    EXPECT_EQ(b.eval(text_of("model")), "rotor_drift");
    EXPECT_EQ(b.eval(text_of("state")), "running");
    const double t1 = last_time(b);
    EXPECT_TRUE(eventually([&] { return last_time(b) >= t1 + 0.5; }, 20000));
    // The plot holds the samples, not only the page's buffer.
    EXPECT_GT(b.eval("rtmonConsole.scopes[0].graph.numRows()").get<int>(), 5);
    // The legend names the channels as the model does.
    EXPECT_EQ(b.eval("rtmonConsole.scopes[0].graph.getLabels()"),
              json::array({"model time", "set point r", "measured speed: w + 2.0 + noise"}));

    // Without the plant noise the feedback is the plant's first value times the gains.
    ASSERT_EQ(b.eval(enter(7, "0")), true);
    ASSERT_TRUE(eventually([&] { return b.eval(text_of("param-7-held")) == "0"; }));
    EXPECT_TRUE(eventually([] { return fdbk() == 2.0; }));
    ASSERT_EQ(b.eval(enter(4, "2.5")), true);
    ASSERT_TRUE(eventually([&] { return b.eval(text_of("param-4-held")) == "2.5"; }));
    EXPECT_TRUE(eventually([] { return fdbk() == 5.0; }));

    // A value that is no number is refused next to its field, and nothing is sent.
    ASSERT_EQ(b.eval(enter(5, "fast")), true);
    EXPECT_TRUE(eventually([&] {
        return b.eval(text_of("param-5-why")).get<std::string>().find("not a number") !=
               std::string::npos;
    }));
    EXPECT_EQ(get_json("/api/params")["elements"][5]["value"], 1.0);

    // Two staged edits go as one batch.
    b.eval(
        "(() => { for (const [k, v] of [[5, '3'], [12, '-1.7']]) {"
        " const i = document.getElementById('param-' + k); i.value = v;"
        " i.dispatchEvent(new Event('input')); } return true; })()");
    EXPECT_EQ(b.eval(text_of("apply")), "Apply 2 together");
    b.eval("document.getElementById('apply').click()");
    ASSERT_TRUE(eventually([&] { return b.eval(text_of("param-12-held")) == "-1"; }));
    EXPECT_EQ(b.eval(text_of("param-5-held")), "3");
    EXPECT_TRUE(eventually([] { return fdbk() == 15.0; }));
    EXPECT_NE(b.eval(text_of("batch-msg")).get<std::string>().find("at model time"),
              std::string::npos);
    // A saved file loaded through the page, as its Load button hands it over.
    b.eval(
        "(() => { loadFile({ files: [new File(['# model rotor_drift\\nG.FDBK 1.5\\n'],"
        " 'bench.params')], value: '' }); return true; })()");
    ASSERT_TRUE(eventually([&] { return b.eval(text_of("param-4-held")) == "1.5"; }));
    EXPECT_TRUE(eventually([&] {
        return b.eval(text_of("file-msg"))
                   .get<std::string>()
                   .find("1 value of bench.params applied in one step") == 0;
    })) << b.eval(text_of("file-msg"));
    // Each change marked on the plot: the two single ones, the batch and the file.
    EXPECT_TRUE(eventually([&] { return b.eval("rtmonConsole.marks.length") == 4; }))
        << b.eval("rtmonConsole.marks");
    EXPECT_EQ(b.eval("rtmonConsole.marks[3].what"), "loaded bench.params");
    EXPECT_TRUE(b.screenshot(shot("console.png")));
}

// Samples another reader takes from the scope's mailbox are missing from the time column: the
// page counts those periods and breaks its traces there instead of drawing across them.
TEST_F(ServeBrowser, SamplesTakenByAnotherReaderShowAsMissingPeriods) {
    serve();
    Browser b;
    ASSERT_NO_FATAL_FAILURE(open(b));
    EXPECT_EQ(b.eval(text_of("scope-0-gaps")), "0");
    // The console is held still (SIGSTOP) while another reader takes the three oldest samples
    // the mailbox gathered; then it drains the rest.
    console_->signal(SIGSTOP);
    usleep(600'000);
    int taken = 0;
    for (int i = 0; i < 3; ++i)
        taken += run(program("zuka") + " mbx get RTS0 --f32 --size 12").status == 0 ? 1 : 0;
    console_->signal(SIGCONT);
    ASSERT_EQ(taken, 3);
    EXPECT_TRUE(eventually([&] {
        const json g = b.eval(text_of("scope-0-gaps"));
        return g.is_string() && atoi(g.get<std::string>().c_str()) >= 3;
    })) << b.eval(text_of("scope-0-gaps"));
    // A row without values breaks the traces at each gap. The counts come in the status and the
    // samples in their own events, so the rows may follow the count a little later.
    EXPECT_TRUE(eventually([&] {
        const json n = b.eval("rtmonConsole.scopes[0].rows.filter(r => r[1] === null).length");
        return n.is_number() && n.get<int>() >= 1;
    })) << b.eval("rtmonConsole.scopes[0].rows.length");
}

TEST_F(ServeBrowser, StopButtonEndsTheTargetAndThePageSaysSo) {
    serve();
    Browser b;
    open(b);
    b.eval("document.getElementById('stop').click()");
    EXPECT_TRUE(target_->running()) << "one click only arms the button";
    b.eval("document.getElementById('stop').click()");
    EXPECT_EQ(target_->wait(10000), 0);
    EXPECT_TRUE(eventually([&] { return b.eval(text_of("state")) == "ended"; }, 10000));
    EXPECT_NE(b.eval(text_of("banner")).get<std::string>().find("ended"), std::string::npos);
    EXPECT_TRUE(b.screenshot(shot("console-ended.png")));
}

// Sample time to channel values, as a page holds them.
std::map<double, json> rows_of(Browser& b) {
    std::map<double, json> out;
    const json rows = b.eval("rtmonConsole.scopes[0].rows");
    if (!rows.is_array()) return out;
    for (const json& r : rows)
        out[r[0].get<double>()] = r;
    return out;
}

TEST_F(ServeBrowser, TwoBrowsersSeeTheSameSamplesAndOneClosingLeavesTheOther) {
    serve();
    Browser a, b;
    open(a);
    open(b);
    EXPECT_TRUE(eventually([&] { return get_json("/api/target")["pages"] == 2; }));
    const double t = last_time(a);
    ASSERT_TRUE(eventually([&] { return last_time(b) > t + 1.0; }, 20000));
    const auto ra = rows_of(a), rb = rows_of(b);
    int shared = 0;
    for (const auto& [time, row] : ra) {
        auto it = rb.find(time);
        if (it == rb.end()) continue;
        EXPECT_EQ(it->second, row) << "sample at " << time;
        ++shared;
    }
    EXPECT_GE(shared, 10);

    a.close();
    EXPECT_TRUE(eventually([&] { return get_json("/api/target")["pages"] == 1; }));
    const int before = b.eval(kReceived).get<int>();
    const double tb = last_time(b);
    EXPECT_TRUE(eventually([&] { return last_time(b) > tb + 1.0; }, 20000));
    EXPECT_GT(b.eval(kReceived).get<int>(), before);
    EXPECT_EQ(b.eval("rtmonConsole.scopes[0].counts.dropped"), 0);
    EXPECT_EQ(get_json("/api/target")["scopes"][0]["lost"], 0);
}

// The mean of a channel over the page's newest `count` samples; NaN before there are that many.
double recent_mean(Browser& b, int channel, int count) {
    const json m =
        b.eval("(rows => rows.length < " + std::to_string(count) + " ? null : rows.slice(-" +
               std::to_string(count) + ").reduce((a, r) => a + r[" + std::to_string(channel) +
               "], 0) / " + std::to_string(count) + ")(rtmonConsole.scopes[0].rows)");
    return m.is_number() ? m.get<double>() : std::numeric_limits<double>::quiet_NaN();
}

// With bypassdriver closing the loop, the page shows a set-point step settle (the scope's second
// channel settles at r + 1), and a gain edited on the page changes where the loop settles: with
// the feedback scaled by 2.5 the integral action still drives the feedback to r, so the rotor
// runs at r / 2.5 - 1 and the channel settles at r / 2.5 + 1.
TEST_F(ServeBrowser, TheClosedLoopSettlesOnTheConsoleAndAGainChangeMovesIt) {
    serve();
    Background bypass(program("bypassdriver") + " -n BYPASS");
    ASSERT_TRUE(eventually([] { return exists("BYPASS"); }));
    Browser b;
    open(b);
    ASSERT_EQ(run(program("zuka") + " mbx put INPUT 1.5").status, 0);
    // From rest the loop settles in about 3 s; the means of 20 samples lie within 0.15.
    EXPECT_TRUE(eventually(
        [&] {
            return recent_mean(b, 1, 20) == 1.5 && std::abs(recent_mean(b, 2, 20) - 2.5) < 0.15;
        },
        30000))
        << recent_mean(b, 1, 20) << " " << recent_mean(b, 2, 20);
    EXPECT_TRUE(b.screenshot(shot("console-loop-settled.png")));

    ASSERT_EQ(b.eval(enter(4, "2.5")), true);
    ASSERT_TRUE(eventually([&] { return b.eval(text_of("param-4-held")) == "2.5"; }));
    EXPECT_TRUE(eventually([&] { return std::abs(recent_mean(b, 2, 20) - 1.6) < 0.15; }, 30000))
        << recent_mean(b, 2, 20);
    EXPECT_TRUE(b.screenshot(shot("console-loop-gain.png")));

    EXPECT_EQ(run(program("rtmon") + " --name BYPASS stop").status, 0);
    EXPECT_EQ(bypass.wait(10000), 0) << bypass.err();
}

}  // namespace
}  // namespace rtmon_serve_test
