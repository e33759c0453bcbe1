// rtmon: the host monitoring client. Finds a target by its host interface task's name and speaks
// the host protocol to it: what the target has, its parameter values and their changes, its scope
// signals, and its run (start, stop, model time, base-rate task).
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/inspect.h"
#include "programs/rtmon/host_client.h"
#include "programs/rtmon/node.h"
#include "programs/rtmon/params_file.h"
#include "programs/rtmon/scope.h"
#include "programs/rtmon/serve.h"
#include "zuka/zuka.h"

namespace {

using rtmon::Element;
using rtmon::HostClient;
using rtmon::Instrument;
using rtmon::Kind;
using rtmon::number_text;
using rtmon::parse_value;
using rtmon::TargetInfo;

// complain() hands back kFailed so that a command can report and return in one step. kNoTarget is
// returned only by main(), when the lookup finds no task of that name.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kNoTarget = 2;
// A target answers at once; one that does not within this long is taken as stalled.
constexpr RTIME kReplyTimeout = 5'000'000'000LL;

const char kFooter[] =
    "The domain is ZUKA_DOMAIN (set but empty is an error), or the machine's one domain when it "
    "is\n"
    "not set. --node ADDR reaches a target on the node at the IPv4 address ADDR through its\n"
    "agent ('zuka net serve' there), with the caller keys of the keys folder (ZUKA_NET_KEYS,\n"
    "else ~/.config/zuka/net) when ADDR is no loopback address. A selector is a flat index, or\n"
    "BLOCK[ELEMENT] as 'rtmon info' prints them (GAINBLK#G.FDBK[0]), with or without the block\n"
    "type (G.FDBK[0]), or a parameter of one element by its name alone (G.FDBK).\n"
    "Exit status: 0 done; 1 bad usage, an unknown selector or a value that is not a number, no\n"
    "domain, or the target did not answer (the message says why); 2 no such target.";

int complain(const std::string& what) {
    fprintf(stderr, "rtmon: %s\n", what.c_str());
    return kFailed;
}

// A sampling time comes as single precision: the shortest text of that float.
std::string float_text(float v) {
    char buf[40];
    // Nine significant digits bring back any finite single-precision value, so the loop ends with
    // an exact text. 0.001f stops at six digits as "0.001"; 1.0f/3 needs eight, "0.33333334".
    for (int digits = 6; digits <= 9; ++digits) {
        snprintf(buf, sizeof buf, "%.*g", digits, static_cast<double>(v));
        if (strtof(buf, nullptr) == v) break;
    }
    return buf;
}

// The index printed is the flat one, which get and set accept as a selector.
void print_element(int index, const Element& e) {
    printf("%3d  %-28s %-10s %s\n", index, e.block.c_str(), e.element.c_str(),
           number_text(e.value).c_str());
}

// info() uses this for the kinds other than scopes; a scope's prefix comes from --prefix or from
// the mailboxes the target owns.
const char* default_prefix(Kind kind) {
    switch (kind) {
        case Kind::Scope:
            return "RTS";
        case Kind::Log:
            return "RTL";
        case Kind::Led:
            return "RTE";
        default:
            return "RTM";
    }
}

// The k-th instrument of a kind has the k-th of the target's own mailboxes with the kind's
// prefix, in number order.
std::string mailbox_of(rtmon::Node& node, ZukaTask target, const std::string& prefix, int k) {
    std::vector<rtmon::Mailbox> boxes;
    std::string why;
    // "?" means the mailboxes could not be listed and "(none)" that the target owns too few of
    // them. Both are text rather than errors, so info() still prints the rest of its list.
    if (!rtmon::owned_mailboxes(node, target, prefix, boxes, why)) return "?";
    return k < static_cast<int>(boxes.size()) ? boxes[k].name : "(none)";
}

// A capture's length: a finite number of seconds, 0 or more. NaN is below nothing, so a check
// for "not below 0" alone lets it through, and no clock ever passes it.
const CLI::Validator kSeconds(
    [](std::string& text) -> std::string {
        // CLI11 takes an empty result as accepted and any other text as the error to show.
        char* end = nullptr;
        const double v = strtod(text.c_str(), &end);
        // strtod stops at the first character it cannot use, so "5s" leaves end on the s and is
        // refused. "inf" and "nan" parse whole and fall to isfinite. An empty text needs its own
        // test, since end then already stands on the terminator.
        if (text.empty() || *end != '\0' || !isfinite(v) || v < 0)
            return "a duration is a finite number of seconds, 0 or more, not " + text;
        return "";
    },
    "SECONDS");

// What the command line says, for all subcommands together. CLI11 writes into these members
// through references, so the object must outlive the parse, and the initial values are the
// defaults that the help shows.
struct Command {
    std::string name = "IFTASK";
    std::string node;
    std::string scope_prefix = "RTS";
    // For get a list of selectors; for set selectors and values in turn.
    std::vector<std::string> selectors;
    std::string params_file;
    // scope_prefix holds "RTS" even when nobody gave it, so its value alone cannot tell whether
    // the user chose it.
    bool prefix_given = false;  // --prefix on the command line
    std::string scope;
    // 0 also stands for no --duration at all; scope() hands it on to capture() unchanged.
    double duration = 0;
    std::string csv, png;
    bool keep = false;
    std::string listen = "127.0.0.1:8765";
};

// The scope mailboxes' prefix: --prefix when given; else the one the target's program shows by
// the mailboxes it owns, so a target started with -i is found without it; "" (with why) when
// neither tells.
std::string scope_prefix_of(rtmon::Node& node, ZukaTask target, const TargetInfo& t,
                            const Command& c, std::string& why) {
    if (c.prefix_given) return c.scope_prefix;
    return rtmon::scope_prefix(node, target, t, why);
}

// Prints the model, its elements and its instruments. An instrument's index within its kind picks
// its mailbox, so the lookup uses i.index and not the position in the whole list.
int info(rtmon::Node& node, HostClient& host, ZukaTask target, const Command& c) {
    TargetInfo t;
    // The order matters: channel_names() puts its labels on the scopes that connect() has just
    // listed.
    if (!host.connect(t) || !host.channel_names(t)) return complain(host.error());
    printf("model %s\n", t.model.c_str());
    printf("state %s\n", t.running ? "running" : "not running");
    printf("parameters %zu\n", t.elements.size());
    for (size_t k = 0; k < t.elements.size(); ++k)
        print_element(static_cast<int>(k), t.elements[k]);
    printf("instruments %zu\n", t.instruments.size());
    // info lists what it can: without a prefix of its own, the default one.
    std::string why;
    std::string scope_prefix = scope_prefix_of(node, target, t, c, why);
    if (scope_prefix.empty()) scope_prefix = c.scope_prefix;
    for (const Instrument& i : t.instruments) {
        const std::string prefix = i.kind == Kind::Scope ? scope_prefix : default_prefix(i.kind);
        // A log shows both its sizes, as in "4x2". The size of a meter is 0 and is printed as "-"
        // below.
        std::string size = i.kind == Kind::Log
                               ? std::to_string(i.size) + "x" + std::to_string(i.size2)
                               : std::to_string(i.size);
        printf("%-6s %-16s channels %-4s sampling %s s  mailbox %s\n", rtmon::kind_name(i.kind),
               i.name.c_str(), i.kind == Kind::Meter ? "-" : size.c_str(),
               float_text(i.tsamp).c_str(), mailbox_of(node, target, prefix, i.index).c_str());
        // A scope's channels, by the names the model gives them.
        if (i.kind == Kind::Scope && !i.labels.empty())
            for (int k = 0; k < i.size; ++k)
                printf("  %3d  %s\n", k + 1, rtmon::channel_heading(i, k).c_str());
    }
    return kDone;
}

// The selected elements, or all of them; an unknown selector is refused before anything prints.
bool select(const std::vector<std::string>& sels, const std::vector<Element>& elements,
            std::vector<int>& out) {
    // Keeps the user's order and repeats. After a refusal out may hold the elements resolved so
    // far, so callers must not use it.
    for (const std::string& s : sels) {
        std::string why;
        const int k = rtmon::resolve_selector(s, elements, &why);
        if (k < 0) {
            complain(why);
            return false;
        }
        out.push_back(k);
    }
    if (sels.empty())
        for (size_t k = 0; k < elements.size(); ++k)
            out.push_back(static_cast<int>(k));
    return true;
}

// connect() brings the values along with the names, so no further request is needed to print them.
int get(HostClient& host, const Command& c) {
    TargetInfo t;
    if (!host.connect(t)) return complain(host.error());
    std::vector<int> chosen;
    if (!select(c.selectors, t.elements, chosen)) return kFailed;
    for (int k : chosen)
        print_element(k, t.elements[k]);
    return kDone;
}

int set(HostClient& host, const Command& c) {
    if (c.selectors.size() % 2 != 0)
        return complain("set takes pairs: SELECTOR VALUE [SELECTOR VALUE ...]");
    TargetInfo t;
    if (!host.connect(t)) return complain(host.error());
    std::vector<RtChangeRecord> changes;
    std::vector<int> chosen;
    // All pairs are resolved and parsed before anything is sent, so a wrong name or number in the
    // last pair leaves the target as it was.
    for (size_t i = 0; i < c.selectors.size(); i += 2) {
        std::string why;
        const int k = rtmon::resolve_selector(c.selectors[i], t.elements, &why);
        if (k < 0) return complain(why);
        double v = 0;
        if (!parse_value(c.selectors[i + 1], &v))
            return complain("not a number: " + c.selectors[i + 1]);
        changes.push_back({k, 0, v});
        // chosen and changes grow together: entry i of both belongs to pair i, which the report at
        // the end relies on.
        chosen.push_back(k);
    }
    // One pair is one change; several go as one batch, so the target applies them together.
    const bool ok = changes.size() == 1 ? host.change(changes[0].index, changes[0].value)
                                        : host.change_batch(changes);
    if (!ok) return complain(host.error());
    // What the target now holds: an integer element keeps the truncated value, and says so.
    std::vector<Element> now;
    // Asks for as many elements as connect() listed, so each index in chosen is also valid in now.
    if (!host.values(static_cast<int>(t.elements.size()), now)) return complain(host.error());
    for (size_t i = 0; i < chosen.size(); ++i) {
        const int k = chosen[i];
        print_element(k, now[k]);
        // Setting an integer element to 2.7 reads back as 2, which prints this note on stderr. The
        // exit status stays 0, because the change was made.
        if (now[k].value != changes[i].value)
            fprintf(stderr, "rtmon: %s %s is an integer: %s was taken as %s\n",
                    now[k].block.c_str(), now[k].element.c_str(),
                    number_text(changes[i].value).c_str(), number_text(now[k].value).c_str());
    }
    return kDone;
}

// The file of every element, written beside FILE and renamed into it: a failed save leaves the
// old file whole.
int params_save(HostClient& host, const Command& c) {
    TargetInfo t;
    if (!host.connect(t)) return complain(host.error());
    // Built from the target path itself, so it lies in the same directory and rename() does not
    // have to cross file systems. The process id keeps two saves running at once from sharing a
    // temporary file.
    const std::string tmp = c.params_file + ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << rtmon::params_file_text(c.name, t.model, t.elements);
        // Closed before the test because buffered text may fail only when it is flushed. The
        // stream's state then covers opening, writing and closing alike.
        out.close();
        if (!out) {
            unlink(tmp.c_str());
            return complain("cannot write " + c.params_file);
        }
    }
    // On POSIX systems rename() replaces an existing file in one step, so a reader finds either
    // the old file or the new one, not a part.
    if (rename(tmp.c_str(), c.params_file.c_str()) != 0) {
        unlink(tmp.c_str());
        return complain("cannot write " + c.params_file);
    }
    printf("saved %zu values of model %s to %s\n", t.elements.size(), t.model.c_str(),
           c.params_file.c_str());
    return kDone;
}

// Loads a parameter file as one batch, or refuses the whole file.
int params_load(HostClient& host, const Command& c) {
    // The file is opened before the first request, so an unreadable one is reported without asking
    // the target for anything.
    std::ifstream in(c.params_file);
    if (!in) return complain("cannot read " + c.params_file);
    TargetInfo t;
    if (!host.connect(t)) return complain(host.error());
    std::vector<RtChangeRecord> changes;
    std::string why;
    // Parsing needs the model name and element list from connect(), and it finishes before the
    // batch is sent: a file refused here changes nothing in the target.
    if (!rtmon::parse_params_file(in, c.params_file, t.model, t.elements, changes, why))
        return complain(why);
    if (!host.change_batch(changes)) return complain(host.error());
    printf("loaded %zu values into model %s from %s, as one batch\n", changes.size(),
           t.model.c_str(), c.params_file.c_str());
    return kDone;
}

int scope(rtmon::Node& node, HostClient& host, ZukaTask target, const Command& c) {
    TargetInfo t;
    if (!host.connect(t) || !host.channel_names(t)) return complain(host.error());
    // Points into t.instruments, so t must not change while found is in use.
    const Instrument* found = nullptr;
    for (const Instrument& i : t.instruments)
        if (i.kind == Kind::Scope && i.name == c.scope) found = &i;
    if (found == nullptr) return complain("the target has no scope " + c.scope);
    std::string why;
    const std::string prefix = scope_prefix_of(node, target, t, c, why);
    // info() falls back to the default prefix here, but a capture must read the right mailbox, so
    // not knowing the prefix ends the command.
    if (prefix.empty()) return complain(why);
    rtmon::Mailbox box;
    if (!rtmon::scope_mailbox(node, target, *found, prefix, box, why)) return complain(why);
    // Filled by position, so the values must follow the order in which CaptureOptions declares its
    // members. The empty braces at the end are the headings, added just below.
    rtmon::CaptureOptions opt{box.handle,
                              target,
                              nam2num(c.name.c_str()),
                              found->size,
                              found->tsamp,
                              c.duration,
                              c.csv,
                              c.png,
                              c.scope,
                              c.keep,
                              {}};
    // One heading per channel in channel order, so there are as many headings as the channel count
    // given above.
    for (int k = 0; k < found->size; ++k)
        opt.headings.push_back(rtmon::channel_heading(*found, k));
    rtmon::CaptureResult r;
    const bool ok = rtmon::capture(node, opt, r, why);
    // Pushes out buffered standard output before the summary goes to stderr, so the two stay in
    // order when both go to the same terminal.
    fflush(stdout);
    if (r.target_ended) fprintf(stderr, "rtmon: the target ended; the capture stops\n");
    fprintf(stderr, "rtmon: %ld samples from %s, %ld lost", r.samples, box.name.c_str(), r.lost);
    // A negative total leaves this part out of the summary.
    if (r.refused_total >= 0) {
        fprintf(stderr, "; refused by the kernel: %lld while capturing, %lld in all",
                r.refused_during, r.refused_total);
    }
    fprintf(stderr, "\n");
    // The summary is printed whether or not the capture succeeded, so the reason for a failure
    // comes after the sample counts.
    return ok ? kDone : complain(why);
}

}  // namespace

// Works in a strict order: read the command line, make the node ready, look up the target's task,
// then run the one command on it. serve leaves this path early because it readies the node itself.
int main(int argc, char** argv) {
    zuka::kernel::declare_tool();
    // Every command needs a target, and a target makes its domain: rtmon never makes one.
    zuka::kernel::declare_reader();
    Command c;
    CLI::App app{"rtmon: the host monitoring client of a running target."};
    app.footer(kFooter);
    // Exactly one subcommand, which is why front() can be used below without checking for an empty
    // list.
    app.require_subcommand(1, 1);
    // Lets --name and --node stand after the subcommand as well, as in "rtmon get --name ABC".
    // Subcommands copy this setting when they are created, so it has to come before the first
    // add_subcommand().
    app.fallthrough();
    app.add_option("--name", c.name, "the target's host interface task (rotor_drift -n)")
        ->capture_default_str();
    app.add_option("--node", c.node,
                   "the IPv4 address of the node the target runs on (default: this domain)");

    auto* cmd_info = app.add_subcommand(
        "info", "model name, run state, parameter elements and instruments with their mailboxes");
    // The option is kept so that its count can be read after parsing. It writes to the same member
    // as the --prefix of scope and serve, and only one subcommand can run.
    auto* info_prefix =
        cmd_info
            ->add_option("--prefix", c.scope_prefix,
                         "the target's scope mailbox prefix (-i; found by itself without)")
            ->capture_default_str();
    auto* cmd_get = app.add_subcommand("get", "print parameter elements and their values");
    cmd_get->add_option("SELECTOR", c.selectors, "flat index or BLOCK[ELEMENT]; all without");
    auto* cmd_set = app.add_subcommand(
        "set", "change parameter elements; several pairs are applied together as one batch");
    // Required, so there is at least one word; set() checks that the words come in pairs.
    cmd_set->add_option("SELECTOR VALUE", c.selectors, "pairs of element and new value")
        ->required();
    auto* cmd_scope =
        app.add_subcommand("scope", "capture a scope's samples while the target runs");
    cmd_scope->add_option("NAME", c.scope, "the scope's name, as 'rtmon info' lists it")
        ->required();
    cmd_scope
        ->add_option("--duration", c.duration,
                     "seconds to capture (default: until the target ends or Ctrl-C)")
        ->check(kSeconds);
    cmd_scope->add_option("--csv", c.csv,
                          "write a header line, then time and one column per channel");
    cmd_scope->add_option("--png", c.png, "draw the traces against time into this picture");
    cmd_scope->add_flag("--keep", c.keep,
                        "begin with the samples the mailbox already holds, oldest first, so the "
                        "sends it refused before the capture show as lost");
    auto* scope_prefix =
        cmd_scope
            ->add_option("--prefix", c.scope_prefix,
                         "the target's scope mailbox prefix (-i; found by itself without)")
            ->capture_default_str();
    auto* cmd_params = app.add_subcommand(
        "params", "save every parameter element to a file, or load a file as one batch");
    // save or load must be given, so the dispatch below can take the front subcommand and treat
    // anything but "save" as load.
    cmd_params->require_subcommand(1);
    cmd_params->add_subcommand("save", "write every element's full selector and value, one a line")
        ->add_option("FILE", c.params_file, "the file to write")
        ->required();
    cmd_params
        ->add_subcommand("load",
                         "apply a saved file in one step; a line that names no element refuses "
                         "the whole file")
        ->add_option("FILE", c.params_file, "the file to read")
        ->required();
    app.add_subcommand("start", "start a target that waits for the start order (rotor_drift -w)");
    app.add_subcommand("stop", "end the target's run");
    app.add_subcommand("time", "print the model time in seconds and whether the model runs");
    app.add_subcommand("brt", "print the handle of the target's base-rate task");
    auto* cmd_serve = app.add_subcommand(
        "serve",
        "serve a web page that shows the target's scopes live and tunes its parameters; a "
        "--listen address other than loopback needs the token it prints for every change");
    cmd_serve->add_option("--listen", c.listen, "ADDR:PORT to serve at (port 0: a free one)")
        ->capture_default_str();
    cmd_serve->add_option("--prefix", c.scope_prefix, "the target's scope mailbox prefix (-i)")
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // exit() prints the message, but its own code is dropped for kFailed, so that bad usage
        // gives the status 1 that the footer promises.
        app.exit(e);
        return kFailed;
    }
    const std::string cmd = app.get_subcommands().front()->get_name();
    // Counts what was typed, not the default. The --prefix of serve is left out because serve gets
    // c.scope_prefix directly and does not go through scope_prefix_of().
    c.prefix_given = info_prefix->count() + scope_prefix->count() > 0;

    // Only six characters count: a longer name would silently name another target.
    if (c.name.empty() || c.name.size() > 6)
        return complain("task names have 1 to 6 characters: \"" + c.name + "\"");
    rtmon::LocalNode local;
    rtmon::RemoteNode remote(c.node);
    // Both objects exist in either case and the reference picks one. The cast gives the two
    // branches a common type, which the conditional operator needs.
    rtmon::Node& node = c.node.empty() ? static_cast<rtmon::Node&>(local) : remote;
    if (cmd == "serve") {
        // The console's session thread makes the node ready: rtmon's one task on this domain.
        rtmon::ServeOptions opt;
        opt.name = c.name;
        opt.node = c.node;
        opt.prefix = c.scope_prefix;
        opt.listen = c.listen;
        return rtmon::serve(opt, node);
    }
    std::string why;
    // An empty why gives nothing to print, so the program then ends with just the status.
    if (!node.ready(why)) return why.empty() ? kFailed : complain(why);
    const long found = node.get_adr(nam2num(c.name.c_str()));
    // Three outcomes: a negative result is a failure of the lookup, 0 means no task has that name,
    // and a positive one is the task's handle. Only 0 gives status 2.
    if (found < 0) return complain(node.node_failure(found));
    if (found == 0) {
        fprintf(stderr, "rtmon: no target whose host interface task is %s%s\n", c.name.c_str(),
                c.node.empty() ? "" : (" on node " + c.node).c_str());
        return kNoTarget;
    }
    const ZukaTask target = static_cast<ZukaTask>(found);
    // Keeps a reference to node, so it must not outlive local and remote. The timeout applies to
    // each single call and not to a whole command.
    HostClient host(node, target, kReplyTimeout);

    if (cmd == "info") return info(node, host, target, c);
    if (cmd == "get") return get(host, c);
    if (cmd == "set") return set(host, c);
    if (cmd == "scope") return scope(node, host, target, c);
    if (cmd == "params")
        return cmd_params->get_subcommands().front()->get_name() == "save" ? params_save(host, c)
                                                                           : params_load(host, c);
    // Holds the answer to the one-letter requests below. Only brt prints it; start and stop need
    // just the fact that an answer came.
    long reply = 0;
    if (cmd == "start") {
        // "s" on a target that runs changes nothing: say so rather than "started".
        bool running = false;
        float t = 0;
        // A separate request ahead of 's', because the run state has to be known before the order
        // goes out.
        if (!host.model_time(&running, &t)) return complain(host.error());
        if (running) {
            fprintf(stderr, "rtmon: the target %s already runs (model time %.6f)\n", c.name.c_str(),
                    static_cast<double>(t));
            return kFailed;
        }
        if (!host.request('s', &reply)) return complain(host.error());
        printf("started\n");
    } else if (cmd == "stop") {
        // Says "stopping" and not "stopped": the request was answered, but nothing here waits for
        // the run to end.
        if (!host.request('t', &reply)) return complain(host.error());
        printf("stopping\n");
    } else if (cmd == "brt") {
        if (!host.request('b', &reply)) return complain(host.error());
        // The handle is printed as an unsigned 32-bit number, so it does not show as negative when
        // its top bit is set.
        printf("%u\n", static_cast<uint32_t>(reply));
    } else {
        // Only time is left here: CLI11 refuses unknown subcommands, and the others are handled
        // above.
        bool running = false;
        float t = 0;
        if (!host.model_time(&running, &t)) return complain(host.error());
        printf("%.6f %s\n", static_cast<double>(t), running ? "running" : "not running");
    }
    return kDone;
}
