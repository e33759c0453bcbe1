// zuka timing and zuka set release-margin: the release lateness of a periodic task, and the
// domain's precise release setting.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "kernel/inspect.h"
#include "net/node.h"
#include "net/wire.h"
#include "programs/zuka/commands.h"
#include "zuka/zuka.h"

namespace zuka_tool {

// Nanoseconds as microseconds with one decimal: 1234 gives "1.2". The value alone, since the
// headings or the text around it name the unit.
std::string us(int64_t ns) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f", static_cast<double>(ns) / 1000.0);
    return buf;
}

// Keeps the setting exact: whole microseconds print in us (100000 gives "100us"), anything finer
// in ns (1500 gives "1500ns"). 0 and less read "off".
std::string margin_text(int64_t ns) {
    if (ns <= 0) return "off";
    return ns % 1000 == 0 ? std::to_string(ns / 1000) + "us" : std::to_string(ns) + "ns";
}

// The one-line form shared by zuka timing and zuka ls -l. Lateness and execution times are in
// microseconds, steps are plain counts.
std::string timing_line(const zuka::kernel::TimingSnapshot& t) {
    char buf[512];
    snprintf(
        buf, sizeof buf,
        "period %s us steps %llu late us last %s min %s mean %s p50 %s p99 %s p99.9 %s max "
        "%s (step %llu) exec us last %s mean %s max %s overruns %llu skipped %llu",
        us(t.period).c_str(), static_cast<unsigned long long>(t.steps), us(t.late_last).c_str(),
        us(t.late_min).c_str(), us(t.late_mean()).c_str(), us(t.late_percentile(0.5)).c_str(),
        us(t.late_percentile(0.99)).c_str(), us(t.late_percentile(0.999)).c_str(),
        us(t.late_max).c_str(), static_cast<unsigned long long>(t.worst_step),
        us(t.exec_last).c_str(), us(t.exec_mean()).c_str(), us(t.exec_max).c_str(),
        static_cast<unsigned long long>(t.overruns), static_cast<unsigned long long>(t.skipped));
    std::string line = buf;
    // Step 0 stands for no overrun, and the note is then left out.
    if (t.overrun_step != 0) line += " (last at step " + std::to_string(t.overrun_step) + ")";
    return line;
}

namespace {

// The parser fills it before cmd_timing runs; png_given tells a --png that was given from an
// absent one.
struct TimingArgs {
    std::string task;
    std::string png;
    CLI::Option* png_given = nullptr;
    bool reset = false;
};

int cmd_timing(const TimingArgs& a) {
    const char* task = a.task.c_str();
    const char* png = a.png_given->count() > 0 ? a.png.c_str() : nullptr;
    const bool reset = a.reset;
    const uint32_t name = nam2num(task);
    zuka::kernel::TimingSnapshot t{};
    // Both ways of reading end in the same codes: 0 for a record in t, -1 for no such task, -2 for
    // a record that is busy. The checks below then serve a node and this domain alike.
    int got = 0;
    if (g_node != nullptr) {
        // The node starts the record again itself, right after the copy it sends.
        zuka::net::NodeTiming remote;
        const long r = g_node->timing(name, reset ? zuka::net::kTimingReset : 0, remote);
        // ZUKA_EBADH is the node's answer for an unknown name, so it gets the "no task named"
        // message and not that of a failed node.
        if (r < 0 && r != ZUKA_EBADH) return node_failure(r);
        // tasks[0] is read after the test for an empty list, which also counts as no such task.
        got = r == ZUKA_EBADH ? -1 : remote.tasks.empty() ? -1 : remote.tasks[0].busy ? -2 : 0;
        if (got == 0) t = remote.tasks[0].timing;
    } else {
        if (!zuka::kernel::attached()) return kUsageError;
        got = zuka::kernel::task_timing(name, &t);
    }
    if (got == -1) {
        fprintf(stderr, "zuka: no task named %s\n", task);
        return kNoMailbox;
    }
    if (got == -2) {
        fprintf(stderr,
                "zuka: the timing record of %s is busy (its task is stopped in an update)\n", task);
        return kUsageError;
    }
    // A record of zeros would read as a task that is never late: say there is none instead.
    if (t.period == 0 && t.steps == 0 && !reset) {
        fprintf(stderr,
                "zuka: %s has no timing record: it is not periodic, or has not yet waited for "
                "its first period\n",
                task);
        return kUsageError;
    }
    printf("%s %s\n", task, timing_line(t).c_str());
    printf("%12s %12s %10s\n", "LATE_FROM_US", "LATE_TO_US", "RELEASES");
    for (int b = 0; b < zuka::kernel::kTimingBins; ++b) {
        // Empty bins are skipped in the text and in the picture, so the rows show just where
        // releases fell.
        if (t.hist[b] == 0) continue;
        printf("%12s %12s %10llu\n", us(zuka::kernel::bin_low(b)).c_str(),
               b == zuka::kernel::kTimingBins - 1 ? "-" : us(zuka::kernel::bin_high(b)).c_str(),
               static_cast<unsigned long long>(t.hist[b]));
    }
    if (png != nullptr) {
        std::string script = "set terminal pngcairo size 800,500; set output '" + std::string(png) +
                             "'; set logscale x; set logscale y;"
                             // A bin of one release (the worst one, often) stands above the
                             // axis, not on it.
                             " set yrange [0.5:*];"
                             " set xlabel 'release lateness (us)'; set ylabel 'releases';"
                             " set title 'release lateness of " +
                             task +
                             "';"
                             " set style fill solid; plot '-' using 1:2 with steps title ''\n";
        // Stops short of the last bin, which has no upper end to draw to; its releases are still
        // in the text above.
        for (int b = 0; b < zuka::kernel::kTimingBins - 1; ++b) {
            if (t.hist[b] == 0) continue;
            char row[96];
            // Two points a bin, its low and its high end at the same count, draw a flat top. The x
            // axis is logarithmic and cannot show 0, so a bin that starts at 0 or below starts at
            // 1 ns, which is 0.001 us.
            snprintf(
                row, sizeof row, "%.3f %llu\n%.3f %llu\n",
                static_cast<double>(zuka::kernel::bin_low(b) > 0 ? zuka::kernel::bin_low(b) : 1) /
                    1000.0,
                static_cast<unsigned long long>(t.hist[b]),
                static_cast<double>(zuka::kernel::bin_high(b)) / 1000.0,
                static_cast<unsigned long long>(t.hist[b]));
            script += row;
        }
        // A line with "e" ends the data that gnuplot reads inline for plot '-'.
        script += "e\n";
        FILE* gp = popen("gnuplot 2>/dev/null", "w");
        // pclose waits for gnuplot to end and gives its exit status, so success is reported after
        // the drawing is over. gnuplot's own messages are discarded above, which is why the
        // failure is told here.
        const bool drawn = gp != nullptr && fputs(script.c_str(), gp) >= 0 && pclose(gp) == 0;
        if (!drawn) {
            fprintf(stderr, "zuka: gnuplot could not draw %s\n", png);
            return kUsageError;
        }
    }
    if (reset) {
        // Done after the record was copied and printed, so the output still shows what was
        // measured up to the reset. For a node the request above already carried the reset.
        if (g_node == nullptr) zuka::kernel::reset_task_timing(name);
        printf("reset: the record of %s starts again at its next periodic wait\n", task);
    }
    return kDone;
}

// "100us", "2ms", "500ns", "0" or "off"; -1 for anything else.
int64_t parse_duration(const char* text) {
    if (strcmp(text, "off") == 0) return 0;
    char* end = nullptr;
    errno = 0;
    const double v = strtod(text, &end);
    // Refuses text without a number and values out of range. The form !(v >= 0) also catches a
    // NaN, which v < 0 would let pass.
    if (end == text || errno != 0 || !(v >= 0)) return -1;
    double scale = 0;
    if (strcmp(end, "ns") == 0)
        scale = 1;
    else if (strcmp(end, "us") == 0)
        scale = 1e3;
    else if (strcmp(end, "ms") == 0)
        scale = 1e6;
    else if (*end == '\0' && v == 0)
        scale = 1;
    // scale is still 0 for an unknown unit or for a bare number other than 0: "5" is refused, "0"
    // is not. "1000ms" is exactly 1e9 and is the largest accepted.
    if (scale == 0 || v * scale > 1e9) return -1;  // a margin beyond a second makes no sense
    // Rounded to the nearest nanosecond: "1.5us" gives 1500, and "0.4ns" gives 0, which is off.
    return static_cast<int64_t>(v * scale + 0.5);
}

int cmd_set_release_margin(const std::string& duration) {
    const int64_t ns = parse_duration(duration.c_str());
    // The parser's -1 is told apart from 0, which is a valid setting and turns the margin off.
    if (ns < 0) return usage_error("not a duration of at most 1s: %s", duration.c_str());
    if (!zuka::kernel::set_release_margin(ns)) return kUsageError;
    printf("release-margin %s\n", margin_text(ns).c_str());
    return kDone;
}

}  // namespace

void add_timing_commands(CLI::App& app, Commands& commands) {
    // Shared with the lambda, because the parser fills the members after this function has
    // returned.
    auto a = std::make_shared<TimingArgs>();
    CLI::App* timing = app.add_subcommand(
        "timing", "the release lateness histogram of a periodic task, as text and as a picture");
    timing->add_option("TASK", a->task, "the periodic task's name")->required();
    timing->add_flag("--reset", a->reset, "start a fresh record at the task's next wait");
    a->png_given =
        timing->add_option("--png", a->png, "draw the histogram into this picture (gnuplot)")
            ->type_name("FILE");
    commands.push_back({timing, "timing", true, true, [a] { return cmd_timing(*a); }});

    auto duration = std::make_shared<std::string>();
    CLI::App* set = app.add_subcommand("set", "change a setting of the domain");
    // "zuka set" alone is a parse error; the setting to change has to be named.
    set->require_subcommand(1);
    CLI::App* margin = set->add_subcommand(
        "release-margin",
        "sleep to DURATION before each periodic release and watch the clock for the rest");
    margin->add_option("DURATION", *duration, "100us, 1ms, 500ns; 0 or off: no margin")->required();
    commands.push_back(
        {margin, "set", false, false, [duration] { return cmd_set_release_margin(*duration); }});
}

}  // namespace zuka_tool
