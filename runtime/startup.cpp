// Start-up of a model program: the settings that the command line chooses, their checks and
// messages, the settings report, and the stop handler through which signals and failed block
// set-ups ask the three tasks to end.
#include <float.h>
#include <getopt.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/model_table.h"
#include "runtime/rtmain.h"
#include "runtime/shared.h"
#include "runtime/startup.h"

extern "C" {

int verbose = 0;
int UseHRT = 1;
int WaitToStart = 0;
int InternTimer = 1;
float FinalTime = 0.0f;
int CpuMap = 0xF;
int stackinc = 100000;
int ClockTick = 0;  // 0 keeps the hard timer in one-shot mode; no option selects another
const char* HostInterfaceTaskName = "IFTASK";
const char* TargetMbxID = "RTS";
const char* TargetLogMbxID = "RTL";
const char* TargetLedMbxID = "RTE";
const char* TargetMeterMbxID = "RTM";
const char* TargetSynchronoscopeMbxID = "RTY";

int endex = 0;
int endBaseRate = 0;
int endInterface = 0;
int isRunning = 0;

// Aligned for single 8-byte loads and stores: the host and main tasks read it while the base-rate
// task writes it.
alignas(std::atomic_ref<double>::required_alignment) double TIME = 0.0;

const struct option options[] = {
    {"usage", no_argument, nullptr, 'u'},
    {"verbose", no_argument, nullptr, 'v'},
    {"soft", no_argument, nullptr, 's'},
    {"wait", no_argument, nullptr, 'w'},
    {"priority", required_argument, nullptr, 'p'},
    {"finaltime", required_argument, nullptr, 'f'},
    {"name", required_argument, nullptr, 'n'},
    {"idscope", required_argument, nullptr, 'i'},
    {"idlog", required_argument, nullptr, 'l'},
    {"idmeter", required_argument, nullptr, 't'},
    {"idled", required_argument, nullptr, 'd'},
    {"idsynch", required_argument, nullptr, 'y'},
    {"cpumap", required_argument, nullptr, 'c'},
    {"external", no_argument, nullptr, 'e'},
    {"oneshot", no_argument, nullptr, 'o'},
    {"stack", required_argument, nullptr, 'm'},
    {nullptr, 0, nullptr, 0},
};

const char rt_short_options[] = "euvVswop:f:m:n:i:l:t:d:y:c:";

}  // extern "C"

namespace {

// The help text still names the defaults of an older runtime (periodic timer, a 30000-byte stack
// extension, a --version option); the host tools compare it byte for byte, so it stays as it is.
constexpr const char kUsage[] =
    "\nUsage:  'RT-model-name_standalone' [OPTIONS]\n\nOPTIONS:\n"
    "  -u, --usage\n"
    "      print usage\n"
    "  -v, --verbose\n"
    "      verbose output\n"
    "  -V, --version\n"
    "      print rtmain version\n"
    "  -s, --soft\n"
    "      run RT-model in soft real time (default hard RT)\n"
    "  -w, --wait\n"
    "      wait to start\n"
    "  -p <priority>, --priority <priority>\n"
    "      set the priority at which the RT-model's highest priority task will run (default 0)\n"
    "  -f <finaltime>, --finaltime <finaltime>\n"
    "      set the final time (default infinite)\n"
    "  -n <ifname>, --name <ifname>\n"
    "      set the name of the host interface task (default IFTASK)\n"
    "  -i <scopeid>, --idscope <scopeid>\n"
    "      set the scope mailboxes identifier (default RTS)\n"
    "  -l <logid>, --idlog <logid>\n"
    "      set the log mailboxes identifier (default RTL)\n"
    "  -t <meterid>, --idmeter <meterid>\n"
    "      set the meter mailboxes identifier (default RTM)\n"
    "  -d <ledid>, --idled <ledid>\n"
    "      set the led mailboxes identifier (default RTE)\n"
    "  -y <synchid>, --idsynch <synchid>\n"
    "      set the synchronoscope mailboxes identifier (default RTY)\n"
    "  -c <cpumap>, --cpumap <cpumap>\n"
    "      (1 << cpunum) on which the RT-model runs (default: let ZUKA choose)\n"
    "  -e, --external\n"
    "      RT-model timed by an external resume (default internal)\n"
    "  -o, --oneshot\n"
    "      the hard timer will run in oneshot mode (default periodic)\n"
    "  -m <stack>, --stack <stack>\n"
    "      set a guaranteed stack size extension (default 30000)\n"
    "\n";

static_assert(sizeof kUsage - 1 == 1384, "the usage text is 1384 bytes");

// strtol's reading, saturated to an int so that an overlong number keeps its sign.
int read_int(const char* text) {
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// A text setting keeps a copy of its own: argv may be rewritten by the time the tasks read it.
// Only copies that this unit made are freed, never the built-in defaults.
void set_text(const char** setting, char** copy, const char* arg) {
    char* fresh = strdup(arg);
    if (fresh == nullptr) return;
    free(*copy);
    *copy = fresh;
    *setting = fresh;
}

struct TextSetting {
    int option;
    const char** setting;
    char* copy;
    const char* what;  // how the warning about an overlong value names the setting
    // Characters of the value that take part in an object name: a task name is the whole name,
    // a mailbox prefix is followed by up to three digits of the free-name search.
    size_t significant;
};

// Only the first six characters of an object name take part in its encoding.
constexpr size_t kSignificantName = 6;
constexpr size_t kNameDigits = 3;

TextSetting text_settings[] = {
    {'n', &HostInterfaceTaskName, nullptr, "host interface task name", kSignificantName},
    {'i', &TargetMbxID, nullptr, "scope mailbox prefix", kSignificantName - kNameDigits},
    {'l', &TargetLogMbxID, nullptr, "log mailbox prefix", kSignificantName - kNameDigits},
    {'t', &TargetMeterMbxID, nullptr, "meter mailbox prefix", kSignificantName - kNameDigits},
    {'d', &TargetLedMbxID, nullptr, "led mailbox prefix", kSignificantName - kNameDigits},
    {'y', &TargetSynchronoscopeMbxID, nullptr, "synchronoscope mailbox prefix",
     kSignificantName - kNameDigits},
};

// An overlong name is kept as given, but the kernel tells it apart from others only by its first
// six characters: IFTASK2 is the same task as IFTASK, and a long prefix makes distinct mailbox
// numbers collide. The user hears of it before a target collides with another.
void warn_of_overlong_names() {
    for (const TextSetting& t : text_settings) {
        if (t.copy == nullptr || strlen(t.copy) <= t.significant) continue;
        if (t.significant == kSignificantName) {
            fprintf(stderr,
                    "Warning: the %s \"%s\" is longer than %zu characters; only \"%.*s\" tells "
                    "it apart.\n",
                    t.what, t.copy, t.significant, static_cast<int>(t.significant), t.copy);
        } else {
            fprintf(stderr,
                    "Warning: the %s \"%s\" is longer than %zu characters; with the mailbox "
                    "numbers only the first %zu characters of a name tell it apart.\n",
                    t.what, t.copy, t.significant, kSignificantName);
        }
    }
}

// The final time as a 32-bit float. A number beyond the float range means a run for ever (0),
// the same as "inf"; one below it stays invalid. NaN is never a final time: false is returned.
bool read_final_time(const char* text, float* final_time) {
    const double v = strtod(text, nullptr);
    if (isnan(v)) {
        *final_time = NAN;
        return false;
    }
    if (v > FLT_MAX) {
        *final_time = 0.0f;
        return true;
    }
    *final_time = v < -FLT_MAX ? -HUGE_VALF : static_cast<float>(v);
    return *final_time > 0;
}

bool store_text_option(int option, const char* arg) {
    for (TextSetting& t : text_settings) {
        if (t.option == option) {
            set_text(t.setting, &t.copy, arg);
            return true;
        }
    }
    return false;
}

void print_settings(int priority) {
    printf("\nTarget settings:\n");
    if (InternTimer) {
        printf("  Real-time : %s;\n", UseHRT ? "HARD" : "SOFT");
        printf("  Internal Clock is OneShot;\n");
    } else {
        printf("  External timing\n");
    }
    printf("  Priority : %d;\n", priority);
    if (FinalTime > 0) {
        printf("  Finaltime : %f (s).\n\n", FinalTime);
    } else {
        printf("  RUN FOR EVER.\n\n");
    }
}

// Installed with BSD semantics: the handler stays in place and interrupted calls restart, so a
// second signal during the stop is absorbed instead of killing the process half-way.
void install_stop_handler() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = endme;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

extern "C" {

void print_usage(void) {
    fwrite(kUsage, 1, sizeof kUsage - 1, stderr);
    exit(0);
}

void endme(int sig) {
    (void)sig;
    install_stop_handler();
    // Lock-free atomic stores: safe in a signal handler, and seen by the polling tasks.
    rt_shared::store(endex, 1);
    rt_shared::store(endBaseRate, 1);
    rt_shared::store(endInterface, 1);
}

void exit_on_error(void) {
    endme(0);
}

int rt_parse_options(int argc, char** argv, int* priority) {
    // Progress and change lines go out as they are printed, also into a file or a pipe that a
    // user follows (tail -f of a log) while the target runs.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    install_stop_handler();
    int error = 0;
    *priority = 0;
    optind = 0;  // a full restart of the parser's own state, so it can be called again
    for (;;) {
        int c = getopt_long(argc, argv, rt_short_options, options, nullptr);
        if (c == -1) break;
        switch (c) {
            case 'V':
                fprintf(stderr, "Version %s.\n", RTMAIN_VERSION);
                return 0;
            case 'u':
                print_usage();
                break;
            case 'v':
                verbose = 1;
                break;
            case 's':
                UseHRT = 0;
                break;
            case 'w':
                WaitToStart = 1;
                break;
            case 'e':
                InternTimer = 0;
                break;
            case 'o':
                ClockTick = 0;
                break;
            case 'p':
                *priority = read_int(optarg);
                if (*priority < 0) {
                    fprintf(stderr, "-> Invalid priority value.\n");
                    error = 1;
                }
                break;
            case 'f':
                if (strstr(optarg, "inf") != nullptr) {
                    FinalTime = 0.0f;
                } else {
                    float final_time = 0.0f;
                    const bool valid = read_final_time(optarg, &final_time);
                    FinalTime = final_time;
                    if (!valid) {
                        fprintf(stderr, "-> Invalid final time.\n");
                        error = 1;
                    }
                }
                break;
            case 'm':
                stackinc = read_int(optarg);
                if (stackinc < 0) {
                    fprintf(stderr, "-> Invalid stack expansion.\n");
                    error = 1;
                }
                break;
            case 'c':
                CpuMap = read_int(optarg);
                if (CpuMap <= 0) {
                    fprintf(stderr, "-> Invalid CPU map.\n");
                    error = 1;
                }
                break;
            default:
                // The text options, or an option the parser has already complained about.
                if (!store_text_option(c, optarg)) error = 1;
                break;
        }
    }
    warn_of_overlong_names();
    if (verbose) print_settings(*priority);
    if (error) {
        printf("ABORTED BECAUSE OF EXECUTION OPTIONS ERRORS.\n");
        fflush(stdout);
        return 1;
    }
    fflush(stdout);
    return -1;
}

}  // extern "C"
