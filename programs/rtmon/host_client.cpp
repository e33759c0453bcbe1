/*
 * Speaks the client half of a request protocol over a Node and turns what a user writes into a
 * parameter element's flat index. A conversation opens with request(), which sends one letter and
 * gets a word back, and goes on with exchange() calls in a fixed order; the first one that fails
 * ends it and leaves the reason in error_. connect() fills the TargetInfo that the rest builds on:
 * its element order gives the flat indexes for change(), change_batch() and resolve_selector(),
 * and channel_names() adds labels to its scopes.
 */
#include "programs/rtmon/host_client.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "zuka/edit_distance.h"

namespace rtmon {

namespace {

// Why a call to the target failed, in the user's terms.
const char* failure_text(long code) {
    switch (code) {
        case ZUKA_ETIMEDOUT:
            return "it did not answer in time";
        case ZUKA_EDEAD:
            return "it ended";
        case ZUKA_EBADH:
            return "it is gone";
        case ZUKA_ECANCELED:
            return "it gave up the request before its message came";
        case ZUKA_ENOSPC:
            return "the kernel's message memory is full; end programs or free mailboxes";
        case ZUKA_ENOTASK:
            return "rtmon is not a task of the kernel";
        case ZUKA_EIO:
            return "the domain cannot be reached";
        case ZUKA_ELIMIT:  // through a node's agent
            return zuka_error_text(code);
        default:
            return "the kernel refused the call";
    }
}

// N comes from the array's type, and strnlen stops there, so a field filled to its last byte
// without a terminator gives N characters and nothing beyond it is read.
template <size_t N>
std::string text_field(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

}  // namespace

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::Scope:
            return "scope";
        case Kind::Log:
            return "log";
        case Kind::Led:
            return "led";
        default:
            return "meter";
    }
}

// Returns false so that callers can write "return fail(r)". The node's own text wins over
// failure_text() when it has one. A timeout after the opening word of 'c' reads "the 'c' request
// failed half-way: it did not answer in time".
bool HostClient::fail(long code) {
    error_ = std::string("the '") + what_ + "' request failed" + (opened_ ? " half-way" : "") +
             ": " +
             (node_.node_failure(code).empty() ? failure_text(code) : node_.node_failure(code));
    return false;
}

// Clears opened_ before the call, so a failure here is not reported as half-way, while later
// exchange() failures are. A result of 0 counts as a failure too. what_ stays set to name the
// request in those later messages.
bool HostClient::request(char what, long* reply) {
    what_ = what;
    opened_ = false;
    long r = node_.rpc(target_, what, reply, timeout_);
    if (r <= 0) return fail(r);
    opened_ = true;
    return true;
}

// Each buffer is followed by its size here, while rpcx takes both buffers first and then both
// sizes.
bool HostClient::exchange(const void* out, int out_size, void* in, int in_size) {
    long r = node_.rpcx(target_, out, in, out_size, in_size, timeout_);
    return r > 0 ? true : fail(r);
}

// Appends without clearing, so callers empty the list first. Each one-byte message draws one
// record; if one fails, the records read before it stay in out.
bool HostClient::element_records(int count, std::vector<Element>& out) {
    RtParamRecord rec;
    const char next = 0;
    for (int k = 0; k < count; ++k) {
        if (!exchange(&next, 1, &rec, sizeof rec)) return false;
        out.push_back({text_field(rec.block), text_field(rec.element), rec.value[0]});
    }
    return true;
}

// Asks for entries 0, 1, ... until the first free one (entries are taken in index order), then
// closes the phase with -1.
bool HostClient::instrument_phase(Kind kind, float* tsamp, std::vector<Instrument>& out) {
    // The loop ends at the first free entry or with a full table, and the closing -1 is sent in
    // both cases.
    for (int32_t i = 0; i < RT_HOST_INSTRUMENTS; ++i) {
        Instrument inst{kind, i, "", 0, 0, 0, {}, {}};
        char name[RT_HOST_TEXT];
        // The order is size, a log's second size, name, sampling time. A meter has no size step. A
        // free entry goes through the same steps, because whether it is taken is judged only after
        // them.
        if (kind != Kind::Meter && !exchange(&i, 4, &inst.size, 4)) return false;
        if (kind == Kind::Log && !exchange(&i, 4, &inst.size2, 4)) return false;
        if (!exchange(&i, 4, name, sizeof name)) return false;
        if (!exchange(&i, 4, &inst.tsamp, 4)) return false;
        *tsamp = inst.tsamp;
        inst.name = text_field(name);
        // A meter's size stays 0 as no step asks for it, so its name tells whether the entry is
        // taken.
        const bool taken = kind == Kind::Meter ? !inst.name.empty() : inst.size != 0;
        if (!taken) break;
        out.push_back(inst);
    }
    const int32_t close = -1;
    int32_t echo = 0;
    return exchange(&close, 4, &echo, 4);
}

bool HostClient::connect(TargetInfo& info) {
    long word = 0;
    if (!request('c', &word)) return false;
    // Bit 16 of the word is the run flag and the low 16 bits are the element count: 0x10005 means
    // running, with 5 elements.
    info.running = ((word >> 16) & 1) != 0;
    const int count = static_cast<int>(word & 0xFFFF);
    RtParamRecord header;
    const char next = 0;
    // One record comes ahead of the element records, and only its model name is used. Leaving this
    // exchange out would shift each later answer by one.
    if (!exchange(&next, 1, &header, sizeof header)) return false;
    info.model = text_field(header.model);
    info.elements.clear();
    if (!element_records(count, info.elements)) return false;
    info.instruments.clear();
    float tsamp = 0;
    // The phases run in this order, each closed before the next begins, so the instruments end up
    // grouped by kind.
    for (Kind kind : {Kind::Scope, Kind::Log, Kind::Led, Kind::Meter}) {
        if (!instrument_phase(kind, &tsamp, info.instruments)) return false;
    }
    return true;
}

bool HostClient::model_time(bool* running, float* t) {
    long word = 0;
    const int32_t nothing = 0;
    // The opening word carries the run flag and the exchange after it the time; *running is
    // written only when both succeeded.
    if (!request('m', &word) || !exchange(&nothing, 4, t, 4)) return false;
    *running = static_cast<int32_t>(word) != 0;
    return true;
}

bool HostClient::channel_names(TargetInfo& info) {
    long count = 0;
    if (!request('n', &count)) return false;
    // A target that does not know "n" answers -1, as to any request it does not know.
    if (static_cast<int32_t>(count) < 0) return true;
    // The cap bounds the number of exchanges whatever count the target gives.
    const int32_t n = std::min(static_cast<int32_t>(count), int32_t{RT_HOST_CHANNEL_RECORDS});
    for (int32_t i = 0; i < n; ++i) {
        RtChannelRecord rec;
        if (!exchange(&i, 4, &rec, sizeof rec)) return false;
        const std::string scope = text_field(rec.scope);
        for (Instrument& s : info.instruments) {
            // Channels count from 0 in the record. One outside the scope's size is skipped, which
            // keeps the indexing below in range.
            if (s.kind != Kind::Scope || s.name != scope || rec.channel < 0 ||
                rec.channel >= s.size)
                continue;
            // The first match sizes both lists to the channel count; later calls with the same
            // size keep the names already stored. Channels without a record keep an empty label.
            s.labels.resize(static_cast<size_t>(s.size));
            s.units.resize(static_cast<size_t>(s.size));
            s.labels[rec.channel] = text_field(rec.name);
            s.units[rec.channel] = text_field(rec.unit);
        }
    }
    return true;
}

std::string channel_heading(const Instrument& scope, int channel) {
    // A negative channel becomes a huge size_t and takes the fallback. Channel 0 of an unlabelled
    // scope S gives "S.1"; a label "angle" with unit "rad" gives "angle (rad)".
    const size_t k = static_cast<size_t>(channel);
    if (k >= scope.labels.size() || scope.labels[k].empty())
        return scope.name + "." + std::to_string(channel + 1);
    return scope.labels[k] + (scope.units[k].empty() ? "" : " (" + scope.units[k] + ")");
}

bool HostClient::values(int count, std::vector<Element>& out) {
    long running = 0;
    if (!request('g', &running)) return false;
    // Cleared only once the request is answered, so a refused opening leaves the caller's old
    // values in place.
    out.clear();
    return element_records(count, out);
}

bool HostClient::change(int32_t index, double value) {
    long running = 0;
    int32_t ack = 0;
    const int32_t go = 0;
    // The steps are index, 8-byte value, then a closing 0; && stops at the first failure. True
    // means that each step was answered, so set() reads the values back to learn what the target
    // kept.
    return request('p', &running) && exchange(&index, 4, &ack, 4) && exchange(&value, 8, &ack, 4) &&
           exchange(&go, 4, &ack, 4);
}

bool HostClient::change_batch(const std::vector<RtChangeRecord>& changes) {
    long running = 0;
    int32_t ack = 0;
    const int32_t n = static_cast<int32_t>(changes.size());
    // The count goes first and then all the records in a single message. The second answer
    // overwrites the first in ack, so the test below sees the verdict on the records.
    if (!request('d', &running) || !exchange(&n, 4, &ack, 4) ||
        !exchange(changes.data(), n * static_cast<int>(sizeof(RtChangeRecord)), &ack, 4)) {
        return false;
    }
    if (ack == RT_HOST_BATCH_APPLIED) return true;
    error_ = "the target refused the batch of " + std::to_string(n) + " changes";
    return false;
}

namespace {

// The parameter's name without its block type: "G.FDBK" of "GAINBLK#G.FDBK".
std::string short_name(const std::string& block) {
    const size_t hash = block.find('#');
    return hash == std::string::npos ? block : block.substr(hash + 1);
}

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

using zuka::edit_distance;

// The parameters, in their order: full name, first element, element count.
struct Parameter {
    std::string block;
    // Flat index of element 0. A parameter's elements lie side by side, so element j is at first +
    // j.
    int first;
    int count;
};

std::vector<Parameter> parameters_of(const std::vector<Element>& elements) {
    std::vector<Parameter> out;
    // Elements A[0], A[1], B[0] give {A, 0, 2} and {B, 2, 1}. The test for element 0 also parts
    // two neighbours that share a full name.
    for (size_t k = 0; k < elements.size(); ++k) {
        // A parameter begins at its element 0, or where the name changes.
        if (out.empty() || out.back().block != elements[k].block ||
            elements[k].element == "Value[0]")
            out.push_back({elements[k].block, static_cast<int>(k), 0});
        ++out.back().count;
    }
    return out;
}

// The parameters a name means: its full name, or else its short name.
std::vector<const Parameter*> named(const std::vector<Parameter>& params, const std::string& name) {
    // The pointers lead into params, which must outlive the result and stay unchanged. More than
    // one entry means the name is ambiguous.
    std::vector<const Parameter*> full, short_ones;
    for (const Parameter& p : params) {
        if (p.block == name) full.push_back(&p);
        if (short_name(p.block) == name) short_ones.push_back(&p);
    }
    return full.empty() ? short_ones : full;
}

}  // namespace

// Skips the six characters of "Value[" and drops the closing bracket: "Value[12]" has 9
// characters, so substr(6, 2) gives "12". A text shorter than six characters would make substr
// throw.
std::string full_selector(const Element& e) {
    // "Value[j]" becomes "[j]" after the block.
    return e.block + "[" + e.element.substr(6, e.element.size() - 7) + "]";
}

int resolve_selector(const std::string& sel, const std::vector<Element>& elements,
                     std::string* why) {
    const int count = static_cast<int>(elements.size());
    auto refuse = [&](const std::string& text) {
        if (why != nullptr) *why = text;
        return -1;
    };
    if (!sel.empty() && sel.find_first_not_of("0123456789") == std::string::npos) {
        // More than six digits are taken as out of range without converting them, which keeps atoi
        // within int.
        const int index = sel.size() > 6 ? count : atoi(sel.c_str());
        if (index < count) return index;
        return refuse("no parameter element " + sel + ": the target has " + std::to_string(count) +
                      " (0 to " + std::to_string(count - 1) + ")");
    }
    const std::vector<Parameter> params = parameters_of(elements);
    // NAME[j]: element j of the parameter NAME. A name may itself end in brackets
    // ("RPARAM[4]"), so the whole text is also tried as a name.
    const size_t open = sel.rfind('[');
    if (open != std::string::npos && open > 0 && sel.back() == ']') {
        const std::string number = sel.substr(open + 1, sel.size() - open - 2);
        const auto found = named(params, sel.substr(0, open));
        // If the bracket text is no short number or the name is unknown, nothing is refused yet:
        // the whole text gets its turn as a name below.
        if (!number.empty() && number.size() <= 6 &&
            number.find_first_not_of("0123456789") == std::string::npos && !found.empty()) {
            if (found.size() > 1)
                return refuse("parameter element " + sel + " is ambiguous: write " +
                              found[0]->block + sel.substr(open) + " or " + found[1]->block +
                              sel.substr(open));
            const int j = atoi(number.c_str());
            if (j < found[0]->count) return found[0]->first + j;
            return refuse("no parameter element " + sel + ": " + found[0]->block + " has " +
                          std::to_string(found[0]->count) + " element" +
                          (found[0]->count == 1 ? "" : "s"));
        }
    }
    const auto found = named(params, sel);
    if (found.size() > 1)
        return refuse("parameter " + sel + " is ambiguous: write " + found[0]->block + " or " +
                      found[1]->block);
    if (found.size() == 1) {
        if (found[0]->count == 1) return found[0]->first;
        return refuse("parameter " + sel + " has " + std::to_string(found[0]->count) +
                      " elements: say which, as " + sel + "[0] to " + sel + "[" +
                      std::to_string(found[0]->count - 1) + "]");
    }
    // None: the names closest to what was written, whatever their case.
    const std::string base = lower(
        open != std::string::npos && open > 0 && sel.back() == ']' ? sel.substr(0, open) : sel);
    std::string near;
    for (const Parameter& p : params) {
        const std::string s = lower(short_name(p.block));
        // Both sides are in lower case, so a name wrong only in case is found here. The substring
        // test needs three characters, or a single letter would list nearly every parameter.
        if (s == base || edit_distance(s, base) <= 2 || edit_distance(lower(p.block), base) <= 2 ||
            (base.size() >= 3 && s.find(base) != std::string::npos))
            near += (near.empty() ? "" : ", ") + p.block;
    }
    return refuse("no parameter element " + sel +
                  (near.empty() ? " (see 'rtmon info')" : "; did you mean " + near + "?"));
}

}  // namespace rtmon
