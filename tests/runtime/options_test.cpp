// The command line of a model program: every case runs the parser in a child process of its own,
// so each starts from the built-in settings, and -u may end the process as it does in a program.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>

#include <string>
#include <utility>
#include <vector>

#include "runtime/rtmain.h"
#include "runtime/startup.h"
#include "support/capture.h"

namespace {

using zuka::testing::read_all;

// A final time that compares equal to itself when it is NaN, so that a stored NaN can be expected.
struct FinalTimeValue {
    // The value as the parser stores it; PrintTo prints it directly, so a NaN shows as such in a
    // failure message.
    float v;
    // Left implicit on purpose of use: a table row can write .FinalTime = 2.5f and the snapshot's
    // plain float can be assigned to the field.
    FinalTimeValue(float value = 0.0f) : v(value) {}
    // Ordinary float comparison makes NaN unequal to itself, so the "-f nan" rows could never
    // match without the second half. Infinities need no such help: -INFINITY == -INFINITY holds.
    bool operator==(const FinalTimeValue& o) const {
        return v == o.v || (std::isnan(v) && std::isnan(o.v));
    }
};

// The defaults are the values expected from a run without options, so a table row names only the
// fields its options change. Rows use designated initializers, which C++ accepts only in
// declaration order: moving a field here can stop the rows from compiling.
struct Settings {
    int verbose = 0;
    int UseHRT = 1;
    int WaitToStart = 0;
    int InternTimer = 1;
    FinalTimeValue FinalTime = 0.0f;
    int CpuMap = 15;
    int stackinc = 100000;
    int priority = 0;
    std::string name = "IFTASK";
    std::string scope = "RTS";
    std::string log = "RTL";
    std::string meter = "RTM";
    std::string led = "RTE";
    std::string synch = "RTY";

    // Compares member by member and so goes through FinalTimeValue's operator for the final time.
    // A field added to the struct is compared automatically, but it must also be carried through
    // Snapshot and run_parser.
    bool operator==(const Settings&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failed comparison prints named
// values. It has to stay in the same namespace as Settings.
void PrintTo(const Settings& s, std::ostream* os) {
    *os << "{v=" << s.verbose << " hrt=" << s.UseHRT << " wait=" << s.WaitToStart
        << " intern=" << s.InternTimer << " final=" << s.FinalTime.v << " cpu=" << s.CpuMap
        << " stack=" << s.stackinc << " prio=" << s.priority << " n=" << s.name << " i=" << s.scope
        << " l=" << s.log << " t=" << s.meter << " d=" << s.led << " y=" << s.synch << "}";
}

// What the child reports back: plain data, written to a file the parent reads after it ended.
struct Snapshot {
    // The parser's return value: in the table -1 goes with accepted options, 0 with -V and 1 with
    // an error.
    int rc;
    int verbose, UseHRT, WaitToStart, InternTimer;
    float FinalTime;
    int CpuMap, stackinc, priority;
    // Fixed arrays, because the bytes are read in another process, where a pointer from the child
    // would mean nothing. The order is name, scope, log, meter, led, synch, and both sides of
    // run_parser rely on it.
    char texts[6][64];
};

// Lies outside the parser results the table expects (-1, 0 and 1), so it cannot be mistaken for
// one of them.
constexpr int kUsageExit = 1000;  // the child ended inside the parser with status 0

struct ParseRun {
    int result;  // the parser's return value, or kUsageExit
    std::string out, err;
    // Stays at the defaults when the result is kUsageExit, since no snapshot arrived to fill it.
    Settings settings;
};

// Taking the array by reference keeps its size, so sizeof is 64 and not that of a pointer.
// snprintf cuts a longer text to 63 characters and always terminates it.
void copy_text(char (&dst)[64], const char* src) {
    snprintf(dst, sizeof dst, "%s", src);
}

// Forks, parses in the child with stdout and stderr sent to temporary files, and brings the
// settings back through a third file. The parser writes to global variables, so only the child's
// copies change and cases cannot affect one another.
ParseRun run_parser(const std::vector<std::string>& args) {
    // Text still buffered here would be copied into the child by fork, and the child's own flush
    // would then write it into the captured output.
    fflush(stdout);
    fflush(stderr);
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    FILE* snap = tmpfile();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        // Element 0 stands for the program name, as in a real argv, so options start at index 1.
        std::vector<std::string> storage = {"rotor_drift"};
        storage.insert(storage.end(), args.begin(), args.end());
        // Points into the strings of storage, which must not grow or be reallocated from here on.
        std::vector<char*> argv;
        for (std::string& s : storage)
            argv.push_back(s.data());
        // The closing null pointer that argv has by convention; it is not counted in the argc
        // passed below, which is storage.size().
        argv.push_back(nullptr);
        Snapshot s{};
        // For -u this call does not return, so nothing below runs and the snapshot file stays
        // empty.
        s.rc = rt_parse_options(static_cast<int>(storage.size()), argv.data(), &s.priority);
        // The settings must not lean on the argument strings, which a program may reuse.
        for (std::string& a : storage)
            std::fill(a.begin(), a.end(), 'Z');
        s.verbose = verbose;
        s.UseHRT = UseHRT;
        s.WaitToStart = WaitToStart;
        s.InternTimer = InternTimer;
        s.FinalTime = FinalTime;
        s.CpuMap = CpuMap;
        s.stackinc = stackinc;
        // Read after the arguments were overwritten: a setting that merely pointed into argv would
        // come back as a run of Z and fail the comparison.
        const char* texts[6] = {HostInterfaceTaskName, TargetMbxID,    TargetLogMbxID,
                                TargetMeterMbxID,      TargetLedMbxID, TargetSynchronoscopeMbxID};
        for (int i = 0; i < 6; ++i)
            copy_text(s.texts[i], texts[i]);
        fwrite(&s, sizeof s, 1, snap);
        // _exit does not flush stdio buffers, so every stream is flushed first; otherwise the
        // messages and the snapshot could be lost. _exit rather than exit keeps the child from
        // running the exit handlers it inherited from the test program.
        fflush(nullptr);
        _exit(0);
    }
    ParseRun run{};
    int status = 0;
    // Waiting comes before reading, so the three files are complete when they are read.
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // Both a normal return and -u end with status 0. A crashed child also leaves no snapshot and
    // would look like kUsageExit below, but this check has already failed the test by then.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    run.out = read_all(out);
    run.err = read_all(err);
    std::string raw = read_all(snap);
    fclose(out);
    fclose(err);
    fclose(snap);
    // An empty file means the child ended inside the parser.
    if (raw.size() != sizeof(Snapshot)) {
        run.result = kUsageExit;
        return run;
    }
    Snapshot s;
    // Copied rather than cast, since the string's buffer need not be aligned for a Snapshot. The
    // layout agrees because parent and child are the same program image.
    memcpy(&s, raw.data(), sizeof s);
    run.result = s.rc;
    Settings& g = run.settings;
    g.verbose = s.verbose;
    g.UseHRT = s.UseHRT;
    g.WaitToStart = s.WaitToStart;
    g.InternTimer = s.InternTimer;
    g.FinalTime = s.FinalTime;
    g.CpuMap = s.CpuMap;
    g.stackinc = s.stackinc;
    g.priority = s.priority;
    g.name = s.texts[0];
    g.scope = s.texts[1];
    g.log = s.texts[2];
    g.meter = s.texts[3];
    g.led = s.texts[4];
    g.synch = s.texts[5];
    return run;
}

// The help text, line by line as the program documents its options.
std::string expected_usage() {
    // The order of the rows is part of the expectation, as the finished text is compared as a
    // whole.
    static const std::pair<const char*, const char*> rows[] = {
        {"-u, --usage", "print usage"},
        {"-v, --verbose", "verbose output"},
        {"-V, --version", "print rtmain version"},
        {"-s, --soft", "run RT-model in soft real time (default hard RT)"},
        {"-w, --wait", "wait to start"},
        {"-p <priority>, --priority <priority>",
         "set the priority at which the RT-model's highest priority task will run (default 0)"},
        {"-f <finaltime>, --finaltime <finaltime>", "set the final time (default infinite)"},
        {"-n <ifname>, --name <ifname>",
         "set the name of the host interface task (default IFTASK)"},
        {"-i <scopeid>, --idscope <scopeid>", "set the scope mailboxes identifier (default RTS)"},
        {"-l <logid>, --idlog <logid>", "set the log mailboxes identifier (default RTL)"},
        {"-t <meterid>, --idmeter <meterid>", "set the meter mailboxes identifier (default RTM)"},
        {"-d <ledid>, --idled <ledid>", "set the led mailboxes identifier (default RTE)"},
        {"-y <synchid>, --idsynch <synchid>",
         "set the synchronoscope mailboxes identifier (default RTY)"},
        {"-c <cpumap>, --cpumap <cpumap>",
         "(1 << cpunum) on which the RT-model runs (default: let ZUKA choose)"},
        {"-e, --external", "RT-model timed by an external resume (default internal)"},
        {"-o, --oneshot", "the hard timer will run in oneshot mode (default periodic)"},
        {"-m <stack>, --stack <stack>", "set a guaranteed stack size extension (default 30000)"},
    };
    std::string text = "\nUsage:  'RT-model-name_standalone' [OPTIONS]\n\nOPTIONS:\n";
    for (const auto& [option, help] : rows) {
        // The wait row, for example, gives two spaces and "-w, --wait", then on the next line six
        // spaces and "wait to start".
        text += std::string("  ") + option + "\n      " + help + "\n";
    }
    return text + "\n";
}

// Expected on standard output, while the reasons ("-> Invalid ...") are expected on standard
// error, so a failing case checks both streams.
const std::string kAbort = "ABORTED BECAUSE OF EXECUTION OPTIONS ERRORS.\n";
// What -v prints when the reported settings are the defaults. In a case that also fails, it is
// expected before the abort line.
const std::string kHardReport =
    "\nTarget settings:\n  Real-time : HARD;\n  Internal Clock is OneShot;\n  Priority : 0;\n"
    "  RUN FOR EVER.\n\n";

// One command line with everything it must produce; args leaves out the program name, which
// run_parser adds.
struct Case {
    std::vector<std::string> args;
    int result;
    std::string out;
    std::string err;
    bool err_is_part;  // the parser's own diagnostic: only a part of it is fixed
    Settings settings;
};

// Numeric edges, as the rows expect them: 1e39 overflows a float to infinity and means no limit,
// stored as 0, while 3.4e38 still fits and is kept. 1e-50 becomes 0 and is refused. For whole
// numbers, " +7x" gives 7, "0x3" stops at the x and gives 0, and 99999999999 is held at
// 2147483647. Several bad values are all reported, in a fixed order and not in that of the
// arguments.
const std::vector<Case>& cases() {
    // Long options may be shortened while they stay unique: --verb is accepted, but --id fits
    // several names. -V ends parsing at once, so the bad "-c 0" after it is not reported, whereas
    // the -s before it has taken effect.
    static const std::vector<Case> table = {
        {{}, -1, "", "", false, {}},
        {{"-f", "inf"}, -1, "", "", false, {}},
        {{"--finaltime", "infinite"}, -1, "", "", false, {}},
        {{"-f", "2.5"}, -1, "", "", false, {.FinalTime = 2.5f}},
        {{"-f", "0"}, 1, kAbort, "-> Invalid final time.\n", false, {}},
        {{"-f", "-2"}, 1, kAbort, "-> Invalid final time.\n", false, {.FinalTime = -2.0f}},
        {{"-f", "1e-50"}, 1, kAbort, "-> Invalid final time.\n", false, {}},
        {{"-f", "nan"}, 1, kAbort, "-> Invalid final time.\n", false, {.FinalTime = NAN}},
        {{"-v", "-f", "NaN"},
         1,
         kHardReport + kAbort,
         "-> Invalid final time.\n",
         false,
         {.verbose = 1, .FinalTime = NAN}},
        {{"-f", "1e39"}, -1, "", "", false, {}},
        {{"-f", "-1e39"}, 1, kAbort, "-> Invalid final time.\n", false, {.FinalTime = -INFINITY}},
        {{"-f", "3.4e38"}, -1, "", "", false, {.FinalTime = 3.4e38f}},
        {{"-c", "0"}, 1, kAbort, "-> Invalid CPU map.\n", false, {.CpuMap = 0}},
        {{"-c", "0x3"}, 1, kAbort, "-> Invalid CPU map.\n", false, {.CpuMap = 0}},
        {{"-c", "2"}, -1, "", "", false, {.CpuMap = 2}},
        {{"--cpumap=-4"}, 1, kAbort, "-> Invalid CPU map.\n", false, {.CpuMap = -4}},
        {{"-p", "-1"}, 1, kAbort, "-> Invalid priority value.\n", false, {.priority = -1}},
        {{"-p", "abc"}, -1, "", "", false, {}},
        {{"-p", " +7x"}, -1, "", "", false, {.priority = 7}},
        {{"-p", "99999999999"}, -1, "", "", false, {.priority = 2147483647}},
        {{"-m", "-1"}, 1, kAbort, "-> Invalid stack expansion.\n", false, {.stackinc = -1}},
        {{"-m", "0"}, -1, "", "", false, {.stackinc = 0}},
        {{"--stack", "250000"}, -1, "", "", false, {.stackinc = 250000}},
        {{"-v", "-c", "0"},
         1,
         kHardReport + kAbort,
         "-> Invalid CPU map.\n",
         false,
         {.verbose = 1, .CpuMap = 0}},
        {{"-f", "0", "-c", "0", "-p", "-1", "-m", "-1"},
         1,
         kAbort,
         "-> Invalid final time.\n-> Invalid CPU map.\n-> Invalid priority value.\n"
         "-> Invalid stack expansion.\n",
         false,
         {.CpuMap = 0, .stackinc = -1, .priority = -1}},
        {{"-s", "-V"}, 0, "", "Version 3.2.1.\n", false, {.UseHRT = 0}},
        {{"-V", "-c", "0"}, 0, "", "Version 3.2.1.\n", false, {}},
        {{"--version"}, 1, kAbort, "unrecognized option '--version'", true, {}},
        {{"-x"}, 1, kAbort, "invalid option -- 'x'", true, {}},
        {{"-c"}, 1, kAbort, "option requires an argument -- 'c'", true, {}},
        {{"--verb"}, -1, kHardReport, "", false, {.verbose = 1}},
        {{"--id", "x"}, 1, kAbort, "option '--id' is ambiguous", true, {}},
        {{"-e", "-v"},
         -1,
         "\nTarget settings:\n  External timing\n  Priority : 0;\n  RUN FOR EVER.\n\n",
         "",
         false,
         {.verbose = 1, .InternTimer = 0}},
        {{"-o"}, -1, "", "", false, {}},
        {{"-o", "-v"}, -1, kHardReport, "", false, {.verbose = 1}},
        {{"-v", "-s", "-w", "-f", "2.5", "-p", "3"},
         -1,
         "\nTarget settings:\n  Real-time : SOFT;\n  Internal Clock is OneShot;\n"
         "  Priority : 3;\n  Finaltime : 2.500000 (s).\n\n",
         "",
         false,
         {.verbose = 1, .UseHRT = 0, .WaitToStart = 1, .FinalTime = 2.5f, .priority = 3}},
        {{"-n", "IFTSK2", "-i", "SCP", "-l", "LG", "-t", "MT", "-d", "LD", "-y", "SY"},
         -1,
         "",
         "",
         false,
         {.name = "IFTSK2",
          .scope = "SCP",
          .log = "LG",
          .meter = "MT",
          .led = "LD",
          .synch = "SY"}},
        {{"-n", "IFTASK2", "-i", "RTSX", "-y", "SYN"},
         -1,
         "",
         "Warning: the host interface task name \"IFTASK2\" is longer than 6 characters; only "
         "\"IFTASK\" tells it apart.\n"
         "Warning: the scope mailbox prefix \"RTSX\" is longer than 3 characters; with the "
         "mailbox numbers only the first 6 characters of a name tell it apart.\n",
         false,
         {.name = "IFTASK2", .scope = "RTSX", .synch = "SYN"}},
        {{"--name", "A", "--name=B", "--idscope", "XY"},
         -1,
         "",
         "",
         false,
         {.name = "B", .scope = "XY"}},
        {{"ignored", "-w", "also-ignored"}, -1, "", "", false, {.WaitToStart = 1}},
        {{"-u"}, kUsageExit, "", expected_usage(), false, {}},
        {{"-v", "--usage", "-c", "0"}, kUsageExit, "", expected_usage(), false, {}},
    };
    return table;
}

// Labels a case in failure messages: {"-f", "0"} becomes "[-f 0]" and no arguments "[]".
std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args)
        s += (s.empty() ? "" : " ") + a;
    return "[" + s + "]";
}

TEST(Options, EveryCaseGivesItsMessagesStatusAndSettings) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(joined(c.args));
        ParseRun run = run_parser(c.args);
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(run.out, c.out);
        // The C library words these diagnostics and adds text such as the program name, so only
        // the telling part is searched for.
        if (c.err_is_part) {
            EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(run.err, c.err);
        }
        // After a usage exit there are no settings to compare, only defaults that would match
        // without proving anything.
        if (c.result != kUsageExit) {
            EXPECT_EQ(run.settings, c.settings);
        }
    }
}

TEST(Options, UsageTextIsExact) {
    std::string usage = expected_usage();
    // Guards the expected text itself: an accidental edit to the rows fails here before the
    // program's output is compared.
    ASSERT_EQ(usage.size(), 1384u);
    // Declared outside the lambda so that the checks can run after capturing has ended and their
    // messages stay out of the captured text.
    pid_t pid = -1;
    int status = 0;
    pid_t waited = 0;
    auto captured = zuka::testing::capture_output([&] {
        pid = fork();
        if (pid == 0) print_usage();
        // Waiting inside the capture makes sure the child has written everything before the
        // capture closes.
        waited = waitpid(pid, &status, 0);
    });
    ASSERT_EQ(waited, pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(captured.out, "");
    EXPECT_EQ(captured.err.size(), 1384u);
    EXPECT_EQ(captured.err, usage);
}

TEST(Options, TableHasTheSixteenOptionsInOrder) {
    const char* names[] = {"usage",  "verbose",  "soft",    "wait",    "priority", "finaltime",
                           "name",   "idscope",  "idlog",   "idmeter", "idled",    "idsynch",
                           "cpumap", "external", "oneshot", "stack"};
    // One letter per entry of names, at the same index; the three arrays must be changed together.
    const char shorts[] = "uvswpfniltdyceom";
    const bool takes_argument[] = {false, false, false, false, true, true,  true,  true,
                                   true,  true,  true,  true,  true, false, false, true};
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(names[i]);
        ASSERT_NE(options[i].name, nullptr);
        EXPECT_STREQ(options[i].name, names[i]);
        EXPECT_EQ(options[i].val, shorts[i]);
        EXPECT_EQ(options[i].has_arg, takes_argument[i] ? required_argument : no_argument);
        // With a null flag getopt_long returns val, so a long option yields the same letter as its
        // short form.
        EXPECT_EQ(options[i].flag, nullptr);
    }
    // getopt_long finds the end of the table by an entry of zeros.
    EXPECT_EQ(options[16].name, nullptr);
    EXPECT_EQ(options[16].val, 0);
    // A colon marks an option with an argument. V appears here but not in the table, which is why
    // -V works and --version is refused.
    EXPECT_STREQ(rt_short_options, "euvVswop:f:m:n:i:l:t:d:y:c:");
}

}  // namespace
