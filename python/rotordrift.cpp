// rotordrift: the Python module of scripted test benches. A bench finds a target by its host
// interface task, reads and tunes its parameters, starts and stops its run and captures its
// scopes through rtmon's own client (rtmon_client), so every request and every scope sample goes
// as rtmon sends and takes it; it writes, reads and lists the kernel's mailboxes, objects and
// timing records as the zuka tool does. Errors are rotordrift.Error with the text rtmon or zuka
// would print.
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kernel/domain_name.h"
#include "kernel/inspect.h"
#include "net/node.h"
#include "net/wire.h"
#include "programs/rtmon/host_client.h"
#include "programs/rtmon/node.h"
#include "programs/rtmon/params_file.h"
#include "programs/rtmon/scope.h"
#include "zuka/zuka.h"

namespace py = pybind11;

namespace {

// What rotordrift.Error carries: the message rtmon or zuka would print, without their prefix.
class Failure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The way out for failures in this module. It throws a plain C++ exception and touches no Python
// object, so it may be called inside unlocked(); the translator at the end of the module makes it
// a rotordrift.Error once the lock is held again.
[[noreturn]] void fail(const std::string& why) {
    throw Failure(why);
}

// As rtmon: a target answers at once; one that does not within this long is taken as stalled.
constexpr RTIME kReplyTimeout = 5'000'000'000LL;

// The monotonic clock, so that setting the time of day does not stretch or cut the deadlines and
// intervals measured with it.
double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs f without the interpreter's lock: the kernel's calls and the network may wait, and other
// Python threads run meanwhile. f touches no Python object.
template <class F>
auto unlocked(F&& f) {
    // The destructor takes the lock back on the way out, also when f throws, so the caller and the
    // exception translator run with it held. The result of f is made before that, so it must not
    // be a Python object.
    py::gil_scoped_release release;
    return f();
}

// Sleeps about `seconds` without the interpreter's lock; a Ctrl-C raises KeyboardInterrupt.
void pause_for(double seconds) {
    unlocked([seconds] {
        // 0.05 s becomes 50000 us. The sleep itself does not run Python's signal handlers; the
        // check below does.
        usleep(static_cast<useconds_t>(seconds * 1e6));
        return 0;
    });
    // Needs the interpreter's lock, hence its place after unlocked(). A handler that raised leaves
    // its exception set, and error_already_set carries it on to the caller.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// ---- This node's domain ----

// The kernel attaches a process to its domain once, on its first call, and never tries again
// after a failure. A domain that does not exist yet (a bench that looks before its programs made
// it) is therefore told here, without a call, so that a later look finds it once it is made.
std::mutex g_attach_mutex;
// Guarded by g_attach_mutex, like the failure text below. It goes from false to true once and is
// not taken back.
bool g_attached = false;
std::string g_attach_failure;  // the kernel refused the domain: it stays refused

// Runs body with this process's standard error going to a file, and returns what was written
// there: the kernel says on standard error why it cannot attach.
template <class Body>
std::string stderr_of(Body body) {
    // What was printed before belongs on the real standard error, so it is flushed before
    // descriptor 2 is turned away.
    fflush(stderr);
    FILE* caught = tmpfile();
    const int saved = caught != nullptr ? dup(2) : -1;
    // Without a file or a spare descriptor the body still runs, and its messages go straight to
    // standard error. The empty result then means "not caught", not "nothing said".
    if (saved < 0) {
        if (caught != nullptr) fclose(caught);
        body();
        return "";
    }
    // Descriptor 2 belongs to the whole process, so what other threads print meanwhile lands in
    // the file too. Keep the body short.
    dup2(fileno(caught), 2);
    body();
    // Flushed while descriptor 2 still points to the file; text flushed after the next line would
    // go to the user and be missing from the result.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    // The duplicated descriptor shares the file's position, which stands at the end of what was
    // written, so reading starts with going back.
    rewind(caught);
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, caught)) > 0)
        text.append(buf, n);
    fclose(caught);
    return text;
}

// The kernel's lines as one message: without "zuka: " and the line ends.
std::string kernel_said(const std::string& text) {
    // Lines are joined with "; " and empty ones dropped: "zuka: a", an empty line and "zuka: b"
    // become "a; b".
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without a line end is taken up to the end of the text.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.rfind("zuka: ", 0) == 0) line.erase(0, 6);
        if (!line.empty()) out += (out.empty() ? "" : "; ") + line;
        at = end + 1;
    }
    return out;
}

// Each way into this node's domain passes here before its first kernel call: local_node,
// find_mailbox, census and timing. It touches no Python object, so they call it without the
// interpreter's lock. The mutex lets one thread attach while others wait for the outcome.
void attach_domain() {
    std::lock_guard<std::mutex> lock(g_attach_mutex);
    if (g_attached) return;
    // The kernel does not try a second time, so later callers get the text of the first refusal
    // and not a new attempt.
    if (!g_attach_failure.empty()) fail(g_attach_failure);
    const char* domain = zuka::kernel::domain_from_environment();
    char shm[96];
    struct stat st {};
    // Just a file that does not exist ends here, and nothing is remembered, so the next call looks
    // again. A name that gives no file name, or another stat error, goes on to the kernel, which
    // then tells the reason.
    if (zuka::kernel::domain_shm_name(domain, shm, sizeof shm) &&
        stat(("/dev/shm" + std::string(shm)).c_str(), &st) != 0 && errno == ENOENT)
        fail(zuka::kernel::no_domain_text(domain));
    bool ok = false;
    const std::string said = stderr_of([&ok] { ok = zuka::kernel::attached(); });
    if (!ok) {
        g_attach_failure = kernel_said(said);
        // An empty failure text would read as "not refused" at the next call, so a refusal without
        // words gets some here.
        if (g_attach_failure.empty())
            g_attach_failure = "the domain \"" + std::string(domain) + "\" cannot be attached";
        fail(g_attach_failure);
    }
    if (!said.empty()) fputs(said.c_str(), stderr);  // not a refusal: left for the user
    g_attached = true;
}

// A task of the kernel is the thread that made it, so each thread that speaks to a target on
// this node is a task of its own (as rtmon's one thread is), made on its first request and
// deleted when the thread ends. A process forked from this one is no task: its thread makes a
// new one, and leaves the task of the process it was forked from alone.
struct ThreadTask {
    std::unique_ptr<rtmon::LocalNode> node;
    // The process in which node was made. It differs from getpid() in a forked child, which
    // inherits the memory but not the kernel's task.
    pid_t pid = 0;
    ~ThreadTask() {
        // release() gives the pointer up without running the destructor, so the child does not
        // delete a task that belongs to its parent.
        if (node != nullptr && pid != getpid()) (void)node.release();
    }
};

rtmon::LocalNode& local_node() {
    thread_local ThreadTask mine;
    // The usual path: the thread already has its task, made in this same process.
    if (mine.node != nullptr && mine.pid == getpid()) return *mine.node;
    // After a fork the inherited object is dropped without being destroyed, for the reason given
    // in ThreadTask, and a new one is made below.
    if (mine.node != nullptr) (void)mine.node.release();
    attach_domain();
    // CPU mask 0: the thread stays on the processors Python gave it.
    auto node = std::make_unique<rtmon::LocalNode>(0);
    std::string why;
    // The new node is stored in the thread's slot only once it is ready. If it fails here it is
    // destroyed, and the thread's next request starts afresh.
    if (!node->ready(why)) fail(why.empty() ? "cannot become a task of the kernel" : why);
    mine.node = std::move(node);
    mine.pid = getpid();
    return *mine.node;
}

void check_task_name(const std::string& name) {
    // Only six characters count: a longer name would silently name another object.
    if (name.empty() || name.size() > 6)
        fail("task names have 1 to 6 characters: \"" + name + "\"");
}

// ---- Scope captures ----

// A capture's samples, kept in memory as the scope sent them. A Ctrl-C ends the capture: Python
// runs its handler only when it holds its lock, so the sink takes it ten times a second to ask.
class MemorySink final : public rtmon::SampleSink {
  public:
    // A sample is the time followed by one value a channel, so a scope of 2 channels sends 3
    // floats.
    explicit MemorySink(int nchan) : width_(static_cast<size_t>(nchan) + 1) {}
    void sample(const float* values) override { data.insert(data.end(), values, values + width_); }
    bool stopped() override {
        // Between two looks this returns without taking the interpreter's lock, which would hold
        // up the drain and the other threads. next_look_ starts at 0, so the first call looks at
        // once; after an interrupt the answer stays true.
        if (interrupted || now_s() < next_look_) return interrupted;
        next_look_ = now_s() + 0.1;
        // The capture runs inside unlocked(), so the lock has to be taken for the question and is
        // given back on return.
        py::gil_scoped_acquire gil;
        // The exception stays set in this thread until the capture raises it.
        if (PyErr_CheckSignals() != 0) interrupted = true;
        return interrupted;
    }

    // Samples one after another without gaps, width_ floats each. Target::capture moves the vector
    // out when the drain is over.
    std::vector<float> data;
    bool interrupted = false;

  private:
    size_t width_;
    double next_look_ = 0;
};

// Filled by Target::capture and handed to Python, which can read its members but not set them.
// channels and raw must be in place before make_arrays() runs, since it works out the shape from
// them.
struct Capture {
    std::string scope;
    std::string mailbox;
    std::vector<std::string> channels;
    double sampling = 0;
    long samples = 0;
    long lost = 0;
    // A negative count means that the kernel could not tell; the Python properties turn it into
    // None.
    long long refused_during = -1;
    long long refused_total = -1;
    bool target_ended = false;
    std::vector<float> raw;  // time and channels a sample, as the scope sent them
    py::array_t<double> t;
    py::array_t<double> values;

    // Builds the two numpy arrays from raw and needs the interpreter's lock. With 2 channels a
    // sample is 3 floats, so 9 floats give 3 times and a table of 3 rows by 2 columns. With no
    // samples the arrays are empty but keep their dimensions.
    void make_arrays() {
        const size_t nchan = channels.size();
        const size_t n = raw.size() / (nchan + 1);
        t = py::array_t<double>(static_cast<py::ssize_t>(n));
        values =
            py::array_t<double>({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(nchan)});
        auto tt = t.mutable_unchecked<1>();
        auto vv = values.mutable_unchecked<2>();
        for (size_t i = 0; i < n; ++i) {
            // s[0] is the sample's time and s[1] its first channel, hence the k + 1 below.
            // Widening a float to a double is exact.
            const float* s = raw.data() + i * (nchan + 1);
            tt(static_cast<py::ssize_t>(i)) = s[0];
            for (size_t k = 0; k < nchan; ++k)
                vv(static_cast<py::ssize_t>(i), static_cast<py::ssize_t>(k)) = s[k + 1];
        }
    }

    // The samples as rtmon scope --csv writes them, by the same code.
    void write_csv(const std::string& path) const {
        // Just the fields set here differ from zero or empty.
        rtmon::CaptureOptions opt{};
        opt.nchan = static_cast<int>(channels.size());
        opt.title = scope;
        opt.headings = channels;
        FILE* f = fopen(path.c_str(), "w");
        if (f == nullptr) fail("cannot write " + path + ": " + strerror(errno));
        rtmon::write_csv_header(f, opt);
        const size_t width = channels.size() + 1;
        // Written from raw, not from the double arrays, because rtmon's code takes the floats the
        // scope sent. The condition admits whole samples only.
        for (size_t at = 0; at + width <= raw.size(); at += width)
            rtmon::write_sample(f, raw.data() + at, opt.nchan, ",");
        // Buffered data may reach the disk as late as the close, so a full disk can show up here
        // first.
        if (fclose(f) != 0) fail("cannot write " + path);
    }
};

// ---- Targets ----

// A Python number (an int, a float, a numpy scalar) as a double; TypeError for anything else.
double number_of(const py::handle& v) {
    const double d = PyFloat_AsDouble(v.ptr());
    // -1.0 is both a valid number and the sign of an error; a pending Python exception tells the
    // two apart. It is passed on as it is, usually a TypeError.
    if (d == -1.0 && PyErr_Occurred() != nullptr) throw py::error_already_set();
    return d;
}

std::string selector_text(const py::handle& selector) {
    if (py::isinstance<py::str>(selector)) return selector.cast<std::string>();
    // In Python a bool is an int, so without the exclusion True would silently select element 1.
    // An int becomes its decimal text, so that resolve() has one form to deal with.
    if (py::isinstance<py::int_>(selector) && !py::isinstance<py::bool_>(selector))
        return std::to_string(selector.cast<long long>());
    throw py::type_error("a selector is a str (\"GAINBLK#G.FDBK[0]\", \"G.FDBK\") or an int");
}

class Target {
  public:
    // Checks its arguments, then looks for the target until it is found or the wait has passed. A
    // constructor that returns leaves task_ and info_ filled, which the other methods rely on.
    Target(std::string name, std::optional<std::string> node, double wait)
        : name_(std::move(name)), address_(node.value_or("")) {
        check_task_name(name_);
        // Without this a NaN would make each comparison with the deadline false, and the loop
        // below would not end.
        if (!isfinite(wait) || wait < 0)
            fail("wait is a finite number of seconds, 0 or more, not " + rtmon::number_text(wait));
        // Just makes the object; the node is first spoken to by ready() in find(), so that a node
        // not yet up is waited for as well.
        if (node.has_value()) remote_ = std::make_shared<rtmon::RemoteNode>(address_);
        const double until = now_s() + wait;
        for (;;) {
            // Any Failure of find() is tried again until the deadline: no such target, no domain
            // yet, a node that does not answer. With wait 0 there is one try. The last failure is
            // the one raised, so its message tells what was still missing.
            try {
                unlocked([this] {
                    find();
                    return 0;
                });
                return;
            } catch (const Failure&) {
                if (now_s() >= until) throw;
            }
            // Outside the try block, so the KeyboardInterrupt it may raise ends the wait.
            pause_for(0.05);
        }
    }

    const std::string& name() const { return name_; }
    std::optional<std::string> node_address() const {
        return remote_ != nullptr ? std::optional<std::string>(address_) : std::nullopt;
    }
    const std::string& model() const { return info_.model; }

    // A request to the target at each reading, as is time(). The two are separate requests, so
    // values read one after the other may belong to different moments.
    bool running() { return model_time().first; }

    double time() { return model_time().second; }

    // One request brings the values; the dict is built afterwards, with the interpreter's lock
    // held. A Python dict keeps the order of insertion, so the elements stay in the target's
    // order.
    py::dict params() {
        const std::vector<rtmon::Element> now = values();
        py::dict out;
        for (const rtmon::Element& e : now)
            out[py::str(rtmon::full_selector(e))] = e.value;
        return out;
    }

    double get(const py::handle& selector) {
        // Resolved from the table read at the connect, so an unknown selector fails without a
        // request.
        const int k = resolve(selector_text(selector));
        // Asks for the values of the whole table and picks one; the index from resolve() fits,
        // because held() asks for as many values as that table has elements.
        return values()[static_cast<size_t>(k)].value;
    }

    // The selector is read and the value checked before the lock is released and before anything
    // is sent. The result is read back from the target, so it may differ from value: 2.7 set on an
    // integer element returns 2.
    double set(const py::handle& selector, double value) {
        const int k = resolve(selector_text(selector));
        check_value(value);
        return unlocked([&] {
            auto host = client();
            // A refused change leaves with the client's own text, before the reading back.
            if (!host.change(k, value)) fail(host.error());
            return held(host)[static_cast<size_t>(k)].value;
        });
    }

    py::dict set_many(const py::dict& changes) {
        // Every pair is checked before anything is sent: one that names no element, or a value
        // that is not a number, changes nothing.
        std::vector<RtChangeRecord> batch;
        for (const auto& [selector, value] : changes) {
            const int k = resolve(selector_text(selector));
            // Throws a TypeError for a value that is no number; the batch is still unsent then, so
            // nothing has changed.
            const double v = number_of(value);
            check_value(v);
            batch.push_back({k, 0, v});
        }
        py::dict out;
        // An empty dict of changes sends no request and gives an empty dict back.
        if (batch.empty()) return out;
        const std::vector<rtmon::Element> now = unlocked([&] {
            auto host = client();
            if (!host.change_batch(batch)) fail(host.error());
            return held(host);
        });
        // The result is keyed by full selector, whatever form the caller used: a change given
        // under 0 comes back under that element's full name. Two selectors of one element are two
        // changes in the batch but one key here.
        for (const RtChangeRecord& c : batch) {
            const rtmon::Element& e = now[static_cast<size_t>(c.index)];
            out[py::str(rtmon::full_selector(e))] = e.value;
        }
        return out;
    }

    void start() {
        unlocked([this] {
            auto host = client();
            // "s" on a target that runs changes nothing: say so rather than start.
            bool running = false;
            float t = 0;
            // The question and the order go through the same client, one after the other. A target
            // found running is an error for the caller, not a silent success.
            if (!host.model_time(&running, &t)) fail(host.error());
            if (running) {
                char text[64];
                snprintf(text, sizeof text, "%.6f", static_cast<double>(t));
                fail("the target " + name_ + " already runs (model time " + text + ")");
            }
            long reply = 0;
            // Just the success of the request counts; the value of the reply is not looked at.
            if (!host.request('s', &reply)) fail(host.error());
            return 0;
        });
    }

    void stop() {
        // Unlike start(), this does not ask first whether the model runs; the order is sent and a
        // refusal raised.
        unlocked([this] {
            auto host = client();
            long reply = 0;
            if (!host.request('t', &reply)) fail(host.error());
            return 0;
        });
    }

    // Works in two steps: the mailboxes are looked up without the interpreter's lock, then the
    // Python list is built with it. Seen carries the findings from one to the other and holds no
    // Python object.
    py::list scopes() {
        struct Seen {
            const rtmon::Instrument* scope;
            std::string mailbox;
        };
        const std::vector<Seen> seen = unlocked([this] {
            std::vector<Seen> out;
            std::string why;
            // An empty prefix means that it could not be found. That is no failure here: the
            // scopes are still listed, with no mailbox.
            const std::string prefix = rtmon::scope_prefix(where(), task_, info_, why);
            for (const rtmon::Instrument& i : info_.instruments) {
                if (i.kind != rtmon::Kind::Scope) continue;
                rtmon::Mailbox box;
                const bool found =
                    !prefix.empty() && rtmon::scope_mailbox(where(), task_, i, prefix, box, why);
                // The pointer leads into info_, which is replaced by find() alone. The constructor
                // has finished with that before this method can be called, so it stays valid.
                out.push_back({&i, found ? box.name : ""});
            }
            return out;
        });
        py::list out;
        for (const Seen& s : seen) {
            py::dict d;
            d["name"] = s.scope->name;
            d["channels"] = headings(*s.scope);
            d["sampling"] = static_cast<double>(s.scope->tsamp);
            d["mailbox"] = s.mailbox.empty() ? py::object(py::none()) : py::str(s.mailbox);
            out.append(d);
        }
        return out;
    }

    Capture capture(const std::string& scope, double duration, bool keep,
                    std::optional<std::string> prefix) {
        // A NaN, an infinity or a negative number is refused; 0 is allowed and means until the
        // target ends.
        if (!isfinite(duration) || duration < 0)
            fail("a duration is a finite number of seconds, 0 or more, not " +
                 rtmon::number_text(duration));
        const rtmon::Instrument* found = nullptr;
        // The loop does not stop at the first match, so of two scopes with one name the later is
        // taken.
        for (const rtmon::Instrument& i : info_.instruments)
            if (i.kind == rtmon::Kind::Scope && i.name == scope) found = &i;
        if (found == nullptr) fail("the target has no scope " + scope);
        Capture c;
        c.scope = scope;
        c.channels = headings(*found);
        c.sampling = static_cast<double>(found->tsamp);
        // One value more than the scope's size is stored a sample, for the time in front.
        MemorySink sink(found->size);
        rtmon::CaptureResult r;
        unlocked([&] {
            std::string why;
            // A prefix given by the caller replaces the search among the mailboxes that the
            // target's program owns.
            const std::string root =
                prefix.has_value() ? *prefix : rtmon::scope_prefix(where(), task_, info_, why);
            if (root.empty()) fail(why);
            rtmon::Mailbox box;
            if (!rtmon::scope_mailbox(where(), task_, *found, root, box, why)) fail(why);
            c.mailbox = box.name;
            // The fields are set by position, so this list must follow the order in which
            // CaptureOptions declares them.
            const rtmon::CaptureOptions opt{box.handle,  task_,        nam2num(name_.c_str()),
                                            found->size, found->tsamp, duration,
                                            "",          "",           scope,
                                            keep,        c.channels};
            rtmon::drain_scope(where(), opt, sink, r);
            return 0;
        });
        // After unlocked(), so the lock is held again. The exception that stopped() left set in
        // this thread is taken up here, before another Python call could meet it; the samples
        // taken so far are dropped with the sink.
        if (sink.interrupted) throw py::error_already_set();
        // Moved, not copied, since a long capture may be large. It has to come before
        // make_arrays(), which reads c.raw.
        c.raw = std::move(sink.data);
        c.samples = r.samples;
        c.lost = r.lost;
        c.refused_during = r.refused_during;
        c.refused_total = r.refused_total;
        c.target_ended = r.target_ended;
        c.make_arrays();
        return c;
    }

    std::string repr() const {
        return "rotordrift.Target('" + name_ + "'" +
               (remote_ != nullptr ? ", node='" + address_ + "'" : "") + ", model='" + info_.model +
               "')";
    }

  private:
    // The target's node: the agent's, or this node's domain with this thread as a task of it.
    rtmon::Node& where() {
        if (remote_ != nullptr) return *remote_;
        return local_node();
    }

    // Made anew for each request, because where() may give another node object in another thread.
    // The timeout is 5 s.
    rtmon::HostClient client() { return rtmon::HostClient(where(), task_, kReplyTimeout); }

    // "m": whether the model runs, and its time.
    std::pair<bool, double> model_time() {
        return unlocked([this] {
            bool running = false;
            float t = 0;
            auto host = client();
            if (!host.model_time(&running, &t)) fail(host.error());
            return std::pair<bool, double>(running, static_cast<double>(t));
        });
    }

    // The target by its host interface task, and what it has: as rtmon finds it.
    void find() {
        // While the constructor keeps trying, a node that has answered once is not made ready
        // again; one that failed is.
        if (remote_ != nullptr && !remote_ready_) {
            std::string why;
            if (!remote_->ready(why)) fail(why);
            remote_ready_ = true;
        }
        rtmon::Node& n = where();
        // Three outcomes: negative is an error, 0 means that nothing has the name, and a positive
        // number is the task's handle.
        const long found = n.get_adr(nam2num(name_.c_str()));
        if (found < 0) {
            // The node's own text comes first, since it can tell of the connection; the general
            // text of the error code is the fallback.
            const std::string failure = n.node_failure(found);
            fail(failure.empty() ? zuka_error_text(found) : failure);
        }
        if (found == 0)
            fail("no target whose host interface task is " + name_ +
                 (remote_ != nullptr ? " on node " + address_ : ""));
        task_ = static_cast<ZukaTask>(found);
        auto host = client();
        rtmon::TargetInfo info;
        // The channel names are asked for after the connect has filled info, and not at all when
        // it failed.
        if (!host.connect(info) || !host.channel_names(info)) fail(host.error());
        // Built in a local and moved in at the end, so that a try that fails halfway leaves info_
        // as it was.
        info_ = std::move(info);
    }

    // Looks in the table from the connect and sends nothing. The result is an index into
    // info_.elements, which the target uses as the element's number too.
    int resolve(const std::string& selector) const {
        std::string why;
        const int k = rtmon::resolve_selector(selector, info_.elements, &why);
        if (k < 0) fail(why);
        return k;
    }

    static void check_value(double v) {
        // Refuses an infinity as well as a NaN; a finite value of any size passes.
        if (!isfinite(v)) fail("not a number: " + rtmon::number_text(v));
    }

    // What the target holds now: an integer element keeps the value truncated.
    std::vector<rtmon::Element> held(rtmon::HostClient& host) const {
        std::vector<rtmon::Element> now;
        // The count is that of the table read at the connect, so the answer lines up with the
        // indexes from resolve().
        if (!host.values(static_cast<int>(info_.elements.size()), now)) fail(host.error());
        return now;
    }

    std::vector<rtmon::Element> values() {
        return unlocked([this] {
            auto host = client();
            return held(host);
        });
    }

    // One heading a channel, in the order of the columns of Capture.values.
    static std::vector<std::string> headings(const rtmon::Instrument& scope) {
        std::vector<std::string> out;
        for (int k = 0; k < scope.size; ++k)
            out.push_back(rtmon::channel_heading(scope, k));
        return out;
    }

    std::string name_;
    std::string address_;
    // Null for a target on this node; that is the test the other methods use to tell the two cases
    // apart.
    std::shared_ptr<rtmon::RemoteNode> remote_;
    bool remote_ready_ = false;
    // Set by find() and used by the later requests without looking the name up again.
    ZukaTask task_ = 0;
    rtmon::TargetInfo info_;  // from the connect, which the target's tables do not outlive
};

// ---- Mailboxes, objects and timing, as the zuka tool shows them ----

std::unique_ptr<zuka::net::RemoteNode> open_node(const std::string& address) {
    auto node = std::make_unique<zuka::net::RemoteNode>();
    std::string why;
    if (!node->open(address, why)) fail(why);
    return node;
}

// What the look-up saw. held is the count at that moment; a reader or a writer may change it
// before the caller goes on.
struct MailboxFound {
    ZukaMbx handle = 0;
    int capacity = 0;
    int held = 0;
};

// remote is null for this node's domain. Both ways give the handle with the capacity and the bytes
// held, which the size checks of put and peek need before they touch the mailbox.
MailboxFound find_mailbox(const std::string& name, zuka::net::RemoteNode* remote) {
    if (name.empty() || name.size() > 6)
        fail("mailbox names have 1 to 6 characters: \"" + name + "\"");
    MailboxFound m;
    if (remote == nullptr) {
        attach_domain();
        m.handle = rt_get_adr(nam2num(name.c_str()));
        // A name that nothing has, and a handle the kernel will not describe as a mailbox, get the
        // same message.
        if (m.handle == 0 || rt_mbx_info(m.handle, &m.capacity, &m.held) != 0)
            fail("no mailbox named " + name);
        return m;
    }
    // A handle of 0 is not an error yet: the loop below then passes over each object, and the
    // message at the end says there is none.
    const long handle = remote->get_adr(nam2num(name.c_str()));
    if (handle < 0) fail(remote->describe(handle));
    std::vector<zuka::kernel::ObjectInfo> objects;
    // The look-up gives a handle alone; kind, capacity and bytes held come from the node's
    // listing.
    if (const long r = remote->list(objects, nullptr); r != 0) fail(remote->describe(r));
    for (const auto& o : objects) {
        if (handle == 0 || o.handle != static_cast<uint32_t>(handle) || o.kind != "mbx") continue;
        // What one answer carries bounds a message from or to another node.
        if (o.capacity > zuka::net::kMaxTransfer)
            fail("mailbox " + name + " of " + std::to_string(o.capacity) +
                 " bytes is too large for a remote message");
        m.handle = o.handle;
        m.capacity = static_cast<int>(o.capacity);
        m.held = static_cast<int>(o.held);
        return m;
    }
    fail("no mailbox named " + name + " on node " + remote->address());
}

// The checks that keep a mailbox's messages whole, as zuka's: the message size divides the
// capacity and the bytes held.
void check_whole(const std::string& name, const MailboxFound& m, long message) {
    if (m.capacity % message != 0)
        fail("mailbox " + name + " of " + std::to_string(m.capacity) +
             " bytes cannot hold messages of " + std::to_string(message) +
             " bytes: the size would split its messages");
    if (m.held % message != 0)
        fail("mailbox " + name + " holds " + std::to_string(m.held) +
             " bytes, which are not whole messages of " + std::to_string(message) + " bytes");
}

std::vector<double> numbers_of(const py::handle& values) {
    // Strings and bytes can be iterated too, so they are refused before the general case; bytes
    // would otherwise pass as a list of small integers.
    if (py::isinstance<py::str>(values) || py::isinstance<py::bytes>(values))
        throw py::type_error("values are numbers, or one number");
    std::vector<double> out;
    if (py::isinstance<py::iterable>(values)) {
        for (const py::handle v : values)
            out.push_back(number_of(v));
    } else {
        // A lone number counts as a sequence of one, so put("INPUT", 1.0) needs no list.
        out.push_back(number_of(values));
    }
    return out;
}

void put(const std::string& mailbox, const py::handle& values_given,
         std::optional<std::string> node) {
    // Read into C++ numbers first, while the interpreter's lock is held; the part below runs
    // without it.
    const std::vector<double> values = numbers_of(values_given);
    if (values.empty()) fail("put needs at least one value");
    unlocked([&] {
        std::unique_ptr<zuka::net::RemoteNode> remote = node ? open_node(*node) : nullptr;
        const MailboxFound m = find_mailbox(mailbox, remote.get());
        // Doubles go out in the machine's order, which is little-endian on every target we run.
        const long size = static_cast<long>(values.size() * sizeof(double));
        if (size > m.capacity)
            fail("a message of " + std::to_string(size) + " bytes does not fit mailbox " + mailbox +
                 " of " + std::to_string(m.capacity) + " bytes");
        // The message is the whole capacity here, so the bytes held must be 0 or fill the mailbox.
        // A mailbox of 16 bytes that holds 8 is in use with smaller messages and is left alone.
        check_whole(mailbox, m, m.capacity);
        // size is above 0 and at most the capacity by now, so this passes only when the two are
        // equal. One value, 8 bytes, for a mailbox of 16 is refused with a note that it takes 2
        // doubles.
        if (size % m.capacity != 0)
            fail("mailbox " + mailbox + " takes messages of " + std::to_string(m.capacity) +
                 " bytes (" + std::to_string(m.capacity / 8) + " doubles); " +
                 std::to_string(values.size()) + " value" + (values.size() == 1 ? "" : "s") +
                 " would make part of one, and the reader would take it with the rest of an "
                 "older one");
        const long sent =
            remote != nullptr
                ? remote->mbx_ovrwr_send(m.handle, values.data(), static_cast<int>(size))
                : rt_mbx_ovrwr_send(m.handle, values.data(), static_cast<int>(size));
        // These two codes concern the link to the node and not the mailbox, so the node words
        // them. They come before the tests that speak of the mailbox.
        if (remote != nullptr && (sent == ZUKA_ETIMEDOUT || sent == ZUKA_ESTALE))
            fail(remote->describe(sent));
        if (sent == ZUKA_EBUSY)
            fail("mailbox " + mailbox +
                 " is busy: another writer holds it (one stopped in the middle of a write); "
                 "nothing was written, try again");
        if (sent != 0)
            fail("mailbox " + mailbox + " refused the message: " + zuka_error_text(sent));
        return 0;
    });
}

// Checks the size, copies the bytes without the interpreter's lock, then turns them into Python
// floats with it. The buffer msg lives outside the lambda for that reason.
py::object peek(const std::string& mailbox, std::optional<long> size_given, bool f32,
                std::optional<std::string> node) {
    std::vector<unsigned char> msg;
    const long got = unlocked([&] {
        std::unique_ptr<zuka::net::RemoteNode> remote = node ? open_node(*node) : nullptr;
        const MailboxFound m = find_mailbox(mailbox, remote.get());
        const long size = size_given.value_or(m.capacity);
        const long width = f32 ? 4 : 8;
        // The size must be whole values of 4 or 8 bytes: 12 is good for f32, three values, and
        // refused for doubles.
        if (size <= 0 || size > m.capacity || size % width != 0)
            fail("size " + std::to_string(size) + " must be a multiple of " +
                 std::to_string(width) + " and at most " + std::to_string(m.capacity) + " bytes");
        // The size also has to fit the messages already there, or the bytes returned could begin
        // in one message and end in the next.
        check_whole(mailbox, m, size);
        // Sized before the call, which writes up to size bytes into it.
        msg.resize(static_cast<size_t>(size));
        if (remote == nullptr)
            return static_cast<long>(
                zuka::kernel::peek_mailbox(m.handle, msg.data(), static_cast<int32_t>(size)));
        const long r = remote->peek(m.handle, msg.data(), static_cast<int>(size));
        if (r == ZUKA_ETIMEDOUT || r == ZUKA_ESTALE) fail(remote->describe(r));
        // The node's agent does not know the request; the text says so instead of blaming the
        // mailbox.
        if (r == ZUKA_ENOSYS)
            fail("the agent of node " + remote->address() +
                 " cannot look at a mailbox: it is older");
        return r;
    });
    // An overwrite kept moving the bytes under every try: a writer stopped in the middle.
    if (got == ZUKA_EBUSY)
        fail("mailbox " + mailbox + " is busy: a writer keeps overwriting it; try again");
    // A result equal to the size asked for means that none of the bytes came; like
    // ZUKA_EWOULDBLOCK it is an ordinary answer, None, and not a failure. 0 means the message is
    // in msg.
    if (got == static_cast<long>(msg.size()) || got == ZUKA_EWOULDBLOCK) return py::none();
    if (got != 0) fail("mailbox " + mailbox + ": " + zuka_error_text(got));
    py::list out;
    const size_t width = f32 ? 4 : 8;
    for (size_t off = 0; off < msg.size(); off += width) {
        if (f32) {
            float v;
            // Copied out with memcpy, because a byte buffer may not be read through a float or
            // double pointer.
            memcpy(&v, msg.data() + off, sizeof v);
            out.append(static_cast<double>(v));
        } else {
            double v;
            memcpy(&v, msg.data() + off, sizeof v);
            out.append(v);
        }
    }
    return out;
}

// The keys up to busy_pid are there for each object; the rest depend on its kind, so a caller
// should look at "kind" before reading them. It needs the interpreter's lock.
py::dict object_dict(const zuka::kernel::ObjectInfo& o) {
    py::dict d;
    char text[16];
    // A name of 0 means that the object has none. num2nam writes the text into the buffer, and
    // py::str copies it before the buffer goes away.
    d["name"] = o.name != 0 ? py::object(py::str(num2nam(o.name, text))) : py::none();
    d["handle"] = o.handle;
    d["kind"] = o.kind;
    d["owner_pid"] = o.owner_pid;
    d["owner_alive"] = o.owner_alive;
    d["busy_pid"] = o.busy_pid != 0 ? py::object(py::int_(o.busy_pid)) : py::none();
    if (o.kind == "task") {
        d["priority"] = o.priority;
        d["state"] = o.state;
        d["hard"] = o.hard;
        d["periodic"] = o.periodic;
    } else if (o.kind == "sem") {
        d["count"] = o.count;
    } else if (o.kind == "mbx") {
        d["capacity"] = o.capacity;
        d["held"] = o.held;
        d["users"] = o.users;
        d["sent"] = o.sent;
        d["refused"] = o.refused;
        d["busy"] = o.busy;
        d["overwritten"] = o.overwritten;
        d["last_write_ns"] = o.last_write;
        d["last_writer"] = o.last_writer;
    }
    return d;
}

py::list census(std::optional<std::string> node) {
    // The objects are gathered as C++ values without the lock and turned into dicts after it is
    // held again.
    const std::vector<zuka::kernel::ObjectInfo> objects = unlocked([&] {
        std::vector<zuka::kernel::ObjectInfo> out;
        if (node.has_value()) {
            auto remote = open_node(*node);
            // No margin is asked for, hence the null pointer.
            if (const long r = remote->list(out, nullptr); r != 0) fail(remote->describe(r));
        } else {
            attach_domain();
            if (!zuka::kernel::list_objects(out)) fail("the domain cannot be listed");
        }
        return out;
    });
    py::list out;
    for (const auto& o : objects)
        out.append(object_dict(o));
    return out;
}

py::dict timing(const std::string& task, bool reset, std::optional<std::string> node) {
    check_task_name(task);
    const uint32_t name = nam2num(task.c_str());
    // Returns a copy of the record, from which the dict is built once the lock is back. got has
    // the same meaning for a node and for this domain: 0 a record, -1 no such task, -2 busy.
    const zuka::kernel::TimingSnapshot t = unlocked([&] {
        zuka::kernel::TimingSnapshot snap{};
        int got = 0;
        if (node.has_value()) {
            // The node starts the record again itself, right after the copy it sends.
            auto remote = open_node(*node);
            zuka::net::NodeTiming records;
            const long r = remote->timing(name, reset ? zuka::net::kTimingReset : 0, records);
            // An unknown name is no failure of the node; it goes on to the message about the task.
            if (r < 0 && r != ZUKA_EBADH) fail(remote->describe(r));
            got = r == ZUKA_EBADH || records.tasks.empty() ? -1 : records.tasks[0].busy ? -2 : 0;
            if (got == 0) snap = records.tasks[0].timing;
        } else {
            attach_domain();
            got = zuka::kernel::task_timing(name, &snap);
        }
        if (got == -1) fail("no task named " + task);
        if (got == -2)
            fail("the timing record of " + task + " is busy (its task is stopped in an update)");
        // A record of zeros would read as a task that is never late: say there is none instead.
        if (snap.period == 0 && snap.steps == 0 && !reset)
            fail(task +
                 " has no timing record: it is not periodic, or has not yet waited for its "
                 "first period");
        // After the copy was taken, so the caller gets the record as it stood before the reset. A
        // node has already done its own.
        if (reset && !node.has_value()) zuka::kernel::reset_task_timing(name);
        return snap;
    });
    py::dict d;
    // Times stay in whole nanoseconds, without the rounding to a tenth of a microsecond in the
    // tool's text.
    d["task"] = task;
    d["period_ns"] = t.period;
    d["steps"] = t.steps;
    d["late_last_ns"] = t.late_last;
    d["late_min_ns"] = t.late_min;
    d["late_mean_ns"] = t.late_mean();
    d["late_p50_ns"] = t.late_percentile(0.5);
    d["late_p99_ns"] = t.late_percentile(0.99);
    d["late_p999_ns"] = t.late_percentile(0.999);
    d["late_max_ns"] = t.late_max;
    d["worst_step"] = t.worst_step;
    d["exec_last_ns"] = t.exec_last;
    d["exec_mean_ns"] = t.exec_mean();
    d["exec_max_ns"] = t.exec_max;
    d["overruns"] = t.overruns;
    d["skipped"] = t.skipped;
    d["overrun_step"] = t.overrun_step;
    py::list bins;
    for (int b = 0; b < zuka::kernel::kTimingBins; ++b) {
        if (t.hist[b] == 0) continue;
        // The last bin is open upwards, so its upper end is None; the conversion to py::object
        // gives both branches one type.
        const py::object high = b == zuka::kernel::kTimingBins - 1
                                    ? py::object(py::none())
                                    : py::int_(zuka::kernel::bin_high(b));
        bins.append(py::make_tuple(zuka::kernel::bin_low(b), high, t.hist[b]));
    }
    d["histogram"] = bins;
    return d;
}

}  // namespace

PYBIND11_MODULE(rotordrift, m) {
    // rtmon's standing in the kernel: one of the slots kept for tools, so that a full domain can
    // still be looked at, and never a domain made by a look.
    zuka::kernel::declare_tool();
    // Both declarations are made at import, ahead of attach_domain(), which waits for the first
    // request. Importing the module thus does not attach the process to a domain.
    zuka::kernel::declare_reader();

    m.doc() = R"(Scripted test benches for targets of the rotor_drift runtime.

A Target is a running model program found by its host interface task (rotor_drift's IFTASK,
bypassdriver -n BYPASS): read and change its parameters, start and stop its run, and capture its
scopes, with the same requests and the same sample counting as rtmon. put, peek, census and
timing write and read the kernel's mailboxes and list its objects, as the zuka tool does.

Everything works on this node's kernel domain, the one ZUKA_DOMAIN names when the module first
reaches the kernel (one domain a process), or on another node through its agent (node="a.b.c.d",
'zuka net serve' there). Failures raise rotordrift.Error with the message rtmon or zuka prints.)";

    // Static, because the translator below takes no captures and must still find it for as long as
    // the module lives. It derives from RuntimeError, so a script may catch either.
    static py::exception<Failure> error(m, "Error", PyExc_RuntimeError);
    error.attr("__doc__") =
        "A request that failed: no such target, an unknown selector, a value that is not a "
        "number, a target or node that did not answer. The message is the one rtmon or zuka "
        "prints for the same failure.";
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            // An exception that is not a Failure leaves this function again, and pybind11 offers
            // it to its other translators; that is how a TypeError stays one.
            if (p) std::rethrow_exception(p);
        } catch (const Failure& e) {
            PyErr_SetString(error.ptr(), e.what());
        }
    });

    // No constructor is given to Python, so a script gets a Capture from Target.capture alone. The
    // members are read-only, which keeps the arrays, the counts and the CSV rows in step with each
    // other.
    py::class_<Capture>(m, "Capture", R"(Samples of one scope, as Target.capture took them.

t         model time of each sample in seconds (numpy float64 array, one a sample)
values    the channels' values (numpy float64 array, one row a sample, one column a channel)
channels  the channels' headings, as rtmon scope's CSV header names them
lost      sampling periods between the first and the last sample that brought none
samples   the number of samples
refused_during, refused_total
          the kernel's count of samples the scope's mailbox refused for lack of room while this
          capture drained it, and since the mailbox was made (None when the kernel cannot tell)
target_ended  the target ended before the capture's duration had passed
scope, mailbox, sampling  the scope's name, its mailbox and its sampling period in seconds

The scope sends single-precision values: t and values hold them exactly.)")
        .def_readonly("t", &Capture::t, "model time of each sample, in seconds")
        .def_readonly("values", &Capture::values, "one row a sample, one column a channel")
        .def_readonly("channels", &Capture::channels, "the channels' headings")
        .def_readonly("lost", &Capture::lost,
                      "sampling periods between the first and the last sample that brought none")
        .def_readonly("samples", &Capture::samples, "the number of samples")
        .def_property_readonly(
            "refused_during",
            [](const Capture& c) -> py::object {
                // Tells an unknown count from 0, which says that nothing was refused.
                return c.refused_during >= 0 ? py::object(py::int_(c.refused_during)) : py::none();
            },
            "samples the mailbox refused while this capture drained it; None: unknown")
        .def_property_readonly(
            "refused_total",
            [](const Capture& c) -> py::object {
                return c.refused_total >= 0 ? py::object(py::int_(c.refused_total)) : py::none();
            },
            "samples the mailbox refused since it was made; None: unknown")
        .def_readonly("target_ended", &Capture::target_ended,
                      "the target ended before the duration had passed")
        .def_readonly("scope", &Capture::scope, "the scope's name")
        .def_readonly("mailbox", &Capture::mailbox, "the scope's mailbox (RTS0, ...)")
        .def_readonly("sampling", &Capture::sampling, "the scope's sampling period in seconds")
        .def("write_csv", &Capture::write_csv, py::arg("path"),
             "Writes the samples to a CSV file exactly as 'rtmon scope --csv' writes them: a "
             "header line (time and the channels' headings), then one row a sample.")
        .def("__len__", [](const Capture& c) { return c.samples; })
        .def("__repr__", [](const Capture& c) {
            return "<rotordrift.Capture of scope " + c.scope + ": " + std::to_string(c.samples) +
                   " samples, " + std::to_string(c.channels.size()) + " channels, " +
                   std::to_string(c.lost) + " lost>";
        });

    // The methods are bound without a call guard that drops the interpreter's lock: they read
    // Python arguments or build Python results, and release the lock themselves around the
    // requests. A new method that talks to the target has to do the same through unlocked().
    py::class_<Target>(m, "Target", R"(A target by its host interface task, as rtmon finds it.

Target(name="IFTASK", node=None, wait=0.0)

name  the target's host interface task (rotor_drift -n; 1 to 6 characters)
node  None: this node's domain (ZUKA_DOMAIN); "a.b.c.d": the node at that IPv4 address,
      through its agent
wait  seconds to keep looking for a target that is not there yet (its program starting)

Raises rotordrift.Error when there is no such target ("no target whose host interface task is
NAME"), as rtmon says it. The model's parameter elements and instruments are read once, here.
Each thread of the process that speaks to a target on this node is a task of the kernel of its
own while it lives; a Target may be used from several threads.)")
        .def(py::init<std::string, std::optional<std::string>, double>(),
             py::arg("name") = "IFTASK", py::arg("node") = py::none(), py::arg("wait") = 0.0)
        .def_property_readonly("name", &Target::name, "the host interface task's name")
        .def_property_readonly("node", &Target::node_address,
                               "the node's address, or None for this node's domain")
        .def_property_readonly("model", &Target::model, "the model's name (rotor_drift, ...)")
        .def_property_readonly("running", &Target::running,
                               "whether the model runs its steps (False while it waits for its "
                               "start, and after its end)")
        .def_property_readonly("time", &Target::time, "the model time in seconds")
        .def("params", &Target::params,
             "Every parameter element's value, by its full selector (\"GAINBLK#G.FDBK[0]\"), in "
             "the model's order; what 'rtmon params save' writes.")
        .def("get", &Target::get, py::arg("selector"),
             "One element's value. A selector is a flat index (int), BLOCKTYPE#NAME[j] as "
             "params() names it, NAME[j], or NAME for a parameter of one element, as for "
             "'rtmon get'.")
        .def("set", &Target::set, py::arg("selector"), py::arg("value"),
             "Changes one element (one \"p\" change), from the target's next step on, and "
             "returns the value the target then holds (an integer element keeps it truncated "
             "toward zero). An unknown selector or a value that is not a finite number changes "
             "nothing.")
        .def("set_many", &Target::set_many, py::arg("changes"),
             "Changes several elements as one batch (\"d\"), applied together in one step: "
             "{selector: value, ...}. Every selector and value is checked first; one that is "
             "wrong changes nothing. Returns {full selector: value held}.")
        .def("start", &Target::start,
             "Gives the start order to a target that waits for it (rotor_drift -w).")
        .def("stop", &Target::stop, "Ends the target's run.")
        .def("scopes", &Target::scopes,
             "The target's scopes: a list of {'name', 'channels' (the channels' headings), "
             "'sampling' (seconds), 'mailbox' (None when it cannot be told)}.")
        .def("capture", &Target::capture, py::arg("scope"), py::arg("duration"),
             py::arg("keep") = false, py::arg("prefix") = py::none(),
             R"(Captures a scope's samples for `duration` seconds and returns a Capture.

As 'rtmon scope': what the mailbox held before is dropped (keep=True begins with it, oldest
first, so the samples refused before show as lost); the capture ends once the duration has
passed (0: when the target ends), when the target ends, or at Ctrl-C (KeyboardInterrupt). The
scope's mailbox prefix is found from the mailboxes the target's program owns; `prefix` names it
(the target's -i). Other Python threads run while it captures.)")
        .def("__repr__", &Target::repr);

    // An omitted node is None, which the converters of pybind11/stl.h turn into an empty optional;
    // the functions take that as this node's domain. The same holds for the size in peek.
    m.def("put", &put, py::arg("mailbox"), py::arg("values"), py::arg("node") = py::none(),
          R"(Overwrites an existing mailbox with the values as doubles, as 'zuka mbx put' does.

values is a number or a sequence of numbers making one whole message of the mailbox (PLANT
takes two, INPUT one). The mailbox keeps the newest message; its reader takes it at its next
step.)");
    m.def("peek", &peek, py::arg("mailbox"), py::arg("size") = py::none(), py::arg("f32") = false,
          py::arg("node") = py::none(),
          R"(The oldest whole message of a mailbox of this node or of node's, left for its reader.

size is the message size in bytes (default: the mailbox's capacity; a scope's mailbox holds a
stream of 4 + 4 x channels bytes a sample); f32 reads single-precision values (a scope's).
Returns the values as a list, or None when no whole message is there.)");
    m.def("census", &census, py::arg("node") = py::none(),
          R"(The kernel's objects of this node's domain (or of the node's): a list of dicts.

Every object: name (None when it has none), handle, kind ('task', 'sem', 'mbx'), owner_pid,
owner_alive, busy_pid (the stopped program that holds it, None). A task adds priority, state,
hard, periodic; a semaphore count; a mailbox capacity, held, users, sent, refused (sends it
refused for lack of room), busy, overwritten, last_write_ns, last_writer.)");
    m.def("timing", &timing, py::arg("task"), py::arg("reset") = false,
          py::arg("node") = py::none(),
          R"(A periodic task's timing record, as 'zuka timing TASK' shows it: a dict.

period_ns, steps; release lateness late_last_ns, late_min_ns, late_mean_ns, late_p50_ns,
late_p99_ns, late_p999_ns (upper ends of histogram bins), late_max_ns and worst_step; execution
time exec_last_ns, exec_mean_ns, exec_max_ns; overruns, skipped releases, overrun_step (the
last, 0 none); histogram: (from_ns, to_ns or None, releases) for each bin that holds some.
reset=True starts a fresh record at the task's next periodic wait.)");
}
