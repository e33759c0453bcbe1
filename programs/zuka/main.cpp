// zuka: the kernel tool. Encodes names, lists the objects of a domain, writes and reads data
// mailboxes, removes what dead programs left, and removes a whole domain.
#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "kernel/domain_file.h"
#include "kernel/domain_name.h"
#include "kernel/inspect.h"
#include "net/agent.h"
#include "net/keys.h"
#include "net/node.h"
#include "net/proc_use.h"
#include "net/wire.h"
#include "zuka/zuka.h"

namespace {

constexpr int kUsageError = 1;
constexpr int kNoMailbox = 2;
constexpr int kNoMessage = 3;

const char kUsage[] =
    "Usage: zuka [--node ADDR] COMMAND ...\n"
    "\n"
    "Commands:\n"
    "  name TEXT...                       print the number each text encodes to\n"
    "  name -d NUMBER                     print the text a number encodes (upper case)\n"
    "  ls [-l]                            list the live objects of the domain and its\n"
    "                                     release margin; -l adds each periodic task's\n"
    "                                     timing and each mailbox's counts\n"
    "  timing TASK [--reset] [--png FILE]\n"
    "                                     the release lateness histogram of a periodic task,\n"
    "                                     as text and as a picture; --reset starts a fresh\n"
    "                                     record at the task's next wait\n"
    "  top [--iterations N]               a live view each second of programs, tasks and\n"
    "                                     mailboxes until Ctrl-C; N screens (one when the\n"
    "                                     output is no terminal)\n"
    "  set release-margin DURATION        sleep to DURATION (100us, 1ms; off) before each\n"
    "                                     periodic release and watch the clock for the rest\n"
    "  mbx put NAME VALUE... [--size BYTES] [--force]\n"
    "                                     overwrite mailbox NAME with the values as\n"
    "                                     little-endian doubles, one message or several whole\n"
    "                                     ones\n"
    "  mbx get NAME [--f32|--f64] [--size BYTES] [--force]\n"
    "                                     take one message without waiting and print its\n"
    "                                     values (default: doubles); exit status 3 when no\n"
    "                                     whole message is there\n"
    "  mbx peek NAME [--f32|--f64] [--size BYTES] [--force]\n"
    "                                     print the oldest message as mbx get does, but\n"
    "                                     leave it for the mailbox's reader (this node only)\n"
    "  gc                                 remove what dead programs left\n"
    "  net serve [--bind ADDR] [--keys DIR]\n"
    "                                     serve this node's mailboxes and tasks to other\n"
    "                                     nodes on ADDR (default 127.0.0.1) and the port\n"
    "                                     ZUKA_NET_PORT names (default 7130), until Ctrl-C;\n"
    "                                     off loopback only to callers with an allowed\n"
    "                                     CURVE key\n"
    "  net keygen [DIR]                   write a node's and a caller's CURVE key pairs and\n"
    "                                     allow the caller (DIR: ZUKA_NET_KEYS, else\n"
    "                                     ~/.config/zuka/net)\n"
    "  check                              report the domain's consistency: every index,\n"
    "                                     offset, size, count, owner, link and lock word;\n"
    "                                     exit status 1 when anything is damaged\n"
    "  reset                              remove the domain, damaged or not, unless programs\n"
    "                                     still use it; the next program creates it anew\n"
    "\n"
    "Message size: a mailbox's message is as large as its capacity (a one-message mailbox,\n"
    "like PLANT) unless --size names the message size of a stream of smaller messages (a\n"
    "scope's: 4 bytes for the time and 4 per channel). A size that does not divide the\n"
    "capacity or the bytes the mailbox holds, and values that are not whole messages, would\n"
    "split messages and are refused; --force writes or takes them all the same.\n"
    "\n"
    "The domain is ZUKA_DOMAIN (set but empty is an error), or the machine's one domain when\n"
    "it is not set. --node ADDR runs ls, timing, top, mbx put and mbx get on the node at the\n"
    "IPv4 address ADDR through its agent ('zuka net serve' there), with the caller keys of the\n"
    "keys folder when ADDR is no loopback address.\n"
    "Exit status: 0 done, 1 bad usage or failure (also: the domain cannot be attached, or\n"
    "reset refused), 2 no such mailbox, 3 no message.\n";

// The node that --node names, reached through its agent; null: this node's domain.
zuka::net::RemoteNode* g_node = nullptr;

int node_failure(long code) {
    fprintf(stderr, "zuka: %s\n", g_node->describe(code).c_str());
    return 1;
}

int usage_error(const char* fmt, const char* what) {
    fprintf(stderr, "zuka: ");
    fprintf(stderr, fmt, what);
    fprintf(stderr, "\nTry 'zuka --help'.\n");
    return kUsageError;
}

bool is_help(const char* a) {
    return strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0;
}

int cmd_name(int argc, char** argv) {
    if (argc < 1) return usage_error("%s", "name needs a text");
    if (strcmp(argv[0], "-d") == 0) {
        if (argc != 2) return usage_error("%s", "name -d needs one number");
        char* end = nullptr;
        errno = 0;
        unsigned long long n = strtoull(argv[1], &end, 10);
        if (argv[1][0] == '-' || end == argv[1] || *end != '\0' || errno != 0 || n > 0xFFFFFFFFull)
            return usage_error("not a 32-bit number: %s", argv[1]);
        char text[8];
        num2nam(static_cast<uint32_t>(n), text);
        if (text[0] == '\0') {
            fprintf(stderr, "zuka: %s is the number of no name\n", argv[1]);
            return kUsageError;
        }
        printf("%s\n", text);
        return 0;
    }
    for (int i = 0; i < argc; ++i)
        printf("%u\n", nam2num(argv[i]));
    return 0;
}

std::string name_text(uint32_t name, uint32_t handle) {
    char text[8];
    num2nam(name, text);
    if (text[0] != '\0') return text;
    char anon[24];
    snprintf(anon, sizeof anon, "#%u", handle);
    return anon;
}

// Microseconds, with a tenth.
std::string us(int64_t ns) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f", static_cast<double>(ns) / 1000.0);
    return buf;
}

int64_t monotonic_ns(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::string margin_text(int64_t ns) {
    if (ns <= 0) return "off";
    return ns % 1000 == 0 ? std::to_string(ns / 1000) + "us" : std::to_string(ns) + "ns";
}

// The timing summary of a periodic task, one line.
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
    if (t.overrun_step != 0) line += " (last at step " + std::to_string(t.overrun_step) + ")";
    return line;
}

// The counts of a mailbox, one line.
std::string mailbox_line(const zuka::kernel::ObjectInfo& o) {
    char buf[256];
    snprintf(buf, sizeof buf, "sent %llu refused %llu busy %llu overwritten %llu bytes",
             static_cast<unsigned long long>(o.sent), static_cast<unsigned long long>(o.refused),
             static_cast<unsigned long long>(o.busy),
             static_cast<unsigned long long>(o.overwritten));
    std::string line = buf;
    if (o.last_write != 0) {
        const int64_t ago = monotonic_ns(CLOCK_MONOTONIC_COARSE) - o.last_write;
        snprintf(buf, sizeof buf, " last write %.1f s ago by %d",
                 static_cast<double>(ago > 0 ? ago : 0) / 1e9, o.last_writer);
        line += buf;
    }
    return line;
}

int cmd_ls(int argc, char** argv) {
    bool detail = false;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "-l") == 0) {
            detail = true;
        } else {
            return usage_error("unknown option for ls: %s", argv[i]);
        }
    }
    std::vector<zuka::kernel::ObjectInfo> objects;
    int64_t margin = 0;
    bool have_margin = false;
    if (g_node != nullptr) {
        const long r =
            detail ? g_node->list_with_timing(objects, &margin) : g_node->list(objects, &margin);
        if (r != 0) return node_failure(r);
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
        snprintf(owner, sizeof owner, "%d%s", o.owner_pid, o.owner_alive ? "" : "(gone)");
        printf("%-8s %-5s %-10s ", name_text(o.name, o.handle).c_str(), o.kind.c_str(), owner);
        if (o.kind == "task") {
            printf("priority %d %s %s", o.priority, o.state.c_str(), o.hard ? "hard" : "soft");
        } else if (o.kind == "sem") {
            printf("count %d", o.count);
        } else {
            printf("capacity %u held %u users %u", o.capacity, o.held, o.users);
        }
        // Calls that need this object answer "busy" until that program goes on.
        if (o.busy_pid != 0) printf(" busy (held by stopped program %d)", o.busy_pid);
        printf("\n");
        if (!detail) continue;
        if (o.kind == "task" && o.periodic) {
            printf("    %s\n", o.timing_busy ? "timing busy (its writer is stopped in an update)"
                                             : timing_line(o.timing).c_str());
        } else if (o.kind == "mbx") {
            printf("    %s\n", mailbox_line(o).c_str());
        }
    }
    return 0;
}

// "100us", "2ms", "500ns", "0" or "off"; -1 for anything else.
int64_t parse_duration(const char* text) {
    if (strcmp(text, "off") == 0) return 0;
    char* end = nullptr;
    errno = 0;
    const double v = strtod(text, &end);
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
    if (scale == 0 || v * scale > 1e9) return -1;  // a margin beyond a second makes no sense
    return static_cast<int64_t>(v * scale + 0.5);
}

int cmd_timing(int argc, char** argv) {
    const char* task = nullptr;
    const char* png = nullptr;
    bool reset = false;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--reset") == 0) {
            reset = true;
        } else if (strcmp(argv[i], "--png") == 0 && i + 1 < argc) {
            png = argv[++i];
        } else if (argv[i][0] != '-' && task == nullptr) {
            task = argv[i];
        } else {
            return usage_error("bad argument for timing: %s", argv[i]);
        }
    }
    if (task == nullptr) return usage_error("%s", "timing needs a task name");
    const uint32_t name = nam2num(task);
    zuka::kernel::TimingSnapshot t{};
    int got = 0;
    if (g_node != nullptr) {
        // The node starts the record again itself, right after the copy it sends.
        zuka::net::NodeTiming remote;
        const long r = g_node->timing(name, reset ? zuka::net::kTimingReset : 0, remote);
        if (r < 0 && r != ZUKA_EBADH) return node_failure(r);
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
        for (int b = 0; b < zuka::kernel::kTimingBins - 1; ++b) {
            if (t.hist[b] == 0) continue;
            char row[96];
            snprintf(
                row, sizeof row, "%.3f %llu\n%.3f %llu\n",
                static_cast<double>(zuka::kernel::bin_low(b) > 0 ? zuka::kernel::bin_low(b) : 1) /
                    1000.0,
                static_cast<unsigned long long>(t.hist[b]),
                static_cast<double>(zuka::kernel::bin_high(b)) / 1000.0,
                static_cast<unsigned long long>(t.hist[b]));
            script += row;
        }
        script += "e\n";
        FILE* gp = popen("gnuplot 2>/dev/null", "w");
        const bool drawn = gp != nullptr && fputs(script.c_str(), gp) >= 0 && pclose(gp) == 0;
        if (!drawn) {
            fprintf(stderr, "zuka: gnuplot could not draw %s\n", png);
            return kUsageError;
        }
    }
    if (reset) {
        if (g_node == nullptr) zuka::kernel::reset_task_timing(name);
        printf("reset: the record of %s starts again at its next periodic wait\n", task);
    }
    return 0;
}

volatile sig_atomic_t g_stop_top = 0;

// What one screen of zuka top keeps for the rates of the next one.
struct TopHistory {
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> mailboxes;  // handle: sent, refused
    std::map<int32_t, unsigned long long> cpu_ticks;              // pid: ticks
};

// What zuka top shows of a node: its objects with their timing, its release margin, and what
// its /proc tells of the programs that own them.
struct NodeView {
    std::vector<zuka::kernel::ObjectInfo> objects;
    int64_t margin = 0;
    std::map<int32_t, zuka::net::ProcUse> procs;  // pid: of the programs alive
    double tick = 0;                              // clock ticks a second
    double up = 0;                                // clock ticks since boot
};

// This node's view, or the one its agent sends for --node; false when there is none.
bool node_view(NodeView& v) {
    std::map<int32_t, bool> alive;
    if (g_node != nullptr) {
        zuka::net::NodeTiming t;
        if (const long r = g_node->list_with_timing(v.objects, &v.margin, &t); r != 0) {
            node_failure(r);
            return false;
        }
        if (v.margin < 0) v.margin = 0;
        for (const auto& p : t.programs)
            v.procs[p.pid] = {p.name, p.cpu_ticks, p.started_ticks};
        v.tick = static_cast<double>(t.clock_ticks);
        v.up = static_cast<double>(t.uptime_ns) / 1e9 * v.tick;
        return true;
    }
    if (!zuka::kernel::list_objects(v.objects)) return false;
    zuka::kernel::release_margin(&v.margin);
    for (const auto& o : v.objects)
        alive[o.owner_pid] = o.owner_alive;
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
        const zuka::net::ProcUse u =
            p.second && known != view.procs.end() ? known->second : zuka::net::ProcUse{};
        std::string cpu = "-";
        if (!u.name.empty()) {
            cpu_now[pid] = u.ticks;
            double share = -1;
            if (auto l = last.cpu_ticks.find(pid); l != last.cpu_ticks.end() && seconds > 0)
                share = static_cast<double>(u.ticks - l->second) / tick / seconds;
            else if (up > static_cast<double>(u.started))
                share = static_cast<double>(u.ticks) / (up - static_cast<double>(u.started));
            char buf[16];
            snprintf(buf, sizeof buf, "%.1f", share * 100.0);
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
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> now;
    for (const auto& o : objects) {
        if (o.kind != "mbx") continue;
        now[o.handle] = {o.sent, o.refused};
        double rate = 0, drops = 0;
        if (auto l = last.mailboxes.find(o.handle); l != last.mailboxes.end() && seconds > 0) {
            rate = static_cast<double>(o.sent - l->second.first) / seconds;
            drops = static_cast<double>(o.refused - l->second.second) / seconds;
        }
        printf("%-8s %9u %9llu %10.1f %10llu %9.1f\n", name_text(o.name, o.handle).c_str(), o.held,
               static_cast<unsigned long long>(o.sent), rate,
               static_cast<unsigned long long>(o.refused), drops);
    }
    last.mailboxes = std::move(now);
    last.cpu_ticks = std::move(cpu_now);
    fflush(stdout);
    return true;
}

int cmd_top(int argc, char** argv) {
    const bool tty = isatty(1) != 0;
    long iterations = tty ? 0 : 1;  // 0: until Ctrl-C
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--iterations") == 0 && i + 1 < argc) {
            char* end = nullptr;
            iterations = strtol(argv[++i], &end, 10);
            if (*end != '\0' || iterations < 1) return usage_error("not a count: %s", argv[i]);
        } else {
            return usage_error("unknown option for top: %s", argv[i]);
        }
    }
    if (g_node == nullptr && !zuka::kernel::attached()) return kUsageError;
    struct sigaction sa {};
    sa.sa_handler = [](int) { g_stop_top = 1; };
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    TopHistory last;
    int64_t before = monotonic_ns(CLOCK_MONOTONIC);
    for (long n = 0; !g_stop_top && (iterations == 0 || n < iterations); ++n) {
        const int64_t at = monotonic_ns(CLOCK_MONOTONIC);
        if (tty) printf("\033[H\033[2J");
        if (!top_screen(last, static_cast<double>(at - before) / 1e9)) return kUsageError;
        before = at;
        if (iterations != 0 && n + 1 == iterations) break;
        timespec second{1, 0};
        nanosleep(&second, nullptr);  // a signal cuts it short
        if (!tty) printf("\n");
    }
    return 0;
}

int cmd_set(int argc, char** argv) {
    if (argc != 2 || strcmp(argv[0], "release-margin") != 0)
        return usage_error("%s", "set takes release-margin DURATION (100us, 1ms, off)");
    const int64_t ns = parse_duration(argv[1]);
    if (ns < 0) return usage_error("not a duration of at most 1s: %s", argv[1]);
    if (!zuka::kernel::set_release_margin(ns)) return kUsageError;
    printf("release-margin %s\n", margin_text(ns).c_str());
    return 0;
}

// A mailbox found by name, with what zuka needs to keep messages whole.
struct Mailbox {
    ZukaMbx handle = 0;
    int capacity = 0;
    int held = 0;
};

// The node's mailbox by name, with its capacity and bytes held from the node's listing.
int find_remote_mailbox(const char* name, Mailbox* m) {
    const long handle = g_node->get_adr(nam2num(name));
    if (handle < 0) return node_failure(handle);
    std::vector<zuka::kernel::ObjectInfo> objects;
    if (const long r = g_node->list(objects, nullptr); r != 0) return node_failure(r);
    for (const auto& o : objects) {
        if (handle == 0 || o.handle != static_cast<uint32_t>(handle) || o.kind != "mbx") continue;
        // What one answer carries bounds a message from or to another node.
        if (o.capacity > zuka::net::kMaxTransfer) {
            fprintf(stderr, "zuka: mailbox %s of %u bytes is too large for a remote message\n",
                    name, o.capacity);
            return kUsageError;
        }
        m->handle = o.handle;
        m->capacity = static_cast<int>(o.capacity);
        m->held = static_cast<int>(o.held);
        return 0;
    }
    fprintf(stderr, "zuka: no mailbox named %s on node %s\n", name, g_node->address().c_str());
    return kNoMailbox;
}

// Finds an existing mailbox by name; 0, or the exit status after saying why there is none.
int find_mailbox(const char* name, Mailbox* m) {
    size_t n = strlen(name);
    if (n == 0 || n > 6) {
        fprintf(stderr, "zuka: mailbox names have 1 to 6 characters: \"%s\"\n", name);
        return kNoMailbox;
    }
    if (g_node != nullptr) return find_remote_mailbox(name, m);
    if (!zuka::kernel::attached()) return kUsageError;  // the kernel said why
    m->handle = rt_get_adr(nam2num(name));
    if (m->handle == 0 || rt_mbx_info(m->handle, &m->capacity, &m->held) != 0) {
        fprintf(stderr, "zuka: no mailbox named %s\n", name);
        return kNoMailbox;
    }
    return 0;
}

// Parses "--size BYTES" at argv[*i]; false after a usage message.
bool parse_size(int argc, char** argv, int* i, long* size) {
    if (*i + 1 >= argc) {
        usage_error("%s", "--size needs a number of bytes");
        return false;
    }
    const char* text = argv[++*i];
    char* end = nullptr;
    errno = 0;
    *size = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || *size <= 0 || *size > INT32_MAX) {
        usage_error("not a size in bytes: %s", text);
        return false;
    }
    return true;
}

// The checks that keep the messages of a mailbox whole: the message size divides the capacity
// (the mailbox is a stream of such messages) and the bytes held (it holds whole ones). The kernel
// records no message size, so these can only catch a size that cannot be right; the size itself
// comes from the user. False after saying why.
bool whole_messages(const char* name, const Mailbox& m, long message) {
    if (m.capacity % message != 0) {
        fprintf(stderr,
                "zuka: mailbox %s of %d bytes cannot hold messages of %ld bytes: the size would "
                "split its messages (--size names the message size; --force skips this check)\n",
                name, m.capacity, message);
        return false;
    }
    if (m.held % message != 0) {
        fprintf(stderr,
                "zuka: mailbox %s holds %d bytes, which are not whole messages of %ld bytes "
                "(--size names the message size; --force skips this check)\n",
                name, m.held, message);
        return false;
    }
    return true;
}

int cmd_mbx_put(int argc, char** argv) {
    if (argc < 2) return usage_error("%s", "mbx put needs a name and at least one value");
    std::vector<double> values;
    long message = 0;  // 0: the capacity
    bool force = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--force") == 0) {
            force = true;
        } else if (strcmp(argv[i], "--size") == 0) {
            if (!parse_size(argc, argv, &i, &message)) return kUsageError;
        } else {
            char* end = nullptr;
            double v = strtod(argv[i], &end);
            if (end == argv[i] || *end != '\0') return usage_error("not a number: %s", argv[i]);
            values.push_back(v);
        }
    }
    if (values.empty()) return usage_error("%s", "mbx put needs at least one value");
    Mailbox m;
    if (int status = find_mailbox(argv[0], &m); status != 0) return status;
    // Doubles go out in the machine's order, which is little-endian on every target we run.
    const long size = static_cast<long>(values.size() * sizeof(double));
    if (size > m.capacity) {
        fprintf(stderr, "zuka: a message of %ld bytes does not fit mailbox %s of %d bytes\n", size,
                argv[0], m.capacity);
        return kUsageError;
    }
    if (message == 0) message = m.capacity;
    if (!force) {
        if (!whole_messages(argv[0], m, message)) return kUsageError;
        if (size % message != 0) {
            fprintf(stderr,
                    "zuka: mailbox %s takes messages of %ld bytes (%ld doubles); %zu value%s "
                    "would make part of one, and the reader would take it with the rest of an "
                    "older one (--size names the message size; --force writes it anyway)\n",
                    argv[0], message, message / static_cast<long>(sizeof(double)), values.size(),
                    values.size() == 1 ? "" : "s");
            return kUsageError;
        }
    }
    const long sent = g_node != nullptr
                          ? g_node->mbx_ovrwr_send(m.handle, values.data(), static_cast<int>(size))
                          : rt_mbx_ovrwr_send(m.handle, values.data(), static_cast<int>(size));
    if (g_node != nullptr && (sent == ZUKA_ETIMEDOUT || sent == ZUKA_ESTALE))
        return node_failure(sent);
    if (sent == ZUKA_EBUSY) {
        // Another writer holds the mailbox's writer claim: one stopped or descheduled in the
        // middle of its copy. It lets go when it goes on, or at the next registry call after it
        // died; the message is fine, the moment is not.
        fprintf(stderr,
                "zuka: mailbox %s is busy: another writer holds it (one stopped in the middle of "
                "a write); nothing was written, try again\n",
                argv[0]);
        return kUsageError;
    }
    if (sent != 0) {
        fprintf(stderr, "zuka: mailbox %s refused the message: %s\n", argv[0],
                zuka_error_text(sent));
        return kUsageError;
    }
    return 0;
}

// mbx get (take: the message is taken) and mbx peek (it stays for the mailbox's reader).
int cmd_mbx_read(int argc, char** argv, bool take) {
    const char* verb = take ? "get" : "peek";
    if (argc < 1) return usage_error("mbx %s needs a name", verb);
    bool f32 = false;
    bool force = false;
    long size = 0;  // 0: the capacity
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--f32") == 0) {
            f32 = true;
        } else if (strcmp(argv[i], "--f64") == 0) {
            f32 = false;
        } else if (strcmp(argv[i], "--force") == 0) {
            force = true;
        } else if (strcmp(argv[i], "--size") == 0) {
            if (!parse_size(argc, argv, &i, &size)) return kUsageError;
        } else {
            return usage_error(
                take ? "unknown option for mbx get: %s" : "unknown option for mbx peek: %s",
                argv[i]);
        }
    }
    Mailbox m;
    if (int status = find_mailbox(argv[0], &m); status != 0) return status;
    if (size == 0) size = m.capacity;
    const long width = f32 ? 4 : 8;
    if (size > m.capacity || size % width != 0) {
        fprintf(stderr, "zuka: --size %ld must be a multiple of %ld and at most %d bytes\n", size,
                width, m.capacity);
        return kUsageError;
    }
    if (!force && !whole_messages(argv[0], m, size)) return kUsageError;
    std::vector<unsigned char> msg(static_cast<size_t>(size));
    const long got =
        g_node != nullptr ? g_node->mbx_receive_if(m.handle, msg.data(), static_cast<int>(size))
        : take            ? rt_mbx_receive_if(m.handle, msg.data(), static_cast<int>(size))
               : zuka::kernel::peek_mailbox(m.handle, msg.data(), static_cast<int>(size));
    if (g_node != nullptr && (got == ZUKA_ETIMEDOUT || got == ZUKA_ESTALE))
        return node_failure(got);
    if (got == ZUKA_EBUSY) {
        // An overwrite kept moving the bytes under every try: a writer stopped in the middle.
        fprintf(stderr, "zuka: mailbox %s is busy: a writer keeps overwriting it; try again\n",
                argv[0]);
        return kUsageError;
    }
    if (got != 0) return kNoMessage;
    for (long off = 0; off < size; off += width) {
        if (off > 0) putchar(' ');
        if (f32) {
            float v;
            memcpy(&v, msg.data() + off, sizeof v);
            printf("%.9g", static_cast<double>(v));
        } else {
            double v;
            memcpy(&v, msg.data() + off, sizeof v);
            printf("%.17g", v);
        }
    }
    putchar('\n');
    return 0;
}

int cmd_gc(int argc, char**) {
    if (argc != 0) return usage_error("%s", "gc takes no arguments");
    int n = zuka::kernel::collect_garbage();
    if (n < 0) return kUsageError;
    printf("removed %d dead program%s\n", n, n == 1 ? "" : "s");
    return 0;
}

int cmd_check(int argc, char**) {
    if (argc != 0) return usage_error("%s", "check takes no arguments");
    std::vector<std::string> problems;
    if (!zuka::kernel::check_domain(problems)) return kUsageError;
    for (const auto& p : problems)
        printf("%s\n", p.c_str());
    if (problems.empty()) {
        printf("consistent\n");
        return 0;
    }
    printf("%zu problem%s\n", problems.size(), problems.size() == 1 ? "" : "s");
    return kUsageError;
}

// Works from the domain's file alone: a domain whose header is damaged cannot be attached.
int cmd_reset(int argc, char**) {
    if (argc != 0) return usage_error("%s", "reset takes no arguments");
    const char* domain = zuka::kernel::domain_from_environment();
    const zuka::kernel::ResetOutcome r = zuka::kernel::reset_domain(domain);
    switch (r.result) {
        case zuka::kernel::ResetResult::Removed:
            printf("removed domain %s\n", domain);
            return 0;
        case zuka::kernel::ResetResult::Missing:
            printf("no domain %s to remove\n", domain);
            return 0;
        case zuka::kernel::ResetResult::InUse:
            fprintf(stderr,
                    "zuka: domain \"%s\" is still used by program%s %s: end %s first; it is "
                    "not removed\n",
                    domain, r.users.size() == 1 ? "" : "s", zuka::kernel::pid_list(r.users).c_str(),
                    r.users.size() == 1 ? "it" : "them");
            return kUsageError;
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

int cmd_net(int argc, char** argv) {
    if (argc >= 1 && strcmp(argv[0], "serve") == 0) {
        zuka::net::ServeOptions options;
        for (int i = 1; i < argc; ++i) {
            if (strcmp(argv[i], "--bind") == 0 && i + 1 < argc) {
                options.bind = argv[++i];
            } else if (strcmp(argv[i], "--keys") == 0 && i + 1 < argc) {
                options.keys_dir = argv[++i];
            } else {
                return usage_error("unknown option for net serve: %s", argv[i]);
            }
        }
        return zuka::net::serve(options);
    }
    if (argc >= 1 && strcmp(argv[0], "keygen") == 0) {
        if (argc > 2) return usage_error("%s", "net keygen takes at most a folder");
        const std::string dir = argc == 2 ? argv[1] : zuka::net::keys_directory();
        std::string why;
        if (!zuka::net::generate_keys(dir, why)) {
            fprintf(stderr, "zuka: %s\n", why.c_str());
            return kUsageError;
        }
        printf(
            "wrote %s/server.key and server.pub (the agent's), client.key and client.pub (a "
            "caller's), and allowed the caller in %s/allowed; the .key files are secret: copy "
            "client.key, client.pub and server.pub to the callers' keys folder, server.key "
            "nowhere\n",
            dir.c_str(), dir.c_str());
        return 0;
    }
    return usage_error("unknown net command: %s", argc >= 1 ? argv[0] : "(none)");
}

}  // namespace

int main(int argc, char** argv) {
    zuka::kernel::declare_tool();
    if (argc < 2 || is_help(argv[1])) {
        fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? kUsageError : 0;
    }
    for (int i = 2; i < argc; ++i) {
        if (is_help(argv[i])) {
            fputs(kUsage, stdout);
            return 0;
        }
    }
    // --node ADDR: the commands that work on another node's domain through its agent.
    zuka::net::RemoteNode remote;
    if (strcmp(argv[1], "--node") == 0) {
        if (argc < 4) return usage_error("%s", "--node needs an address and a command");
        const std::string cmd = argv[3];
        const bool served = cmd == "ls" || cmd == "timing" || cmd == "top" ||
                            (cmd == "mbx" && argc >= 5 &&
                             (strcmp(argv[4], "get") == 0 || strcmp(argv[4], "put") == 0));
        if (!served) {
            const std::string what = cmd == "mbx" && argc >= 5 ? cmd + " " + argv[4] : cmd;
            return usage_error("--node serves ls, timing, top, mbx get and mbx put, not %s",
                               what.c_str());
        }
        std::string why;
        if (!remote.open(argv[2], why)) {
            fprintf(stderr, "zuka: %s\n", why.c_str());
            return kUsageError;
        }
        g_node = &remote;
        argc -= 2;
        argv += 2;
    }
    const std::string cmd = argv[1];
    // The commands that only look never make a domain: a typo in ZUKA_DOMAIN says "no domain".
    if (cmd == "ls" || cmd == "timing" || cmd == "top" || cmd == "check" || cmd == "gc" ||
        (cmd == "mbx" && argc >= 3 &&
         (strcmp(argv[2], "get") == 0 || strcmp(argv[2], "peek") == 0)))
        zuka::kernel::declare_reader();
    if (cmd == "name") return cmd_name(argc - 2, argv + 2);
    if (cmd == "ls") return cmd_ls(argc - 2, argv + 2);
    if (cmd == "set") return cmd_set(argc - 2, argv + 2);
    if (cmd == "timing") return cmd_timing(argc - 2, argv + 2);
    if (cmd == "top") return cmd_top(argc - 2, argv + 2);
    if (cmd == "gc") return cmd_gc(argc - 2, argv + 2);
    if (cmd == "check") return cmd_check(argc - 2, argv + 2);
    if (cmd == "reset") return cmd_reset(argc - 2, argv + 2);
    if (cmd == "net") return cmd_net(argc - 2, argv + 2);
    if (cmd == "mbx" && argc >= 3) {
        const std::string sub = argv[2];
        if (sub == "put") return cmd_mbx_put(argc - 3, argv + 3);
        if (sub == "get") return cmd_mbx_read(argc - 3, argv + 3, true);
        if (sub == "peek") return cmd_mbx_read(argc - 3, argv + 3, false);
    }
    return usage_error("unknown command: %s", argv[1]);
}
