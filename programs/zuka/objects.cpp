// zuka ls and top, the objects of a domain; zuka gc, check and reset, its upkeep.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/domain_file.h"
#include "kernel/domain_name.h"
#include "kernel/inspect.h"
#include "net/node.h"
#include "net/proc_use.h"
#include "programs/zuka/commands.h"

namespace zuka_tool {

// The reading of the given clock in nanoseconds. The seconds are widened to 64 bits before the
// multiplication: 2 s and 5 ns give 2000000005. It stands outside the unnamed namespace, so other
// sources of the tool can link to it.
int64_t monotonic_ns(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

namespace {

// The counts of a mailbox, one line.
std::string mailbox_line(const zuka::kernel::ObjectInfo& o) {
    char buf[256];
    snprintf(buf, sizeof buf, "sent %llu refused %llu busy %llu overwritten %llu bytes",
             static_cast<unsigned long long>(o.sent), static_cast<unsigned long long>(o.refused),
             static_cast<unsigned long long>(o.busy),
             static_cast<unsigned long long>(o.overwritten));
    std::string line = buf;
    // A last_write of 0 means there is no write to tell of, so the line ends after the counts.
    if (o.last_write != 0) {
        // The coarse clock advances in ticks and may stand a little behind the stamp. A negative
        // difference is therefore shown as 0.0 s below.
        const int64_t ago = monotonic_ns(CLOCK_MONOTONIC_COARSE) - o.last_write;
        snprintf(buf, sizeof buf, " last write %.1f s ago by %d",
                 static_cast<double>(ago > 0 ? ago : 0) / 1e9, o.last_writer);
        line += buf;
    }
    return line;
}

// Lists the objects from the node's agent when g_node is set, else from this process's own domain;
// both fill the same vector, so the printing below is shared. With detail, a periodic task and a
// mailbox get a second, indented line.
int cmd_ls(bool detail) {
    std::vector<zuka::kernel::ObjectInfo> objects;
    int64_t margin = 0;
    bool have_margin = false;
    if (g_node != nullptr) {
        // The timing records are asked of the node just for -l; the plain listing does without
        // them.
        const long r =
            detail ? g_node->list_with_timing(objects, &margin) : g_node->list(objects, &margin);
        if (r != 0) return node_failure(r);
        // A negative margin from the node means that it told none, and the heading line is then
        // left out.
        have_margin = margin >= 0;
    } else {
        if (!zuka::kernel::list_objects(objects)) return kUsageError;
        have_margin = zuka::kernel::release_margin(&margin);
    }
    // The domain's setting heads the listing; below the table's header, one line per object.
    if (have_margin) printf("release-margin %s\n", margin_text(margin).c_str());
    printf("%-8s %-5s %-10s %s\n", "NAME", "KIND", "OWNER", "STATE");
    for (const auto& o : objects) {
        char owner[32];
        // A dead owner keeps its pid in the column with a mark behind it, as in "1234(gone)"; zuka
        // gc removes what such programs left.
        snprintf(owner, sizeof owner, "%d%s", o.owner_pid, o.owner_alive ? "" : "(gone)");
        printf("%-8s %-5s %-10s ", name_text(o.name, o.handle).c_str(), o.kind.c_str(), owner);
        if (o.kind == "task") {
            printf("priority %d %s %s", o.priority, o.state.c_str(), o.hard ? "hard" : "soft");
        } else if (o.kind == "sem") {
            printf("count %d", o.count);
        } else {
            // Reached by whatever is neither a task nor a semaphore, which is how a mailbox gets
            // its line.
            printf("capacity %u held %u users %u", o.capacity, o.held, o.users);
        }
        // Calls that need this object answer "busy" until that program goes on.
        if (o.busy_pid != 0) printf(" busy (held by stopped program %d)", o.busy_pid);
        printf("\n");
        if (!detail) continue;
        // A task that is not periodic has no timing line. A busy record is named as such, since
        // its numbers may be half updated.
        if (o.kind == "task" && o.periodic) {
            printf("    %s\n", o.timing_busy ? "timing busy (its writer is stopped in an update)"
                                             : timing_line(o.timing).c_str());
        } else if (o.kind == "mbx") {
            printf("    %s\n", mailbox_line(o).c_str());
        }
    }
    return kDone;
}

// Set by the signal handler of cmd_top and read by its loop. A handler may write a volatile
// sig_atomic_t, while printing or allocating there is not allowed.
volatile sig_atomic_t g_stop_top = 0;

// What one screen of zuka top keeps for the rates of the next one.
struct TopHistory {
    // Keyed by handle and not by name, since an object may have no name.
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> mailboxes;  // handle: sent, refused
    std::map<int32_t, unsigned long long> cpu_ticks;              // pid: ticks
};

// What zuka top shows of a node: its objects with their timing, its release margin, and what
// its /proc tells of the programs that own them.
struct NodeView {
    std::vector<zuka::kernel::ObjectInfo> objects;
    // In nanoseconds; 0 or less prints as "off".
    int64_t margin = 0;
    std::map<int32_t, zuka::net::ProcUse> procs;  // pid: of the programs alive
    // Both tick and up are in the node's own clock ticks, so that CPU shares come out right for a
    // node whose tick rate differs from this one's.
    double tick = 0;                              // clock ticks a second
    double up = 0;                                // clock ticks since boot
};

// This node's view, or the one its agent sends for --node; false when there is none.
bool node_view(NodeView& v) {
    // Used for this node alone: it folds the objects into one entry a program, so that /proc is
    // read once for a program however many objects it owns.
    std::map<int32_t, bool> alive;
    if (g_node != nullptr) {
        zuka::net::NodeTiming t;
        // One request brings the objects, the margin and the programs' CPU use, all from the
        // agent's side; this node's /proc knows nothing of those pids.
        if (const long r = g_node->list_with_timing(v.objects, &v.margin, &t); r != 0) {
            node_failure(r);
            return false;
        }
        // The screen has no form for an untold margin, so a negative one is shown as "off".
        if (v.margin < 0) v.margin = 0;
        for (const auto& p : t.programs)
            v.procs[p.pid] = {p.name, p.cpu_ticks, p.started_ticks};
        v.tick = static_cast<double>(t.clock_ticks);
        // Uptime in ticks: 50 s at 100 ticks a second gives 5000, comparable with a program's
        // start in ticks.
        v.up = static_cast<double>(t.uptime_ns) / 1e9 * v.tick;
        return true;
    }
    if (!zuka::kernel::list_objects(v.objects)) return false;
    zuka::kernel::release_margin(&v.margin);
    for (const auto& o : v.objects)
        alive[o.owner_pid] = o.owner_alive;
    // Dead owners are skipped: their pid has no /proc entry of theirs to read.
    for (const auto& [pid, a] : alive)
        if (a) v.procs[pid] = zuka::net::proc_use(pid);
    v.tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    v.up = static_cast<double>(zuka::net::uptime_ns()) / 1e9 * v.tick;
    return true;
}

// One screen of zuka top: programs, tasks and mailboxes, with the rates since the last screen
// (the first screen's CPU use is the mean over each program's life).
bool top_screen(TopHistory& last, double seconds) {
    NodeView view;
    if (!node_view(view)) return false;
    const std::vector<zuka::kernel::ObjectInfo>& objects = view.objects;
    // Built from the objects, so a program that owns none is not listed. The map is ordered by
    // pid, which fixes the order of the rows.
    std::map<int32_t, std::pair<int, bool>> programs;  // pid: objects, alive
    for (const auto& o : objects) {
        auto& p = programs[o.owner_pid];
        ++p.first;
        p.second = o.owner_alive;
    }
    const int64_t margin = view.margin;
    printf("zuka top: %zu programs, %zu objects, release-margin %s\n\n", programs.size(),
           objects.size(), margin_text(margin).c_str());
    printf("%-8s %-16s %6s %8s\n", "PID", "PROGRAM", "CPU%", "OBJECTS");
    const double tick = view.tick;
    const double up = view.up;
    std::map<int32_t, unsigned long long> cpu_now;
    for (const auto& [pid, p] : programs) {
        const auto known = view.procs.find(pid);
        // A program that is gone, or that /proc did not tell of, gets an empty ProcUse; its empty
        // name then yields "-" for both name and CPU.
        const zuka::net::ProcUse u =
            p.second && known != view.procs.end() ? known->second : zuka::net::ProcUse{};
        std::string cpu = "-";
        if (!u.name.empty()) {
            cpu_now[pid] = u.ticks;
            double share = -1;
            // With an earlier reading, the share is the ticks used since then over the ticks that
            // passed: 1000 then 1050 ticks, 1 s apart at 100 ticks a second, is 0.5 and prints
            // 50.0. A program with several busy threads can pass 100.
            if (auto l = last.cpu_ticks.find(pid); l != last.cpu_ticks.end() && seconds > 0)
                share = static_cast<double>(u.ticks - l->second) / tick / seconds;
            else if (up > static_cast<double>(u.started))
                share = static_cast<double>(u.ticks) / (up - static_cast<double>(u.started));
            char buf[16];
            snprintf(buf, sizeof buf, "%.1f", share * 100.0);
            // The share is still -1 when neither case above applied, and the column keeps its "-".
            if (share >= 0) cpu = buf;
        }
        printf("%-8d %-16s %6s %8d%s\n", pid, u.name.empty() ? "-" : u.name.c_str(), cpu.c_str(),
               p.first, p.second ? "" : " (gone)");
    }
    printf("\n%-8s %4s %-10s %9s %9s %9s %9s %9s %9s %9s\n", "TASK", "PRIO", "STATE", "STEPS",
           "LATE_P50", "LATE_P99", "LATE_MAX", "EXEC_US", "EXEC_MAX", "OVERRUNS");
    for (const auto& o : objects) {
        if (o.kind != "task") continue;
        printf("%-8s %4d %-10s", name_text(o.name, o.handle).c_str(), o.priority, o.state.c_str());
        // A task without a usable record ends its row after STATE, rather than showing zeros that
        // look like measurements.
        if (o.periodic && !o.timing_busy) {
            const auto& t = o.timing;
            printf(" %9llu %9s %9s %9s %9s %9s %9llu", static_cast<unsigned long long>(t.steps),
                   us(t.late_percentile(0.5)).c_str(), us(t.late_percentile(0.99)).c_str(),
                   us(t.late_max).c_str(), us(t.exec_mean()).c_str(), us(t.exec_max).c_str(),
                   static_cast<unsigned long long>(t.overruns));
        }
        printf("\n");
    }
    printf("\n%-8s %9s %9s %10s %10s %9s\n", "MAILBOX", "HELD", "SENT", "SENT_PER_S", "DROPS",
           "DROPS_PER_S");
    // Collected apart from last.mailboxes, which the rates below still need, and swapped in at the
    // end.
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> now;
    for (const auto& o : objects) {
        if (o.kind != "mbx") continue;
        now[o.handle] = {o.sent, o.refused};
        double rate = 0, drops = 0;
        // A mailbox not on the previous screen has no rate yet and shows 0.0. Otherwise, 500 sent
        // then 600 sent over 2 s gives 50.0 a second.
        if (auto l = last.mailboxes.find(o.handle); l != last.mailboxes.end() && seconds > 0) {
            rate = static_cast<double>(o.sent - l->second.first) / seconds;
            drops = static_cast<double>(o.refused - l->second.second) / seconds;
        }
        printf("%-8s %9u %9llu %10.1f %10llu %9.1f\n", name_text(o.name, o.handle).c_str(), o.held,
               static_cast<unsigned long long>(o.sent), rate,
               static_cast<unsigned long long>(o.refused), drops);
    }
    // Replacing the maps, not merging into them, also forgets the mailboxes and programs that have
    // gone.
    last.mailboxes = std::move(now);
    last.cpu_ticks = std::move(cpu_now);
    // The caller sleeps next; without the flush a screen could sit in the buffer until later.
    fflush(stdout);
    return true;
}

// iterations stays text so that cmd_top checks it and words the error itself; given tells whether
// the option was there at all.
struct TopArgs {
    std::string iterations;
    CLI::Option* given = nullptr;
};

int cmd_top(const TopArgs& a) {
    const bool tty = isatty(1) != 0;
    // Output to a pipe or a file gets a single screen, so that a script is not left waiting.
    long iterations = tty ? 0 : 1;  // 0: until Ctrl-C
    if (a.given->count() > 0) {
        const char* text = a.iterations.c_str();
        char* end = nullptr;
        iterations = strtol(text, &end, 10);
        // Text left after the number ("5x") and counts below 1 are refused. An empty text parses
        // as 0 and is refused by the second test.
        if (*end != '\0' || iterations < 1) return usage_error("not a count: %s", text);
    }
    if (g_node == nullptr && !zuka::kernel::attached()) return kUsageError;
    struct sigaction sa {};
    // The handler just sets the flag, so the loop ends in its own time and the command returns
    // kDone after Ctrl-C.
    sa.sa_handler = [](int) { g_stop_top = 1; };
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    TopHistory last;
    // The first screen's interval is close to 0, which does no harm: the history is still empty,
    // so nothing is divided by it.
    int64_t before = monotonic_ns(CLOCK_MONOTONIC);
    for (long n = 0; !g_stop_top && (iterations == 0 || n < iterations); ++n) {
        const int64_t at = monotonic_ns(CLOCK_MONOTONIC);
        // Moves the cursor home and clears the terminal, so that screens replace each other;
        // elsewhere they follow one another, with a blank line between.
        if (tty) printf("\033[H\033[2J");
        if (!top_screen(last, static_cast<double>(at - before) / 1e9)) return kUsageError;
        before = at;
        // Leaves before the sleep, so the last screen is not followed by an idle second.
        if (iterations != 0 && n + 1 == iterations) break;
        timespec second{1, 0};
        // The loop's condition then sees g_stop_top and ends without another screen.
        nanosleep(&second, nullptr);  // a signal cuts it short
        if (!tty) printf("\n");
    }
    return kDone;
}

// A negative count from the kernel is a failure; 0 is a success and prints "removed 0 dead
// programs".
int cmd_gc() {
    int n = zuka::kernel::collect_garbage();
    if (n < 0) return kUsageError;
    printf("removed %d dead program%s\n", n, n == 1 ? "" : "s");
    return kDone;
}

// The problems go to standard output as the command's result, one a line, and the exit status
// tells a script that there were some. A check that could not run at all gives the same status
// without that list.
int cmd_check() {
    std::vector<std::string> problems;
    if (!zuka::kernel::check_domain(problems)) return kUsageError;
    for (const auto& p : problems)
        printf("%s\n", p.c_str());
    if (problems.empty()) {
        printf("consistent\n");
        return kDone;
    }
    printf("%zu problem%s\n", problems.size(), problems.size() == 1 ? "" : "s");
    return kUsageError;
}

// Works from the domain's file alone: a domain whose header is damaged cannot be attached.
int cmd_reset() {
    const char* domain = zuka::kernel::domain_from_environment();
    // The outcome carries what the messages need: the users' pids when the domain is in use, the
    // errno when the removal failed.
    const zuka::kernel::ResetOutcome r = zuka::kernel::reset_domain(domain);
    switch (r.result) {
        case zuka::kernel::ResetResult::Removed:
            printf("removed domain %s\n", domain);
            return kDone;
        // Counts as success: the domain is absent afterwards, which is what the caller asked for,
        // so a script may reset twice.
        case zuka::kernel::ResetResult::Missing:
            printf("no domain %s to remove\n", domain);
            return kDone;
        case zuka::kernel::ResetResult::InUse:
            fprintf(stderr,
                    "zuka: domain \"%s\" is still used by program%s %s: end %s first; it is "
                    "not removed\n",
                    domain, r.users.size() == 1 ? "" : "s", zuka::kernel::pid_list(r.users).c_str(),
                    r.users.size() == 1 ? "it" : "them");
            return kUsageError;
        // Leaves the switch for the messages below, which tell a bad name from a failed removal.
        case zuka::kernel::ResetResult::Failed:
            break;
    }
    if (!zuka::kernel::valid_domain_name(domain)) {
        fprintf(stderr, "zuka: invalid domain name \"%s\"\n", domain);
    } else {
        fprintf(stderr, "zuka: cannot remove domain \"%s\": %s\n", domain, strerror(r.error));
    }
    return kUsageError;
}

}  // namespace

void add_view_commands(CLI::App& app, Commands& commands) {
    // On the heap because the parser writes the flag after this function has returned; the
    // lambda's copy of the pointer keeps it alive for cmd_ls.
    auto detail = std::make_shared<bool>(false);
    CLI::App* ls =
        app.add_subcommand("ls", "list the live objects of the domain and its release margin");
    ls->add_flag("-l", *detail, "add each periodic task's timing and each mailbox's counts");
    commands.push_back({ls, "ls", true, true, [detail] { return cmd_ls(*detail); }});

    auto top_args = std::make_shared<TopArgs>();
    CLI::App* top = app.add_subcommand(
        "top", "a live view each second of programs, tasks and mailboxes until Ctrl-C");
    // Kept so that cmd_top can ask the option's count: without --iterations the default depends on
    // whether the output is a terminal.
    top_args->given =
        top->add_option("--iterations", top_args->iterations,
                        "N screens, then end (default: one when the output is no terminal)")
            ->type_name("N");
    commands.push_back({top, "top", true, true, [top_args] { return cmd_top(*top_args); }});
}

void add_domain_commands(CLI::App& app, Commands& commands) {
    CLI::App* gc = app.add_subcommand("gc", "remove what dead programs left");
    // These three commands take no options, so the plain function serves as the action and nothing
    // needs to be shared with the parser.
    commands.push_back({gc, "gc", true, false, cmd_gc});
    CLI::App* check = app.add_subcommand(
        "check",
        "report the domain's consistency: every index, offset, size, count, owner, link and lock "
        "word; exit status 1 when anything is damaged");
    commands.push_back({check, "check", true, false, cmd_check});
    CLI::App* reset = app.add_subcommand(
        "reset",
        "remove the domain, damaged or not, unless programs still use it; the next program "
        "creates it anew");
    commands.push_back({reset, "reset", false, false, cmd_reset});
}

}  // namespace zuka_tool
