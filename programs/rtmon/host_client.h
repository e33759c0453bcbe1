// The client's side of the host protocol: sends requests to a target's host interface task on its
// node and keeps the exchanges in step.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "programs/rtmon/node.h"
#include "runtime/host_protocol.h"
#include "zuka/zuka.h"

namespace rtmon {

// One parameter element as the target describes it; its flat index is its place in the list.
struct Element {
    std::string block;    // "BLOCKTYPE#PARAMETER"
    std::string element;  // "Value[j]"
    double value;
};

// The flat index of the element a selector names, or -1 with *why saying what went wrong (and
// the closest names when none matched). A selector is a flat index; BLOCKTYPE#PARAMETER[j] or
// PARAMETER[j] for element j; or BLOCKTYPE#PARAMETER or PARAMETER alone for a parameter of one
// element.
int resolve_selector(const std::string& selector, const std::vector<Element>& elements,
                     std::string* why);

// An element's full selector, BLOCKTYPE#PARAMETER[j]: what rtmon params save writes for it.
std::string full_selector(const Element& e);

enum class Kind { Scope, Log, Led, Meter };
const char* kind_name(Kind kind);

struct Instrument {
    Kind kind;
    int index;  // entry of its kind's registry table
    std::string name;
    int32_t size;   // channels; for a log its first size
    int32_t size2;  // a log's second size
    float tsamp;
    // A scope's channel names and units, one per channel, when the target names them.
    std::vector<std::string> labels;
    std::vector<std::string> units;
};

// A scope channel's heading: its name, with its unit in parentheses; "SCOPE.k" (k from 1) when
// the target names no channels.
std::string channel_heading(const Instrument& scope, int channel);

struct TargetInfo {
    std::string model;
    bool running = false;
    std::vector<Element> elements;
    std::vector<Instrument> instruments;
};

class HostClient {
  public:
    // A stalled target is given up after timeout.
    HostClient(Node& node, ZukaTask target, RTIME timeout)
        : node_(node), target_(target), timeout_(timeout) {}
    HostClient(const HostClient&) = delete;
    HostClient& operator=(const HostClient&) = delete;

    // Each returns false when the target did not answer; error() then says why.
    bool request(char what, long* reply);
    bool exchange(const void* out, int out_size, void* in, int in_size);

    // "m": whether the model runs, and its time.
    bool model_time(bool* running, float* t);
    // "c": the parameter elements with their values and the instruments.
    bool connect(TargetInfo& info);
    // "n": the names and units of the scopes' channels, into the scopes of info (from connect).
    // A target that does not know "n" names none: true, and the scopes keep no labels.
    bool channel_names(TargetInfo& info);
    // "g": the values again, of a target whose element count is known from connect.
    bool values(int count, std::vector<Element>& out);
    // "p": one element.
    bool change(int32_t index, double value);
    // "d": several elements at once; false also when the target refused the batch.
    bool change_batch(const std::vector<RtChangeRecord>& changes);

    const std::string& error() const { return error_; }

  private:
    bool fail(long code);
    bool element_records(int count, std::vector<Element>& out);
    bool instrument_phase(Kind kind, float* tsamp, std::vector<Instrument>& out);

    Node& node_;
    ZukaTask target_;
    RTIME timeout_;
    char what_ = '?';
    bool opened_ = false;  // the request word was answered
    std::string error_;
};

}  // namespace rtmon
