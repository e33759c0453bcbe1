/*
 * Serves a live console over HTTP for one running target: a page streams its samples, and JSON
 * requests read or change its parameters. serve() opens the Console, registers the routes on a
 * WebServer and blocks in run() until a signal stops it. Requests for the target go through
 * Console::call with a time limit, while streams read only the rings and counters that the Console
 * keeps. Requests and streams share the list of marks, under a mutex, and the atomic count of open
 * pages. The Console and the Server must outlive the WebServer, whose handlers refer to them.
 */
#include "programs/rtmon/serve.h"

#include <httplib.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "kernel/inspect.h"
#include "programs/rtmon/console.h"
#include "programs/rtmon/params_file.h"
#include "programs/rtmon/web_assets.h"
#include "programs/rtmon/web_server.h"

namespace rtmon {

namespace {

using nlohmann::json;

// A browser gets at most this many frames a second; what came between goes in the next one.
constexpr auto kFrameEvery = std::chrono::milliseconds(50);
// With a frame every 50 ms, about every fifth frame carries a status event besides its samples.
constexpr auto kStatusEvery = std::chrono::milliseconds(250);
// Pages streaming at once. A stream holds no thread: its connection and a frame every tick.
constexpr int kMaxStreams = 64;
// Values (times and channels) of one scope in one frame, about 80 KiB of text: a page that
// opens on a minute of history, or takes again what it fell behind by, gets them over several
// frames, so that no frame holds up the server for long.
constexpr size_t kFrameValues = 8192;
// A request the target does not serve within this long gets 504; the session goes on.
constexpr int kCallTimeoutMs = 6000;
// The newest changes the plots mark with the model time at which they took effect.
constexpr size_t kMarks = 64;

// Gives 32 lower-case hex digits made from 16 random bytes of the kernel.
std::string random_token() {
    unsigned char bytes[16];
    size_t got = 0;
    // getrandom may return fewer bytes than asked, or -1 when a signal interrupts it, so the loop
    // goes on from what it has until all 16 bytes are filled.
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string t;
    for (unsigned char b : bytes) {
        // The high half of the byte comes first: 0xA7 becomes "a7".
        t += hex[b >> 4];
        t += hex[b & 15];
    }
    return t;
}

// Compares without stopping at the first difference, so the time taken does not tell how much
// of a guess was right.
bool same_token(const std::string& a, const std::string& b) {
    // A difference in length alone makes the result false, whatever the loop finds, since the loop
    // compares only as far as the shorter string goes.
    unsigned diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        diff |= static_cast<unsigned>(a[i] ^ b[i]);
    return diff == 0;
}

// ADDR:PORT, [ADDR]:PORT; false when it is not that.
bool split_listen(const std::string& listen, std::string& addr, int& port) {
    // The last colon separates the port, so an IPv6 address keeps its own: "[::1]:8765" gives
    // "::1" and 8765. An empty address, as in ":8765", is refused.
    const size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    addr = listen.substr(0, colon);
    if (addr.size() > 2 && addr.front() == '[' && addr.back() == ']')
        addr = addr.substr(1, addr.size() - 2);
    const std::string p = listen.substr(colon + 1);
    // At most five digits get through, so the number is 99999 at the most and atoi cannot
    // overflow. The range check below then refuses 65536 and above, and by that time addr and port
    // have already been written.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = atoi(p.c_str());
    return port <= 65535;
}

// Answers with a JSON object whose "error" holds the message. The fields of extra go along beside
// it, as the position of a bad change in a batch does; an "error" already in extra would be
// overwritten.
void reply_error(httplib::Response& res, int status, const std::string& message,
                 json extra = json::object()) {
    extra["error"] = message;
    res.status = status;
    res.set_content(extra.dump(), "application/json");
}

// Live values go out with no-store, so that a browser asks again instead of showing an old answer.
// The status is left as it was.
void reply(httplib::Response& res, const json& body) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(), "application/json");
}

// Appends one sample value as JSON text, straight into the frame, without building a json object
// for each of the thousands of values.
void append_float(std::string& out, float v) {
    char buf[32];
    // JSON has no way to write NaN or infinity. A null keeps the value's place in the row, so the
    // columns after it do not shift.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // to_chars writes the shortest text that reads back as the same float, 0.1 and not
    // 0.100000001, with a decimal point in any locale. It adds no terminating null, so the text
    // ends at r.ptr.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

std::string object_name(uint32_t num) {
    char text[16];
    num2nam(num, text);
    return text;
}

// The parts of a change request: an element by flat index or BLOCK[ELEMENT], and its new value.
struct Change {
    int index;
    double value;
};

// Reads one change from a JSON object; false with the status and the message to answer.
bool read_change(const json& j, const std::vector<Element>& elements, Change& out, int& status,
                 std::string& why) {
    // Most refusals below are 400, and the two for an unknown element set 404. The status means
    // something only when the function returns false.
    status = 400;
    if (!j.is_object()) {
        why = "a change is an object {\"index\": N, \"value\": X}";
        return false;
    }
    const int count = static_cast<int>(elements.size());
    // Keys are tested with contains first because operator[] on a const json object must not be
    // given a missing key. When both "index" and "selector" are present, "index" decides.
    if (j.contains("index")) {
        const json& i = j["index"];
        // 3 is accepted, but 3.0 is a floating-point number to the parser and is refused.
        if (!i.is_number_integer()) {
            why = "\"index\" must be an integer";
            return false;
        }
        // The index is checked as 64 bits before it is narrowed to int, so that a large one such
        // as 4294967296 is refused and does not turn into element 0.
        const auto k = i.get<int64_t>();
        if (k < 0 || k >= count) {
            status = 404;
            why = "no parameter element " + std::to_string(k) + ": the target has " +
                  std::to_string(count) + " (0 to " + std::to_string(count - 1) + ")";
            return false;
        }
        out.index = static_cast<int>(k);
    } else if (j.contains("selector") && j["selector"].is_string()) {
        const std::string sel = j["selector"].get<std::string>();
        // A negative result means that no element was settled on, and resolve_selector has put the
        // reason in why.
        out.index = rtmon::resolve_selector(sel, elements, &why);
        if (out.index < 0) {
            status = 404;
            return false;
        }
    } else {
        why = "a change names its element by \"index\" or \"selector\"";
        return false;
    }
    if (!j.contains("value") || !j["value"].is_number()) {
        why = "the value must be a number";
        return false;
    }
    out.value = j["value"].get<double>();
    if (!std::isfinite(out.value)) {
        why = "the value must be a finite number";
        return false;
    }
    return true;
}

// The position in the vector is the "index" that a change request sends back, so the list must
// keep the target's element order.
json elements_json(const std::vector<Element>& elements) {
    json list = json::array();
    for (size_t k = 0; k < elements.size(); ++k)
        list.push_back({{"index", k},
                        {"block", elements[k].block},
                        {"element", elements[k].element},
                        {"value", elements[k].value}});
    return list;
}

// Answers the requests and makes the streams. It holds a reference to the Console and does not own
// it. Apart from the page count and the marks its own fields are const, and the marks are the one
// thing that needs its mutex.
class Server {
  public:
    Server(Console& console, bool need_token, std::string token, std::string node)
        : console_(console),
          need_token_(need_token),
          token_(std::move(token)),
          node_(std::move(node)) {}

    void routes(WebServer& web);
    // Pages open now: the constructor of Page adds one and its destructor takes it off, so an
    // ended stream frees its place however it ended.
    std::atomic<int> streams{0};

  private:
    class Page;
    json target_json() const;
    json status_json(const std::vector<uint64_t>& dropped) const;
    json kernel_json() const;
    bool metrics_text(std::string& out) const;
    bool allowed(const httplib::Request& req, httplib::Response& res) const;
    void change(const httplib::Request& req, httplib::Response& res, bool batch);
    void load_file(const httplib::Request& req, httplib::Response& res);
    void save_file(httplib::Response& res);
    void apply(httplib::Response& res, const std::vector<RtChangeRecord>& changes, bool batch,
               const std::string& what);
    bool read_values(std::vector<Element>& now, std::string& why);
    void order(httplib::Response& res, char what);
    std::unique_ptr<EventStream> open_page(std::string& refusal);

    Console& console_;
    const bool need_token_;
    const std::string token_;
    const std::string node_;  // the node label of the metrics
    // Mutable because status_json is const and still has to lock it.
    mutable std::mutex marks_mutex_;
    std::deque<json> marks_;  // {"t": model time, "what": the change}, oldest first
};

// What a page needs once: the current status plus what describes the target and its scopes.
json Server::target_json() const {
    json scopes = json::array();
    for (size_t s = 0; s < console_.scopes().size(); ++s) {
        const ScopeView& v = console_.scopes()[s];
        scopes.push_back({{"index", v.index},
                          {"name", v.name},
                          {"channels", v.channels},
                          {"tsamp", v.tsamp},
                          {"mailbox", v.mailbox},
                          {"labels", v.headings}});
    }
    // The status already uses the key "scopes" for the counts, so the descriptions go under
    // "scope_list". No stream is involved here, so the empty list leaves "dropped" out.
    json j = status_json({});
    j["model"] = console_.target().model;
    j["task"] = console_.name();
    j["scope_list"] = scopes;
    j["token_required"] = need_token_;
    return j;
}

// The part that changes while the target runs, sent on its own in the status events. The entry of
// a scope has the same position as in "scope_list", which is how a reader matches the two.
json Server::status_json(const std::vector<uint64_t>& dropped) const {
    const RunState st = console_.state();
    json scopes = json::array();
    for (size_t s = 0; s < console_.scopes().size(); ++s) {
        const ScopeCounts c = console_.counts(static_cast<int>(s));
        json one = {{"samples", c.samples}, {"lost", c.lost}, {"gaps", c.gaps}};
        // Counts what this one page skipped, unlike "lost" and "gaps", which come from the Console
        // and are the same for every page.
        if (s < dropped.size()) one["dropped"] = dropped[s];
        scopes.push_back(one);
    }
    json marks = json::array();
    {
        // Held only while the marks are copied, since a change may add one at the same time from
        // another request.
        std::lock_guard<std::mutex> lock(marks_mutex_);
        for (const json& m : marks_)
            marks.push_back(m);
    }
    return {{"running", st.running}, {"time", st.time},
            {"ended", st.ended},     {"error", st.error},
            {"scopes", scopes},      {"pages", streams.load()},
            {"marks", marks},        {"node_error", st.node_error}};
}

json Server::kernel_json() const {
    std::vector<zuka::kernel::ObjectInfo> objects;
    json list = json::array();
    if (!console_.node().list(objects)) {
        const std::string node_error = console_.state().node_error;
        // A failed listing comes back as an object with "error" instead of "objects", with no
        // error status set; the metrics answer 503 in the same case.
        return {{"error", node_error.empty() ? "the domain cannot be listed" : node_error}};
    }
    // The target's process has to be known before the list is built, because its mailboxes may
    // stand ahead of its task. A first pass therefore finds the task by its handle and takes the
    // owner from it.
    int32_t target_pid = 0;
    for (const auto& o : objects)
        if (o.kind == "task" && o.handle == console_.target_task()) target_pid = o.owner_pid;
    for (const auto& o : objects) {
        json j = {{"name", object_name(o.name)},
                  {"kind", o.kind},
                  {"owner", o.owner_pid},
                  {"alive", o.owner_alive},
                  {"target", o.owner_pid == target_pid},
                  {"console", o.kind == "task" && console_.own_task() != 0 &&
                                  o.handle == console_.own_task()}};
        if (o.kind == "task") {
            j["priority"] = o.priority;
            j["state"] = o.state;
            // The overruns are left out while the task's timing is marked busy, so a reader must
            // take a missing field as unknown and not as zero.
            if (o.periodic && !o.timing_busy) j["overruns"] = o.timing.overruns;
        } else if (o.kind == "mbx") {
            j["capacity"] = o.capacity;
            j["held"] = o.held;
            j["users"] = o.users;
            j["sent"] = o.sent;
            j["refused"] = o.refused;
        } else {
            j["count"] = o.count;
        }
        list.push_back(j);
    }
    return {{"objects", list}, {"target_pid", target_pid}};
}

// A label value of the Prometheus text format: backslash, double quote and line feed escaped.
std::string label_value(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// The metrics of one family: its help and type lines once, then its samples.
class Family {
  public:
    Family(const char* name, const char* type, const char* help)
        : name_(name), type_(type), help_(help) {}
    void add(const std::string& labels, double value, const char* suffix = "") {
        // The suffix joins the name before the labels, so "_sum" and "_count" lines stay in the
        // family that the help and type lines announce without a suffix.
        samples_ += name_ + suffix + "{" + labels + "} " + number_text(value) + "\n";
    }
    void write(std::string& out) const {
        // A family without samples writes nothing at all, not even its help and type lines, as
        // when the node has no mailboxes.
        if (samples_.empty()) return;
        out += "# HELP " + name_ + " " + help_ + "\n# TYPE " + name_ + " " + type_ + "\n";
        out += samples_;
    }

  private:
    std::string name_, type_, help_, samples_;
};

// The Prometheus text format of the target's node: every periodic task's lateness, execution
// time, overruns and steps, every mailbox's counts, and the console's scopes, labelled by the
// program that owns them, the task or mailbox, and the node.
bool Server::metrics_text(std::string& out) const {
    std::vector<zuka::kernel::ObjectInfo> objects;
    std::map<int32_t, std::string> programs;
    // Besides the objects, census fills in the program names by process id, which become the
    // "program" label.
    if (!console_.node().census(objects, programs)) return false;
    const std::string node = "node=\"" + label_value(node_) + "\"";
    auto program_of = [&](int32_t pid) {
        const auto it = programs.find(pid);
        // A process missing from the map gets an empty label, so its samples are still reported.
        return "program=\"" + label_value(it != programs.end() ? it->second : "") + "\"";
    };
    // The text format wants all lines of one family together, while the loop below goes object by
    // object. Each Family therefore collects its own samples, and they are written one after the
    // other at the end.
    Family lateness("rotordrift_task_lateness_seconds", "summary",
                    "Lateness of a periodic task's releases (quantiles: the upper end of the "
                    "histogram bin that holds them).");
    Family late_max("rotordrift_task_lateness_max_seconds", "gauge",
                    "Largest lateness of a periodic task's releases.");
    Family exec("rotordrift_task_execution_seconds", "summary",
                "Execution time of a periodic task's steps, release to its next wait.");
    Family exec_max("rotordrift_task_execution_max_seconds", "gauge",
                    "Longest execution time of a periodic task's steps.");
    Family overruns("rotordrift_task_overruns_total", "counter",
                    "Periodic waits that found their release already past.");
    Family steps("rotordrift_task_steps_total", "counter", "Releases of a periodic task.");
    Family period("rotordrift_task_period_seconds", "gauge", "Period of a periodic task.");
    Family sends("rotordrift_mailbox_sends_total", "counter", "Messages a mailbox stored.");
    Family refusals("rotordrift_mailbox_refusals_total", "counter",
                    "Sends a mailbox refused for lack of room.");
    Family held("rotordrift_mailbox_held_bytes", "gauge", "Bytes a mailbox holds.");
    Family capacity("rotordrift_mailbox_capacity_bytes", "gauge", "Size of a mailbox.");
    for (const auto& o : objects) {
        // An object without a name goes by its handle, as in "#42", so that several of them do not
        // share one label.
        const std::string name = o.name != 0 ? object_name(o.name) : "#" + std::to_string(o.handle);
        // A task whose timing is busy is left out of this scrape entirely, so its series have a
        // hole there and not a wrong value.
        if (o.kind == "task" && o.periodic && !o.timing_busy) {
            const zuka::kernel::TimingSnapshot& t = o.timing;
            const std::string labels =
                program_of(o.owner_pid) + ",task=\"" + label_value(name) + "\"," + node;
            // Each quantile is a sample of its own, with ,quantile="0.99" put after the other
            // labels. The times are in nanoseconds and the metrics in seconds: 2500000 becomes
            // 0.0025.
            for (double q : {0.5, 0.99, 0.999}) {
                char ql[32];
                snprintf(ql, sizeof ql, ",quantile=\"%g\"", q);
                lateness.add(labels + ql, static_cast<double>(t.late_percentile(q)) / 1e9);
            }
            lateness.add(labels, static_cast<double>(t.late_sum) / 1e9, "_sum");
            lateness.add(labels, static_cast<double>(t.steps), "_count");
            late_max.add(labels, static_cast<double>(t.late_max) / 1e9);
            // Execution time has no quantiles here. Its sum and count still give the mean over any
            // interval, as the growth of one divided by the growth of the other.
            exec.add(labels, static_cast<double>(t.exec_sum) / 1e9, "_sum");
            exec.add(labels, static_cast<double>(t.exec_count), "_count");
            exec_max.add(labels, static_cast<double>(t.exec_max) / 1e9);
            overruns.add(labels, static_cast<double>(t.overruns));
            steps.add(labels, static_cast<double>(t.steps));
            period.add(labels, static_cast<double>(t.period) / 1e9);
        } else if (o.kind == "mbx") {
            const std::string labels =
                program_of(o.owner_pid) + ",mailbox=\"" + label_value(name) + "\"," + node;
            sends.add(labels, static_cast<double>(o.sent));
            refusals.add(labels, static_cast<double>(o.refused));
            held.add(labels, o.held);
            capacity.add(labels, o.capacity);
        }
    }
    Family samples("rotordrift_scope_samples_total", "counter",
                   "Samples the console took from a scope's mailbox.");
    Family lost("rotordrift_scope_lost_total", "counter",
                "Samples the kernel refused for lack of room while the console drained the "
                "scope's mailbox.");
    Family gaps("rotordrift_scope_missing_periods_total", "counter",
                "Sampling periods of a scope's time column that brought no sample.");
    // The scopes are labelled with the program that owns the target's task, found by handle as in
    // kernel_json.
    int32_t target_pid = 0;
    for (const auto& o : objects)
        if (o.kind == "task" && o.handle == console_.target_task()) target_pid = o.owner_pid;
    for (size_t s = 0; s < console_.scopes().size(); ++s) {
        const ScopeView& v = console_.scopes()[s];
        const ScopeCounts c = console_.counts(static_cast<int>(s));
        const std::string labels =
            program_of(target_pid) + ",task=\"" + label_value(console_.name()) + "\",scope=\"" +
            label_value(v.name) + "\",mailbox=\"" + label_value(v.mailbox) + "\"," + node;
        samples.add(labels, static_cast<double>(c.samples));
        // A negative count stands for no value, so the scope gets no sample here; a counter must
        // not go below zero.
        if (c.lost >= 0) lost.add(labels, static_cast<double>(c.lost));
        gaps.add(labels, static_cast<double>(c.gaps));
    }
    for (const Family* f : {&lateness, &late_max, &exec, &exec_max, &overruns, &steps, &period,
                            &sends, &refusals, &held, &capacity, &samples, &lost, &gaps})
        f->write(out);
    return true;
}

// Every request that changes something comes as a JSON POST (a page of another site cannot send
// one without the browser asking first, which this server never allows) and, on a listen
// address other than loopback, with the token.
bool Server::allowed(const httplib::Request& req, httplib::Response& res) const {
    const std::string type = req.get_header_value("Content-Type");
    // Only the start of the header is compared, so "application/json; charset=utf-8" passes too.
    if (type.rfind("application/json", 0) != 0) {
        reply_error(res, 415, "send the request as application/json");
        return false;
    }
    if (need_token_ && !same_token(req.get_header_value("X-Rtmon-Token"), token_)) {
        reply_error(res, 403,
                    "this console listens beyond loopback: changes need the token that rtmon "
                    "serve printed at start (header X-Rtmon-Token)");
        return false;
    }
    return true;
}

void Server::change(const httplib::Request& req, httplib::Response& res, bool batch) {
    if (!allowed(req, res)) return;
    // With these arguments parse does not throw on bad text but returns a discarded value, which
    // the next line turns into a 400.
    const json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return reply_error(res, 400, "the body is not JSON");
    const std::vector<Element>& elements = console_.target().elements;
    std::vector<RtChangeRecord> changes;
    int status = 400;
    std::string why;
    if (!batch) {
        Change c{};
        if (!read_change(body, elements, c, status, why)) return reply_error(res, status, why);
        changes.push_back({c.index, 0, c.value});
    } else {
        if (!body.is_object() || !body.contains("changes") || !body["changes"].is_array() ||
            body["changes"].empty())
            return reply_error(res, 400,
                               "a batch is {\"changes\": [{\"index\": N, \"value\": X}, ...]}");
        const json& list = body["changes"];
        // Every entry is checked before anything is sent, so one bad entry refuses the whole
        // batch. The answer gives its position in the list, and its index if it had one, so that
        // the page can point at it.
        for (size_t k = 0; k < list.size(); ++k) {
            Change c{};
            if (!read_change(list[k], elements, c, status, why)) {
                json extra = {{"position", k}};
                if (list[k].is_object() && list[k].contains("index"))
                    extra["index"] = list[k]["index"];
                return reply_error(res, status, why + "; nothing was changed", extra);
            }
            changes.push_back({c.index, 0, c.value});
        }
    }
    // The text that the plots show beside the mark. Reading changes[0] is fine in both cases: a
    // single change has just been added, and an empty batch was refused above.
    const std::string what = batch ? std::to_string(changes.size()) + " values together"
                                   : elements[changes[0].index].block + " " +
                                         elements[changes[0].index].element + " = " +
                                         number_text(changes[0].value);
    apply(res, changes, batch, what);
}

// Applies the changes, one ("p") or as one batch ("d") that the target applies between two
// steps, then asks the model time: the change took effect at the latest at that time, which
// the plots mark.
void Server::apply(httplib::Response& res, const std::vector<RtChangeRecord>& changes, bool batch,
                   const std::string& what) {
    // What the call brings back in one piece: the element values after the change and the model
    // time.
    struct Result {
        std::vector<Element> values;
        float at = 0;
    };
    Result now;
    std::string why;
    const int count = static_cast<int>(console_.target().elements.size());
    // The lambda takes copies of the changes, the count and the flag, and hands its results back
    // through its own parameters, so it refers to no local variable of this function.
    const bool ok = console_.call(
        [changes, count, batch](HostClient& host, Result& r, std::string& w) {
            bool running = false;
            const bool done = batch ? host.change_batch(changes)
                                    : host.change(changes[0].index, changes[0].value);
            // The order matters: the time is asked only after the change was accepted, or it would
            // not be an upper bound for when the change took effect. The values come last, so that
            // they show the target as it is after the change.
            if (!done || !host.model_time(&running, &r.at) || !host.values(count, r.values)) {
                w = host.error();
                return false;
            }
            return true;
        },
        kCallTimeoutMs, now, why);
    if (!ok) {
        // The kind of failure is known only from the words of the message, so a change of wording
        // in the client or the Console changes the status sent here. "refused" is looked for first
        // and wins if both phrases occur.
        const int code = why.find("refused") != std::string::npos   ? 409
                         : why.find("in time") != std::string::npos ? 504
                                                                    : 502;
        return reply_error(res, code, why);
    }
    const json mark = {{"t", now.at}, {"what", what}};
    {
        std::lock_guard<std::mutex> lock(marks_mutex_);
        marks_.push_back(mark);
        // The 65th mark pushes out the oldest, which keeps every status event bounded in size.
        if (marks_.size() > kMarks) marks_.pop_front();
    }
    // "sent" is what was asked for and "value" what the target reports afterwards, so a page can
    // show where the two differ.
    json applied = json::array();
    for (const RtChangeRecord& c : changes)
        applied.push_back(
            {{"index", c.index}, {"sent", c.value}, {"value", now.values[c.index].value}});
    reply(res, {{"applied", applied}, {"elements", elements_json(now.values)}, {"at", now.at}});
}

// Asks the target itself for its values, not the copy that the Console got when it connected. On
// failure why holds the client's reason or the one that the call gives.
bool Server::read_values(std::vector<Element>& now, std::string& why) {
    const int count = static_cast<int>(console_.target().elements.size());
    return console_.call(
        [count](HostClient& host, std::vector<Element>& values, std::string& w) {
            if (host.values(count, values)) return true;
            w = host.error();
            return false;
        },
        kCallTimeoutMs, now, why);
}

// The parameter file of rtmon params save, as a download named after the model.
void Server::save_file(httplib::Response& res) {
    std::vector<Element> now;
    std::string why;
    if (!read_values(now, why)) return reply_error(res, 502, why);
    const std::string& model = console_.target().model;
    std::string file;
    // Only letters, digits, '_' and '-' stay, since the name goes between quotes in a header: "arm
    // v2.1" is saved as arm_v2_1.params. The cast is needed because isalnum must not be given a
    // negative char.
    for (char c : model)
        file += isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? c : '_';
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Disposition", "attachment; filename=\"" + file + ".params\"");
    res.set_content(params_file_text(console_.name(), model, now), "text/plain; charset=utf-8");
}

// {"file": TEXT, "name": FILE NAME}: a saved parameter file, applied as one batch or refused
// whole, as rtmon params load does.
void Server::load_file(const httplib::Request& req, httplib::Response& res) {
    if (!allowed(req, res)) return;
    const json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return reply_error(res, 400, "the body is not JSON");
    if (!body.is_object() || !body.contains("file") || !body["file"].is_string())
        return reply_error(res, 400, "a parameter file comes as {\"file\": TEXT, \"name\": NAME}");
    // The name serves only for messages and the mark; nothing is opened under it. The contents
    // come from "file".
    std::string name = "the file";
    if (body.contains("name") && body["name"].is_string() &&
        !body["name"].get<std::string>().empty())
        name = body["name"].get<std::string>();
    std::istringstream in(body["file"].get<std::string>());
    std::vector<RtChangeRecord> changes;
    std::string why;
    // The parser gets the model and the elements of the running target to hold the text against,
    // and nothing is sent unless it accepts the whole file.
    if (!parse_params_file(in, name, console_.target().model, console_.target().elements, changes,
                           why))
        return reply_error(res, 400, why + "; nothing was changed");
    // Goes as a batch even when the file holds a single value, so the target takes all of it
    // between the same two steps.
    apply(res, changes, true, "loaded " + name);
}

// Sends a request that is a single letter: the routes use 's' to start and 't' to stop. The word
// that comes back is not used.
void Server::order(httplib::Response& res, char what) {
    std::string why;
    const bool ok = console_.call(
        [what](HostClient& host, std::string& w) {
            long reply_word = 0;
            if (host.request(what, &reply_word)) return true;
            w = host.error();
            return false;
        },
        kCallTimeoutMs, why);
    // A target that has ended answers 409, told by the wording of the message; any other failure
    // is 502, a time-out included.
    if (!ok) return reply_error(res, why.find("ended") != std::string::npos ? 409 : 502, why);
    reply(res, {{"ok", true}});
}

// One page's stream of samples: every frame carries what came since the last, from the rings
// that the drain thread fills. A page that falls behind by more than its backlog skips to the
// newest samples and is told how many it missed; the mailbox is drained all the same. It lives
// on the server's connection thread, which asks it for a frame every tick while the page takes
// what it was sent.
class Server::Page : public EventStream {
  public:
    explicit Page(Server& server);
    ~Page() override { --server_.streams; }
    bool next(std::string& frame) override;

  private:
    Server& server_;
    // These vectors and backlog_ have one entry for each scope, in the Console's order. next_ is
    // the position in the ring from which the next frame reads.
    std::vector<uint64_t> next_, dropped_;
    std::vector<size_t> backlog_;
    // Starts at the clock's zero, so the first frame normally brings a status without waiting 250
    // ms.
    std::chrono::steady_clock::time_point last_status_{};
    std::vector<float> buf_;
};

Server::Page::Page(Server& server) : server_(server) {
    ++server_.streams;
    const Console& console = server_.console_;
    for (size_t s = 0; s < console.scopes().size(); ++s) {
        const float tsamp = console.scopes()[s].tsamp;
        // Up to a minute of history when a page opens, and as far as it may fall behind.
        const size_t minute = tsamp > 0 ? static_cast<size_t>(60.0f / tsamp) : 600;
        // At a sampling time of 1 ms a minute is about 60000 samples and is kept. At 0.1 ms it
        // would be some 600000, cut to 65536; at 1 s it is 60, raised to 100. Without a positive
        // sampling time 600 is taken.
        const size_t backlog = std::clamp<size_t>(minute, 100, 1 << 16);
        const uint64_t next = console.ring(static_cast<int>(s)).next();
        // Starts the page one backlog before the newest sample, or at 0 when fewer have come so
        // far; the test keeps the unsigned difference from wrapping.
        next_.push_back(next > backlog ? next - backlog : 0);
        dropped_.push_back(0);
        backlog_.push_back(backlog);
    }
}

// Appends this tick's events to the frame and returns true even when there were none; false ends
// the stream.
bool Server::Page::next(std::string& f) {
    const Console& console = server_.console_;
    // Lets the open streams end by themselves once the Console is closing, which serve() counts on
    // before it stops the server.
    if (console.closing()) return false;
    for (size_t s = 0; s < next_.size(); ++s) {
        buf_.clear();
        uint64_t skipped = 0;
        const SampleRing& ring = console.ring(static_cast<int>(s));
        // One row is the time and the channels. With three channels the width is 4 and a frame
        // takes up to 2048 rows of the scope, so a backlog of 60000 goes out over about 30 frames,
        // or 1.5 seconds. The lower limit of one row keeps a very wide scope moving.
        const size_t width = static_cast<size_t>(ring.channels()) + 1;
        next_[s] = ring.read(next_[s], backlog_[s], std::max<size_t>(1, kFrameValues / width), buf_,
                             &skipped);
        // "skipped" tells the page about the gap just before this frame's rows, while dropped_
        // adds up all gaps for the status event.
        dropped_[s] += skipped;
        if (buf_.empty()) continue;
        f += "event: samples\ndata: {\"scope\":" + std::to_string(s) +
             ",\"width\":" + std::to_string(width) + ",\"skipped\":" + std::to_string(skipped) +
             ",\"d\":[";
        for (size_t k = 0; k < buf_.size(); ++k) {
            if (k > 0) f += ',';
            append_float(f, buf_[k]);
        }
        // The values are one flat list, which the page cuts into rows by "width". The blank line
        // ends the event; without it the browser would join it to the next one.
        f += "]}\n\n";
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_status_ >= kStatusEvery) {
        last_status_ = now;
        f += "event: status\ndata: " + server_.status_json(dropped_).dump() + "\n\n";
    }
    return true;
}

std::unique_ptr<EventStream> Server::open_page(std::string& refusal) {
    // The limit is checked before a Page exists, so a refused request never enters the count.
    if (streams.load() >= kMaxStreams) {
        refusal = "too many pages stream from this console; close one";
        return nullptr;
    }
    return std::make_unique<Page>(*this);
}

void Server::routes(WebServer& svr) {
    for (size_t k = 0; k < kWebAssetCount; ++k) {
        const WebAsset& a = kWebAssets[k];
        // The lambda refers to the entry of the asset table, not to the loop's counter, and so
        // stays valid after the loop has ended.
        svr.Get(a.path, [&a](const httplib::Request&, httplib::Response& res) {
            res.set_content(a.body, a.size, a.type);
        });
    }
    svr.Get("/api/target",
            [this](const httplib::Request&, httplib::Response& res) { reply(res, target_json()); });
    svr.Get("/api/kernel",
            [this](const httplib::Request&, httplib::Response& res) { reply(res, kernel_json()); });
    svr.Get("/api/params", [this](const httplib::Request&, httplib::Response& res) {
        std::vector<Element> now;
        std::string why;
        // "live" tells the page which of the two sets of values it got, and "why" is there only
        // when they are the old ones.
        const bool ok = read_values(now, why);
        // A target that ended still shows the values it had when the console connected.
        json body = {{"elements", elements_json(ok ? now : console_.target().elements)},
                     {"live", ok}};
        if (!ok) body["why"] = why;
        reply(res, body);
    });
    svr.stream("/api/stream", [this](std::string& refusal) { return open_page(refusal); });
    svr.Post("/api/param", [this](const httplib::Request& req, httplib::Response& res) {
        change(req, res, false);
    });
    svr.Post("/api/params", [this](const httplib::Request& req, httplib::Response& res) {
        change(req, res, true);
    });
    svr.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        std::string text;
        if (!metrics_text(text)) {
            const std::string node_error = console_.state().node_error;
            return reply_error(res, 503,
                               node_error.empty() ? "the domain cannot be listed" : node_error);
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(text, "text/plain; version=0.0.4; charset=utf-8");
    });
    svr.Get("/api/params/file",
            [this](const httplib::Request&, httplib::Response& res) { save_file(res); });
    svr.Post("/api/params/file",
             [this](const httplib::Request& req, httplib::Response& res) { load_file(req, res); });
    svr.Post("/api/start", [this](const httplib::Request& req, httplib::Response& res) {
        if (allowed(req, res)) order(res, 's');
    });
    svr.Post("/api/stop", [this](const httplib::Request& req, httplib::Response& res) {
        if (allowed(req, res)) order(res, 't');
    });
    // What changes anything is POST only: a GET of it is refused and changes nothing.
    for (const char* path : {"/api/param", "/api/stop", "/api/start"}) {
        svr.Get(path, [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Allow", "POST");
            reply_error(res, 405, "this changes the target: send it as a POST");
        });
    }
    svr.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        // Fills in only an empty 404, so the JSON errors that the handlers wrote keep their own
        // message.
        if (res.body.empty() && res.status == 404)
            reply_error(res, 404, "no such page: " + req.path);
    });
}

// Through these the waiting thread reaches the two objects. They are set before that thread starts
// and point to local variables of serve(), which joins the thread before it returns.
std::atomic<WebServer*> g_server{nullptr};
std::atomic<Console*> g_console{nullptr};

}  // namespace

// Decides whether changes need a token. Whatever is not recognised counts as reachable from
// outside: a host name other than localhost, or a longer spelling of ::1, gets the token.
bool is_loopback(const std::string& addr) {
    if (addr == "localhost" || addr == "::1") return true;
    unsigned a, b, c, d;
    char tail;
    if (sscanf(addr.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
    return a == 127 && b < 256 && c < 256 && d < 256;
}

// Runs until the server ends and returns the exit status: 0 after a normal end, 2 when there is no
// such target, 1 for any other failure to start.
int serve(const ServeOptions& opt, Node& node) {
    std::string addr;
    int port = 0;
    if (!split_listen(opt.listen, addr, port)) {
        fprintf(stderr, "rtmon: --listen takes ADDR:PORT, for example 127.0.0.1:8765\n");
        return 1;
    }
    // SIGINT and SIGTERM end the server through a thread that waits for them; every thread
    // started from here on inherits the blocked set, so none of them is ended by one.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    Console console(node, opt.name, opt.prefix, opt.ring_samples);
    const std::string on_node = opt.node.empty() ? "" : " on node " + opt.node;
    std::string why;
    if (!console.open(why)) {
        if (console.no_target()) {
            fprintf(stderr, "rtmon: %s%s\n", why.c_str(), on_node.c_str());
            return 2;
        }
        if (!why.empty()) fprintf(stderr, "rtmon: %s\n", why.c_str());
        return 1;
    }
    const bool need_token = !is_loopback(addr);
    const std::string token = need_token ? random_token() : "";
    // The metrics' node label: the address the target's node was reached at, or this machine.
    char machine[256] = "";
    // One byte less than the buffer is offered, so the last one stays zero and ends the name even
    // if it was cut short. If the call fails, the label is left empty.
    if (gethostname(machine, sizeof machine - 1) != 0) machine[0] = '\0';
    // Declared after the Console and before the WebServer, so that they are destroyed in the
    // reverse order and no handler outlives what it refers to.
    Server server(console, need_token, token, opt.node.empty() ? machine : opt.node);
    WebLimits limits;
    limits.tick = kFrameEvery;
    WebServer svr(limits);
    server.routes(svr);
    // The port returned is the one printed below, which matters when port 0 lets the system
    // choose. A failure must return here, before the waiting thread exists, because a std::thread
    // destroyed unjoined ends the program.
    const int bound = svr.bind(addr, port);
    if (bound < 0) {
        fprintf(stderr, "rtmon: cannot listen on %s\n", opt.listen.c_str());
        return 1;
    }
    g_server = &svr;
    g_console = &console;
    std::thread waiter([&stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        // The pages' streams and requests end first, so that the server's threads are free.
        if (sig == SIGINT || sig == SIGTERM) {
            g_console.load()->close();
            g_server.load()->stop();
        }
    });
    // An IPv6 address needs its brackets back to stand in a URL, where a colon would otherwise
    // start the port.
    const std::string host = addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
    printf("rtmon: console of %s%s (model %s) at http://%s:%d/\n", opt.name.c_str(),
           on_node.c_str(), console.target().model.c_str(), host.c_str(), bound);
    if (need_token) {
        printf("rtmon: token %s\n", token.c_str());
        // The token follows the #, a part of the URL that browsers keep to themselves and do not
        // send in the request.
        printf("rtmon: open http://%s:%d/#token=%s\n", host.c_str(), bound, token.c_str());
    }
    // run() blocks from here on, so without the flush the lines would sit in the buffer when
    // stdout is a pipe or a file.
    fflush(stdout);
    svr.run();
    // After a signal the waiter has already closed the Console, so close() must bear being called
    // more than once.
    console.close();
    // The waiter still waits when the server ended otherwise: wake it by the signal it waits for.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    return 0;
}

}  // namespace rtmon
