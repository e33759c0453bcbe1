// How the cost grows with the work, each figure against the smallest case of the same run:
//   timer    1, 2, 4, 8 and 16 programs of rotor_drift's step (bench/drift_target) at a base
//            period of 1 ms on the one timer of a domain, every task of every program on the
//            first processor (@1cpu), then on the first two (@2cpu): the release lateness of each
//            program's base-rate task (median and p99 of its timing record) and the CPU time of
//            the programs per step (all their threads over the window, over all their steps); one
//            program runs first and again last, and the figure of one is the mean of the two
//   connect  a "c" and a "g" of all parameters through rtmon's client against bench/scope_target
//            with 17, 1000 and 10000 parameter elements: median time and time per element
//   scope    "rtmon scope" draining bench/scope_target's scope of 1, 16, 64 and 256 channels at
//            1 kHz: samples lost, and rtmon's CPU in percent of one processor
// Each prints a table and draws BUILD_DIR/bench/growth-{timer,connect,scope}.png with gnuplot.
// Everything runs in a domain of its own, growth-PID, removed at the end; every program started
// is ended by its pid, also on a failure or a signal.
// Usage: growth_bench BUILD_DIR [--quick] [--only timer|connect|scope]
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "bench_util.h"
#include "kernel/inspect.h"
#include "programs/rtmon/host_client.h"
#include "runtime/host_interface.h"
#include "zuka/zuka.h"

namespace {

using bench::median;
using bench::now;

// The defaults are the full run; with --quick, main replaces the two times in ms, the rounds and
// the scope seconds by shorter ones. The timer part uses warmup_ms and window_ms, connect uses
// rounds, scope uses scope_seconds.
struct Settings {
    bool quick = false;
    int64_t warmup_ms = 500;
    int64_t window_ms = 4000;
    // At a period of 1 ms, 4000 ms hold about 4000 steps of each program, so a p99 rests on its 40
    // latest; the 500 ms of --quick leave about 5.
    int rounds = 9;
    int scope_seconds = 5;
    std::string only;  // one part: timer, connect or scope
};
Settings g_settings;
std::string g_build;
// Set before the signal handlers are installed, since on_fatal_signal unlinks this path.
std::string g_domain_file;

// One line of the closing summary. The goal is printed beside the value and compared with it
// nowhere: the exit status tells whether the measurements worked, not whether the goals were met.
struct Figure {
    std::string name;
    double value, goal;
};
std::vector<Figure> g_figures;

// ---- Programs started: each ended by its pid, with a bounded wait.

std::vector<pid_t> g_children;

// Called once a child has been waited for: from then on the kernel may give its number to another
// process, which a later kill from this list would hit.
void forget(pid_t pid) {
    g_children.erase(std::remove(g_children.begin(), g_children.end(), pid), g_children.end());
}

// Asks each to stop (SIGTERM), waits up to 5 s for them all, then kills the rest.
void end_children(const std::vector<pid_t>& pids) {
    // A working set of its own: pids leave it as they are reaped, and a pid given twice is handled
    // once.
    std::set<pid_t> left(pids.begin(), pids.end());
    // A failed fork leaves -1 in the caller's list, and kill(-1) would signal every process this
    // user may signal.
    left.erase(-1);
    for (pid_t p : left)
        kill(p, SIGTERM);
    // 500 passes with 10 ms between them make the 5 s, shared by all the children and not granted
    // to each.
    for (int i = 0; i < 500 && !left.empty(); ++i) {
        for (auto it = left.begin(); it != left.end();) {
            // With WNOHANG the call gives 0 while the child still runs, so only a child that has
            // ended, and is reaped by this very call, leaves the set.
            if (waitpid(*it, nullptr, WNOHANG) == *it) {
                forget(*it);
                it = left.erase(it);
            } else {
                ++it;
            }
        }
        if (!left.empty()) usleep(10000);
    }
    for (pid_t p : left) {
        // SIGKILL cannot be caught or ignored, so the wait without WNOHANG that follows comes to
        // an end.
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
        forget(p);
    }
}

void end_all_children() {
    // Passes a copy, because forget shrinks g_children on the way. Main calls this at its end and
    // atexit calls it again; with an empty list it does nothing.
    end_children(std::vector<pid_t>(g_children));
}

// A death by signal runs no atexit function, so the children are killed and the domain file is
// removed here.
void on_fatal_signal(int sig) {
    // Calls that are safe in a handler only.
    for (pid_t pid : g_children)
        kill(pid, SIGKILL);
    unlink(g_domain_file.c_str());
    // With the default action back, the signal raised again ends the program, and its parent sees
    // a death by that signal instead of an exit status.
    signal(sig, SIG_DFL);
    raise(sig);
}

// Starts args[0] with the processor mask `cpus` (none: this program's), its standard output to
// out_fd and its errors to err_fd (-1: /dev/null, -2: this program's).
pid_t spawn(const std::vector<std::string>& args, const cpu_set_t* cpus, int out_fd, int err_fd) {
    // Made before the fork: the child makes only system calls before its exec.
    std::vector<char*> argv;
    // The pointers refer to the strings of args, which live through the call; the child has its
    // own copy of that memory until execv replaces it.
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Close-on-exec drops the child's spare copy of this descriptor. The copies that dup2 makes do
    // not carry the flag, so the program's standard output and errors stay open.
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = fork();
    if (pid == 0) {
        // Done before the exec, as the mask survives it and is inherited by each thread the
        // program makes.
        if (cpus != nullptr) sched_setaffinity(0, sizeof *cpus, cpus);
        dup2(out_fd >= 0 ? out_fd : null_fd, 1);
        if (err_fd != -2) dup2(err_fd >= 0 ? err_fd : null_fd, 2);
        execv(argv[0], argv.data());
        // Not exit: the forked child has a copy of g_children and of the atexit list, so exit
        // would run end_all_children and stop its siblings.
        _exit(127);
    }
    if (null_fd >= 0) close(null_fd);
    if (pid > 0) g_children.push_back(pid);
    return pid;
}

// The CPU time, in ns, that the threads of process pid have used: the scheduler's own count of
// each thread (schedstat), else utime + stime in clock ticks. -1 when it cannot be read.
int64_t cpu_ns(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int64_t sum = 0;
    // One thread that cannot be read, perhaps because it ended after readdir named it, spoils the
    // whole sum; the count of the process as a whole is taken instead.
    bool all = true;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        FILE* f = fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
        long long ns = 0;
        // The first number of schedstat is the time the thread has spent on a processor, in ns.
        if (f == nullptr || fscanf(f, "%lld", &ns) != 1) all = false;
        if (f != nullptr) fclose(f);
        sum += ns;
    }
    closedir(d);
    if (all) return sum;
    // Much coarser: at the usual 100 ticks a second, one tick is 10 ms.
    const double seconds = bench::cpu_seconds(pid);
    return seconds < 0 ? -1 : static_cast<int64_t>(seconds * 1e9);
}

void sleep_ms(int64_t ms) {
    // A negative time cast to the unsigned type would become a very long sleep; zero and less
    // return at once.
    if (ms > 0) usleep(static_cast<useconds_t>(ms * 1000));
}

// ---- Pictures

// Writes `data` to a file, runs the gnuplot script (in which DATA names that file) and says where
// the picture is.
void draw(const std::string& png, const std::string& data, std::string script) {
    // A missing gnuplot is reported and nothing more: a picture that cannot be drawn does not
    // change the result of the benchmark.
    if (system("command -v gnuplot >/dev/null 2>&1") != 0) {
        printf("growth_bench: no gnuplot, so no picture %s\n", png.c_str());
        return;
    }
    // The pid keeps the files of two runs at the same time apart.
    const std::string base = "/tmp/growth_bench-" + std::to_string(getpid());
    FILE* f = fopen((base + ".dat").c_str(), "w");
    if (f == nullptr) return;
    fputs(data.c_str(), f);
    fclose(f);
    // Ends because the path put in holds no DATA in capitals. The script must therefore use that
    // word for the file alone, not in a title.
    for (size_t at; (at = script.find("DATA")) != std::string::npos;)
        script.replace(at, 4, "'" + base + ".dat'");
    f = fopen((base + ".gp").c_str(), "w");
    if (f == nullptr) return;
    // Without noenhanced, gnuplot would take the @ and _ in titles such as @1cpu and growth_bench
    // as markup.
    fprintf(f, "set terminal pngcairo noenhanced size 1400,600\nset output '%s'\n%s", png.c_str(),
            script.c_str());
    fclose(f);
    const std::string command = "gnuplot " + base + ".gp";
    if (system(command.c_str()) == 0)
        printf("growth_bench: picture in %s\n", png.c_str());
    else
        printf("growth_bench: gnuplot failed, no picture %s\n", png.c_str());
    unlink((base + ".gp").c_str());
    unlink((base + ".dat").c_str());
}

// Each value is passed as a double, so fmt may hold only floating-point conversions such as %g,
// five at most. Values it has no conversion for are ignored, as printf defines.
std::string format(const char* fmt, double a, double b = 0, double c = 0, double d = 0,
                   double e = 0) {
    char buf[256];
    snprintf(buf, sizeof buf, fmt, a, b, c, d, e);
    return buf;
}

cpu_set_t cpu_mask(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus)
        CPU_SET(c, &set);
    return set;
}

// ---- Programs on one timer

struct TimerRow {
    std::string placement;
    int programs = 0;
    bool ok = false;
    double cpu_per_step_ns = 0;
    double cpu_percent = 0;  // of one processor, all programs together
    double steps_per_program = 0;
    double p50_us = 0, p99_us = 0;  // the median over the programs of each one's figure
    double worst_p99_us = 0;
    uint64_t overruns = 0;
};

// Starts the programs, waits until each has its periodic task, lets them settle, clears their
// timing records and then measures one window. Steps and lateness come from the kernel's records,
// CPU time from /proc, and the two are joined only when both are complete.
TimerRow run_programs(const std::string& placement, const cpu_set_t& cpus, int count) {
    TimerRow row;
    row.placement = placement;
    row.programs = count;
    // The same processors as a number for the -c option, one bit each: processors 0 and 1 give 1 +
    // 2 = 3.
    int mask = 0;
    for (int c = 0; c < 32; ++c)
        if (CPU_ISSET(c, &cpus)) mask |= 1 << c;
    // With the defaults 4500 / 1000 is 4 in whole numbers, plus 60 makes 64. The 60 leaves room
    // for the start, which the loop below allows 1000 polls of 20 ms, or 20 s.
    const int64_t final_s = (g_settings.warmup_ms + g_settings.window_ms) / 1000 + 60;
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i)
        pids.push_back(
            spawn({g_build + "/bench/drift_target", "1000", "-n", "GRW" + std::to_string(i), "-c",
                   std::to_string(mask), "-f", std::to_string(final_s)},
                  &cpus, -1, -2));
    // The tasks are picked by the pid that owns them, so tasks of other processes in the domain
    // are not counted.
    const std::set<int32_t> ours(pids.begin(), pids.end());
    // The base-rate tasks of all of them, once each runs periodically.
    std::vector<uint32_t> tasks;
    for (int i = 0; i < 1000 && static_cast<int>(tasks.size()) < count; ++i) {
        sleep_ms(20);
        std::vector<zuka::kernel::ObjectInfo> objects;
        // Every poll counts afresh; without this a task seen in two polls would count twice and
        // hide a program that has not started.
        tasks.clear();
        if (!zuka::kernel::list_objects(objects)) continue;
        for (const auto& o : objects)
            if (o.kind == "task" && o.periodic && ours.count(o.owner_pid) != 0)
                tasks.push_back(o.name);
    }
    if (static_cast<int>(tasks.size()) < count) {
        fprintf(stderr, "growth_bench: %zu of %d programs started\n", tasks.size(), count);
        end_children(pids);
        return row;
    }
    for (pid_t p : pids)
        bench::pin_threads(p, cpus);
    // The records are reset after the warm-up, so the lateness and overruns of the start and of
    // the placing above are not in the figures.
    sleep_ms(g_settings.warmup_ms);
    for (uint32_t t : tasks)
        zuka::kernel::reset_task_timing(t);
    std::vector<int64_t> before;
    for (pid_t p : pids)
        before.push_back(cpu_ns(p));
    const int64_t t0 = now();
    sleep_ms(g_settings.window_ms);
    std::vector<int64_t> after;
    for (pid_t p : pids)
        after.push_back(cpu_ns(p));
    // Taken after a pass over all programs, as t0 was. The span thus holds the sleep and one pass
    // of reads, about what lies between the two reads of any one program.
    const int64_t t1 = now();
    std::vector<zuka::kernel::ObjectInfo> objects;
    // Read while the programs still run, before end_children stops them.
    const bool listed = zuka::kernel::list_objects(objects);
    end_children(pids);
    int64_t cpu = 0;
    for (size_t i = 0; i < pids.size(); ++i) {
        // Catches -1 from either read, and a count that went back, as may happen when a thread
        // ended or cpu_ns changed its source between the reads.
        if (before[i] < 0 || after[i] < before[i]) return row;
        cpu += after[i] - before[i];
    }
    std::vector<double> p50, p99;
    uint64_t steps = 0;
    for (const auto& o : objects) {
        // A record that is busy is left out, not waited for; the count below then falls short and
        // the row is refused.
        if (o.kind != "task" || !o.periodic || ours.count(o.owner_pid) == 0 || o.timing_busy)
            continue;
        steps += o.timing.steps;
        row.overruns += o.timing.overruns;
        p50.push_back(static_cast<double>(o.timing.late_percentile(0.5)) / 1000);
        p99.push_back(static_cast<double>(o.timing.late_percentile(0.99)) / 1000);
    }
    // Exactly one periodic task for each program is expected: one too few or too many would make
    // the steps not match the CPU time. The test for zero steps guards the division.
    if (!listed || static_cast<int>(p50.size()) != count || steps == 0) return row;
    row.ok = true;
    // For example, 640 ms of CPU time over 16 programs of 4000 steps each is 640 ms / 64000 = 10
    // us a step.
    row.cpu_per_step_ns = static_cast<double>(cpu) / static_cast<double>(steps);
    // May pass 100 when the programs share two processors.
    row.cpu_percent = 100.0 * static_cast<double>(cpu) / static_cast<double>(t1 - t0);
    row.steps_per_program = static_cast<double>(steps) / count;
    row.p50_us = median(p50);
    row.p99_us = median(p99);
    row.worst_p99_us = *std::max_element(p99.begin(), p99.end());
    return row;
}

// Least squares: the slope of y against x.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
    double mx = 0, my = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        mx += x[i];
        my += y[i];
    }
    mx /= static_cast<double>(x.size());
    my /= static_cast<double>(x.size());
    double sxy = 0, sxx = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
    }
    // When all x are equal there is no slope, and 0 stands for it: so it is when only the two runs
    // of one program succeeded.
    return sxx > 0 ? sxy / sxx : 0;
}

// A row that fails is reported and passed over, so the others are still measured; the result is
// then false.
bool bench_timer() {
    const std::vector<int> usable = bench::usable_cpus();
    struct Placement {
        std::string name;
        cpu_set_t cpus;
    };
    std::vector<Placement> placements = {{"1cpu", cpu_mask({usable[0]})}};
    if (usable.size() > 1)
        placements.push_back({"2cpu", cpu_mask({usable[0], usable[1]})});
    else
        printf("growth_bench: one processor only, the placement @2cpu is left out\n");
    printf(
        "\ntimer: N programs of rotor_drift's step at 1 ms on one timer, all started at once; "
        "window %lld ms\n",
        static_cast<long long>(g_settings.window_ms));
    printf(
        "  late p50 and p99: the median over the programs of each base-rate task's release "
        "lateness (timing record); worst: the largest p99 of a program\n");
    printf("  cpu/step: the CPU time of all their threads over the window, over all their steps\n");
    printf("%-6s %5s %10s %10s %10s %12s %8s %10s %9s\n", "place", "progs", "late p50", "p99",
           "worst p99", "cpu/step", "cpu %", "steps", "overruns");
    bool all_ok = true;
    std::string data;
    for (const Placement& place : placements) {
        std::vector<double> x, y;
        // One program before the others and again after them: the figure of one is the mean of
        // the two, so that a load that came or went meanwhile moves it too.
        std::vector<double> at1;
        // 0 means not measured; the figure of 16 against 1 is then left out.
        double at16 = 0;
        const int counts[] = {1, 2, 4, 8, 16, 1};
        for (size_t k = 0; k < sizeof counts / sizeof counts[0]; ++k) {
            const int count = counts[k];
            // True for the last run alone. It counts in the mean and in the slope but not in the
            // picture, where the line would turn back from 16 to 1.
            const bool again = k > 0 && count == 1;
            const TimerRow r = run_programs(place.name, place.cpus, count);
            if (!r.ok) {
                printf("@%-5s %5d   failed\n", place.name.c_str(), count);
                all_ok = false;
                continue;
            }
            printf("@%-5s %5d %7.1f us %7.1f us %7.1f us %9.2f us %7.1f%% %10.0f %9llu%s\n",
                   place.name.c_str(), count, r.p50_us, r.p99_us, r.worst_p99_us,
                   r.cpu_per_step_ns / 1000, r.cpu_percent, r.steps_per_program,
                   static_cast<unsigned long long>(r.overruns), again ? "  (again)" : "");
            x.push_back(count);
            y.push_back(r.cpu_per_step_ns);
            if (count == 1) at1.push_back(r.cpu_per_step_ns);
            if (count == 16) at16 = r.cpu_per_step_ns;
            if (!again)
                data +=
                    format("%g %g %g %g\n", count, r.cpu_per_step_ns / 1000, r.p50_us, r.p99_us);
        }
        // Two empty lines end a data set for gnuplot; the script picks one set for each placement
        // with "index".
        data += "\n\n";
        if (x.size() >= 2)
            printf("@%-5s slope of cpu/step against programs: %.1f ns per additional program\n",
                   place.name.c_str(), slope(x, y));
        // Uses the runs of one program that succeeded, be it one or both. With 10 us and 12 us the
        // mean is 11 us, and 22 us with 16 programs gives a ratio of 2.
        if (!at1.empty() && at16 > 0) {
            double one = 0;
            for (double v : at1)
                one += v / static_cast<double>(at1.size());
            printf("@%-5s cpu/step: %.2f us with 1 program (mean of %zu), %.2f us with 16\n",
                   place.name.c_str(), one / 1000, at1.size(), at16 / 1000);
            g_figures.push_back({"growth-timer-cpu-16-vs-1@" + place.name, at16 / one, 2});
        }
    }
    // The script splits this text at its spaces with word(), which counts from 1 while index
    // counts from 0. A placement's name may therefore hold no space.
    std::string titles;
    for (const Placement& place : placements)
        titles += (titles.empty() ? "@" : " @") + place.name;
    draw(g_build + "/bench/growth-timer.png", data,
         "t = '" + titles +
             "'\n"
             "set key left top\nset logscale x 2\nset xtics (1, 2, 4, 8, 16)\n"
             "set xrange [0.8:20]\nset xlabel 'programs on one timer (1 ms each)'\n"
             "set multiplot layout 1,2 title 'growth_bench: programs on one timer'\n"
             "set title 'CPU per step (us)'\nset yrange [0:*]\n"
             "plot for [i=0:words(t)-1] DATA index i using 1:2 with linespoints title word(t, "
             "i+1)\n"
             "set title 'release lateness, median over programs (us)'\nset logscale y\n"
             "set yrange [*:*]\n"
             "plot for [i=0:words(t)-1] DATA index i using 1:3 with linespoints title "
             "word(t, i+1).' p50', for [i=0:words(t)-1] DATA index i using 1:4 with "
             "linespoints title word(t, i+1).' p99'\n"
             "unset multiplot\n");
    return all_ok;
}

// ---- Connect and get against the parameter elements

// Waits up to 10 s for an object of that name; its handle or 0.
uint32_t wait_for(const char* name) {
    for (int i = 0; i < 1000; ++i) {
        const long h = rt_get_adr(nam2num(name));
        if (h != 0) return static_cast<uint32_t>(h);
        sleep_ms(10);
    }
    return 0;
}

// Expects element k to hold the value k, and looks at each 97th and the last: of 1000 elements
// these are 0, 97 and so on to 970, then 999. The size is compared first, so with a count of at
// least 1 the last element exists.
bool check_elements(const std::vector<rtmon::Element>& e, int count) {
    if (static_cast<int>(e.size()) != count) return false;
    for (int k = 0; k < count; k += 97)
        if (e[static_cast<size_t>(k)].value != k) return false;
    return e.back().value == count - 1;
}

struct ConnectRow {
    int elements = 0;
    bool ok = false;
    std::string error;
    double connect_us = 0, get_us = 0;
};

// Each size gets a target and a client of its own, while the node, this program's place in the
// domain, serves all sizes.
ConnectRow connect_rounds(rtmon::LocalNode& node, int elements, const cpu_set_t& cpus) {
    ConnectRow row;
    row.elements = elements;
    const pid_t target =
        spawn({g_build + "/bench/scope_target", "1000", "--channels", "1", "--elements",
               std::to_string(elements), "-n", "GRWP", "-i", "GRP", "-f", "300"},
              &cpus, -1, -2);
    const uint32_t task = wait_for("GRWP");
    // Both names must be there: the target's task, which the client talks to, and its scope's
    // mailbox.
    if (task == 0 || wait_for("GRP0") == 0) {
        row.error = "the target did not start";
        end_children({target});
        return row;
    }
    bench::pin_threads(target, cpus);
    rtmon::HostClient client(node, task, 10'000'000'000LL);
    std::vector<double> connect, get;
    rtmon::TargetInfo info;
    std::vector<rtmon::Element> values;
    // One of each first, not timed.
    bool ok = client.connect(info) && client.values(elements, values);
    // Stops at the first request or check that fails. The times of that round are still stored,
    // but a failed row never uses them.
    for (int r = 0; ok && r < g_settings.rounds; ++r) {
        const int64_t t0 = now();
        ok = client.connect(info);
        const int64_t t1 = now();
        // The operators stop at the first failure, so no "g" is sent after a connect that failed
        // or served the wrong elements.
        ok = ok && check_elements(info.elements, elements) && client.values(elements, values);
        const int64_t t2 = now();
        ok = ok && check_elements(values, elements);
        connect.push_back(static_cast<double>(t1 - t0) / 1000);
        get.push_back(static_cast<double>(t2 - t1) / 1000);
    }
    if (!ok) {
        // An empty error of the client means that the requests went through and a check of the
        // elements failed.
        row.error = client.error().empty()
                        ? "the target served " + std::to_string(info.elements.size()) +
                              " elements, not " + std::to_string(elements)
                        : client.error();
    } else {
        row.ok = true;
        row.connect_us = median(connect);
        row.get_us = median(get);
    }
    // The next size starts its target under the same names, so this one has to end first, or
    // wait_for could find the old one.
    end_children({target});
    return row;
}

bool bench_connect() {
    printf(
        "\nconnect: a \"c\" (elements and instruments) and a \"g\" (all values) through rtmon's "
        "client; median of %d rounds; @1cpu: client and target on the first processor, @2cpu: "
        "the target on the second\n",
        g_settings.rounds);
    printf("%-6s %9s %12s %14s %12s %14s\n", "place", "elements", "connect", "per element", "get",
           "per element");
    rtmon::LocalNode node;
    std::string why;
    if (!node.ready(why)) {
        printf("connect: cannot become a task of the domain: %s\n", why.c_str());
        return false;
    }
    // The client's task was made with a mask of all processors: it is placed now.
    cpu_set_t before;
    CPU_ZERO(&before);
    sched_getaffinity(0, sizeof before, &before);
    // Asked before this thread is put on one processor: afterwards the list would hold that one
    // alone and @2cpu would never be measured.
    const std::vector<int> usable = bench::usable_cpus();
    const cpu_set_t client = cpu_mask({usable[0]});
    sched_setaffinity(0, sizeof client, &client);
    struct Placement {
        std::string name;
        cpu_set_t target;
    };
    std::vector<Placement> placements = {{"1cpu", client}};
    // Here the target gets the second processor alone, unlike in bench_timer, where @2cpu lets
    // every program use both.
    if (usable.size() > 1) placements.push_back({"2cpu", cpu_mask({usable[1]})});
    bool all_ok = true;
    std::string data, titles;
    for (const Placement& place : placements) {
        // 0 means not measured; what is worked out from a missing size is then skipped.
        double per17 = 0, per10000 = 0;
        titles += (titles.empty() ? "@" : " @") + place.name;
        for (int n : {17, 1000, 10000}) {
            const ConnectRow r = connect_rounds(node, n, place.target);
            if (!r.ok) {
                printf("@%-5s %9d   refused: %s\n", place.name.c_str(), n, r.error.c_str());
                all_ok = false;
                continue;
            }
            printf("@%-5s %9d %9.3f ms %11.2f us %9.3f ms %11.2f us\n", place.name.c_str(), n,
                   r.connect_us / 1000, r.connect_us / n, r.get_us / 1000, r.get_us / n);
            // The script plots these columns by number: elements, connect and get in ms, then
            // connect and get per element in us.
            data += format("%g %g %g %g %g\n", n, r.connect_us / 1000, r.get_us / 1000,
                           r.connect_us / n, r.get_us / n);
            if (n == 17) per17 = r.connect_us / n;
            if (n == 10000) per10000 = r.connect_us / n;
        }
        data += "\n\n";
        // Carries the cost per element at 10000 on in a straight line: the time-out in us over the
        // us per element. A time-out of 1 s at 10 us would give 100000 elements.
        if (per10000 > 0)
            printf(
                "@%-5s a request ends %.0f s after its word: at %.1f us an element a connect "
                "carries at most about %.0f elements (the protocol counts up to 65535)\n",
                place.name.c_str(), RT_HOST_REQUEST_TIMEOUT_NS * 1e-9, per10000,
                RT_HOST_REQUEST_TIMEOUT_NS * 1e-3 / per10000);
        // About 1 when the time grows in step with the elements, less when a fixed cost is spread
        // over more of them: 170 us for 17 is 10 us each, 50 ms for 10000 is 5 us each, so 0.5.
        if (per17 > 0 && per10000 > 0)
            g_figures.push_back(
                {"growth-connect-10000-vs-17-per-element@" + place.name, per10000 / per17, 2});
    }
    // The scope part starts its programs without a mask, so they inherit this one; left narrowed,
    // target and rtmon would share one processor.
    sched_setaffinity(0, sizeof before, &before);
    draw(g_build + "/bench/growth-connect.png", data,
         "t = '" + titles +
             "'\n"
             "set key left top\nset logscale xy\nset xrange [10:20000]\n"
             "set xlabel 'parameter elements'\n"
             "set multiplot layout 1,2 title 'growth_bench: host connect and get'\n"
             "set title 'time of one request (ms)'\n"
             "plot for [i=0:words(t)-1] DATA index i using 1:2 with linespoints title "
             "word(t, i+1).' connect (c)', for [i=0:words(t)-1] DATA index i using 1:3 with "
             "linespoints title word(t, i+1).' get (g)'\n"
             "set title 'time per element (us)'\n"
             "plot for [i=0:words(t)-1] DATA index i using 1:4 with linespoints title "
             "word(t, i+1).' connect (c)', for [i=0:words(t)-1] DATA index i using 1:5 with "
             "linespoints title word(t, i+1).' get (g)'\n"
             "unset multiplot\n");
    return all_ok;
}

// ---- Scope streaming against channels

struct ScopeRow {
    int channels = 0;
    bool ok = false;
    long samples = 0, lost = 0, refused = 0;
    double cpu_percent = 0;
};

// Runs a target and rtmon beside it, takes rtmon's CPU time from outside while it captures, and
// reads the sample counts from the report that rtmon prints through the pipe.
ScopeRow stream(int channels) {
    ScopeRow row;
    row.channels = channels;
    const int seconds = g_settings.scope_seconds;
    const pid_t target =
        spawn({g_build + "/bench/scope_target", "1000", "--channels", std::to_string(channels),
               "-n", "GRWS", "-i", "GRS", "-f", std::to_string(seconds + 60)},
              nullptr, -1, -2);
    if (wait_for("GRWS") == 0 || wait_for("GRS0") == 0) {
        end_children({target});
        return row;
    }
    int out[2];
    // With close-on-exec a started program keeps only the copies dup2 made for it, so no stray
    // write end holds the pipe open.
    if (pipe2(out, O_CLOEXEC) != 0) {
        end_children({target});
        return row;
    }
    const pid_t rtmon =
        spawn({g_build + "/bin/rtmon", "--name", "GRWS", "scope", "SIG" + std::to_string(channels),
               "--prefix", "GRS", "--duration", std::to_string(seconds), "--csv", "/dev/null"},
              nullptr, out[1], out[1]);
    // The read below sees the end of the pipe only when no write end is left, this program's own
    // included.
    close(out[1]);
    // rtmon's CPU over the capture, leaving out its start and end.
    sleep_ms(300);
    const int64_t c0 = cpu_ns(rtmon);
    const int64_t t0 = now();
    // With 5 s the CPU is measured from about 300 ms to 4800 ms, with the 1 s of --quick from 300
    // ms to 800 ms: both end before the capture does, while rtmon can still be read in /proc.
    sleep_ms(seconds * 1000 - 500);
    const int64_t c1 = cpu_ns(rtmon);
    const int64_t t1 = now();
    // When the CPU time cannot be read the percentage stays 0; the row can still be good, as ok
    // depends on the report alone.
    if (c0 >= 0 && c1 >= c0) row.cpu_percent = 100.0 * static_cast<double>(c1 - c0) / (t1 - t0);
    std::string text;
    const int64_t give_up = now() + 20'000'000'000LL;
    for (;;) {
        // Worked out again on each pass, so the 20 s bound the whole report and not each read.
        const int64_t left_ms = (give_up - now()) / 1000000;
        pollfd p{out[0], POLLIN, 0};
        if (left_ms <= 0 || poll(&p, 1, static_cast<int>(left_ms)) <= 0) break;
        char buf[512];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    end_children({rtmon, target});
    // Output and errors share the pipe, so the report is looked for in the text instead of
    // expected at its start.
    const size_t at = text.find("rtmon: ");
    if (at != std::string::npos &&
        sscanf(text.c_str() + at,
               "rtmon: %ld samples from %*s %ld lost; refused by the kernel: %ld while capturing",
               &row.samples, &row.lost, &row.refused) == 3)
        row.ok = true;
    else
        fprintf(stderr, "growth_bench: rtmon said: %s\n", text.c_str());
    return row;
}

bool bench_scope() {
    printf(
        "\nscope: rtmon scope drains scope_target's scope at 1 kHz for %d s; rtmon's CPU in %% of "
        "one processor\n",
        g_settings.scope_seconds);
    printf("%9s %9s %7s %9s %8s\n", "channels", "samples", "lost", "refused", "rtmon %");
    bool all_ok = true;
    std::string data;
    // Chooses the upper end of the picture's axis: with no loss at all the data has no height to
    // scale to, so the axis ends at 1.
    long most_lost = 0;
    for (int c : {1, 16, 64, 256}) {
        const ScopeRow r = stream(c);
        if (!r.ok) {
            printf("%9d   rtmon reported nothing\n", c);
            all_ok = false;
            continue;
        }
        printf("%9d %9ld %7ld %9ld %7.1f%%\n", c, r.samples, r.lost, r.refused, r.cpu_percent);
        data += format("%g %g %g\n", c, r.cpu_percent, static_cast<double>(r.lost));
        most_lost = std::max(most_lost, r.lost);
        if (c == 256)
            g_figures.push_back({"growth-scope-256ch-lost", static_cast<double>(r.lost), 0});
    }
    draw(g_build + "/bench/growth-scope.png", data,
         std::string("set key left top\nset logscale x 2\nset xtics (1, 4, 16, 64, 256)\n"
                     "set xrange [0.8:320]\nset xlabel 'scope channels (1 kHz)'\n"
                     "set multiplot layout 1,2 title 'growth_bench: rtmon scope against channels'\n"
                     "set title 'rtmon CPU (% of one processor)'\nset yrange [0:*]\n"
                     "plot DATA using 1:2 with linespoints title 'rtmon scope --csv /dev/null'\n"
                     "set title 'samples lost'\nset yrange [0:") +
             (most_lost > 0 ? "*" : "1") +
             "]\n"
             "plot DATA using 1:3 with linespoints title 'lost'\n"
             "unset multiplot\n");
    return all_ok;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--quick") == 0) {
            g_settings.quick = true;
        } else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            // Steps over the part's name, so that the loop does not take it for BUILD_DIR.
            g_settings.only = argv[++i];
        } else if (g_build.empty() && argv[i][0] != '-') {
            g_build = argv[i];
        } else {
            // Reached by an unknown option, a second path or --only as the last word; the emptied
            // path leads to the usage text below.
            g_build.clear();
            break;
        }
    }
    if (g_build.empty()) {
        fprintf(stderr, "usage: growth_bench BUILD_DIR [--quick] [--only timer|connect|scope]\n");
        return 2;
    }
    if (g_settings.quick) {
        g_settings.warmup_ms = 200;
        g_settings.window_ms = 500;
        g_settings.rounds = 3;
        g_settings.scope_seconds = 1;
    }
    // Writes each line out at once even into a pipe or a file, so that a long run shows its
    // progress.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A domain of its own, whatever the caller's; the programs it starts inherit it.
    const std::string domain = "growth-" + std::to_string(getpid());
    // Has to come before the first program is started and before bench_connect makes its node, as
    // both are to be in this domain.
    setenv("ZUKA_DOMAIN", domain.c_str(), 1);
    g_domain_file = "/dev/shm/zuka-" + domain;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        signal(sig, on_fatal_signal);
    // Covers an end by exit; on_fatal_signal covers the signals.
    atexit(end_all_children);
    printf("growth_bench: domain %s%s\n", domain.c_str(), g_settings.quick ? " (quick)" : "");
    const auto part = [](const char* name) {
        return g_settings.only.empty() || g_settings.only == name;
    };
    bool ok = true;
    // The part stands left of the &&, so it runs even when an earlier one failed.
    if (part("timer")) ok = bench_timer() && ok;
    if (part("connect")) ok = bench_connect() && ok;
    if (part("scope")) ok = bench_scope() && ok;
    // Before the domain's file is unlinked, so that no program started here still uses it.
    end_all_children();
    printf("\n");
    for (const Figure& f : g_figures)
        printf("ratio %s %.2f goal %g\n", f.name.c_str(), f.value, f.goal);
    unlink(g_domain_file.c_str());
    return ok ? 0 : 1;
}
