// Scope capture: the target's instrument mailboxes, and draining one of them to CSV, to the
// terminal and to a picture, or into memory.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "programs/rtmon/host_client.h"
#include "programs/rtmon/node.h"
#include "zuka/zuka.h"

namespace rtmon {

struct Mailbox {
    int number;
    std::string name;
    ZukaMbx handle;
};

// The mailboxes named PREFIX<number> that the process owning the task `owner_task` created, in
// number order. Two targets with the same prefix take different numbers, so the process tells
// which are this target's; an empty prefix brings all of them. False (with why) when the task or
// the domain cannot be seen.
bool owned_mailboxes(Node& node, ZukaTask owner_task, const std::string& prefix,
                     std::vector<Mailbox>& out, std::string& why);

// The prefix of the target's scope mailboxes, read off the mailboxes its program owns: the one
// root that `scopes` of them share, followed by numbers ("TWS" of TWS0 and TWS1). With
// none or several alike, "" and *why says so.
std::string owned_scope_prefix(Node& node, ZukaTask owner_task, int scopes, std::string& why);

// The prefix of the target's scope mailboxes, for a target whose connect gave `info`: read off
// the mailboxes its program owns (owned_scope_prefix, with the count of its scopes).
std::string scope_prefix(Node& node, ZukaTask target, const TargetInfo& info, std::string& why);

// The mailbox of `scope`: the k-th of the mailboxes with `prefix` that the target's program owns,
// k the scope's entry. False with why.
bool scope_mailbox(Node& node, ZukaTask target, const Instrument& scope, const std::string& prefix,
                   Mailbox& out, std::string& why);

struct CaptureOptions {
    ZukaMbx mailbox;
    ZukaTask target;  // captured while it lives: while its name still names this task
    uint32_t target_name;
    int nchan;
    float tsamp;
    double duration;  // seconds; 0: until the target ends or SIGINT
    std::string csv;  // empty: samples go to standard output
    std::string png;  // empty: no picture
    std::string title;
    // Keep what the mailbox held before the capture began, oldest first, so that the samples the
    // kernel refused while nobody drained it show as a gap after the kept ones.
    bool keep = false;
    // The channels' headings in the CSV and the picture's legend; TITLE.k without them.
    std::vector<std::string> headings;
};

struct CaptureResult {
    long samples = 0;
    long lost = 0;  // sampling periods in the time column that brought no sample
    // The kernel's count of sends the mailbox refused for lack of room: those while the capture
    // ran (from the start of its draining to its end), and all since the mailbox was made; -1
    // when the kernel could not tell.
    long long refused_during = -1;
    long long refused_total = -1;
    bool target_ended = false;
};

// Where a drain puts the samples it takes, one by one: the time, then one value per channel, as
// the scope sent them.
class SampleSink {
  public:
    virtual ~SampleSink() = default;
    virtual void sample(const float* values) = 0;
    // The mailbox is empty: the drain waits a moment before it looks again.
    virtual void idle() {}
    // Asked before each sample and each look at the mailbox: true ends the drain there.
    virtual bool stopped() { return false; }
};

// Drains the scope's mailbox into `sink` until opt.duration has passed (0: until the target
// ends), the target ends, or the sink says stop; counts the samples, the lost and the refused
// into result. Only the mailbox, target, name, channels, sampling time, duration and keep of opt
// count here.
void drain_scope(Node& node, const CaptureOptions& opt, SampleSink& sink, CaptureResult& result);

// The CSV's header line ("time" and the channels' headings) and one sample's row, as rtmon scope
// writes them; `sep` is "," in a file, " " on the terminal.
void write_csv_header(FILE* to, const CaptureOptions& opt);
void write_sample(FILE* to, const float* values, int nchan, const char* sep);

// A drain to CSV or the terminal, and to a picture; ends also at SIGINT or SIGTERM. Returns false
// (with why) when a file cannot be written or the picture cannot be drawn.
bool capture(Node& node, const CaptureOptions& opt, CaptureResult& result, std::string& why);

}  // namespace rtmon
