/*
 * Runs one session thread and one drain thread against a target and lets other threads see the
 * results. Requests reach the target through a queue that the session thread empties one job at a
 * time, and between jobs it polls the model time. The drain thread moves mailbox samples into
 * rings and keeps the loss counts. The counts and the run state are shared under state_mutex_,
 * each ring has its own lock, and closing_ and ended_ are atomics that either loop looks at.
 * open() must succeed before scopes, rings or counts are used, and close() joins both threads.
 */
#include "programs/rtmon/console.h"

#include <math.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "kernel/inspect.h"
#include "programs/rtmon/scope.h"

namespace rtmon {

namespace {

// A target answers at once; one that does not within this long is taken as stalled, and the
// session goes on with the next request.
constexpr RTIME kReplyTimeout = 2'000'000'000LL;
// How often the session asks the model time when no browser asks anything.
constexpr int kTimePollMs = 200;
// How often the drain thread reads the kernel's refusal counts and checks that the target lives.
constexpr double kCheckEvery = 0.25;

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

SampleRing::SampleRing(int channels, size_t capacity)
    : channels_(channels),
      capacity_(capacity),
      data_(capacity * static_cast<size_t>(channels + 1)) {}

// The buffer is allocated once and overwritten in place: with a capacity of 600, sample 600 lands
// in slot 0 over the oldest. The capacity must therefore be above 0, and sample must hold channels
// + 1 floats.
void SampleRing::push(const uint8_t* sample) {
    const size_t width = static_cast<size_t>(channels_) + 1;
    std::lock_guard<std::mutex> lock(mutex_);
    memcpy(data_.data() + (next_ % capacity_) * width, sample, width * sizeof(float));
    ++next_;
}

uint64_t SampleRing::next() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_;
}

// Worked through: with next_ 1000, capacity 600, from 100, behind 50 and take 20, oldest is 400,
// first moves on to 950, *skipped is 850, samples 950 to 969 are appended and 970 is returned.
uint64_t SampleRing::read(uint64_t from, size_t behind, size_t take, std::vector<float>& out,
                          uint64_t* skipped) const {
    const size_t width = static_cast<size_t>(channels_) + 1;
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t oldest = next_ > capacity_ ? next_ - capacity_ : 0;
    uint64_t first = std::max(from, oldest);
    // The inner min keeps the unsigned subtraction from wrapping when a reader asks for a number
    // beyond next_.
    if (next_ - std::min(first, next_) > behind) first = next_ - behind;
    *skipped = first > from ? first - from : 0;
    // Nothing to copy: a reader that is ahead keeps its own number, and out is left as it was.
    if (first >= next_) return std::max(from, next_);
    const uint64_t last = std::min<uint64_t>(next_, first + take);
    for (uint64_t n = first; n < last; ++n) {
        const auto at = data_.begin() + static_cast<long>((n % capacity_) * width);
        out.insert(out.end(), at, at + static_cast<long>(width));
    }
    return last;
}

// Held by shared_ptr from both the caller and the queue, so it outlives a caller that gave up
// waiting. The mutex guards done, ok and why; work is set before the job is queued.
struct Console::Job {
    std::function<bool(HostClient&, std::string&)> work;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool ok = false;
    std::string why;
};

Console::Console(Node& node, std::string name, std::string prefix, size_t ring_samples)
    : node_(node),
      name_(std::move(name)),
      prefix_(std::move(prefix)),
      ring_samples_(ring_samples) {}

Console::~Console() {
    close();
}

// A node that does not answer tells nothing about the target: it is taken to live on.
bool Console::target_alive() {
    // Compares handles rather than mere existence, so a new task that took the same name counts as
    // the end of this target. node_answers() locks state_mutex_, so this must not be called with
    // that mutex held.
    const long found = node_.get_adr(nam2num(name_.c_str()));
    const bool node_failed = !node_answers(found);
    return found == static_cast<long>(target_) || node_failed;
}

// The result of a call to the node: a failure of the node shows on the pages until it answers.
// False when the call failed for the node's sake rather than the target's.
bool Console::node_answers(long code) {
    std::string failure = code < 0 ? node_.node_failure(code) : "";
    const bool answered = failure.empty();
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (state_.node_error != failure) state_.node_error = std::move(failure);
    return answered;
}

// The session thread comes first, since connecting is itself a job on it; the drain thread comes
// last, once the vectors it indexes are complete. The future makes target_, open_why_ and
// no_target_ readable here, as the session thread writes them before it sets the promise.
bool Console::open(std::string& why) {
    std::promise<bool> opened;
    std::future<bool> ready = opened.get_future();
    session_ = std::thread([this, p = std::move(opened)]() mutable { session_loop(p); });
    if (!ready.get()) {
        why = open_why_;
        session_.join();
        return false;
    }
    // On failure here the session thread keeps running until close() or the destructor joins it.
    if (!call(
            [](HostClient& host, TargetInfo& info, std::string& w) {
                if (host.connect(info) && host.channel_names(info)) return true;
                w = host.error();
                return false;
            },
            10000, info_, why)) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        state_.running = info_.running;
    }
    std::vector<Mailbox> boxes;
    std::string box_why;
    const bool have_boxes = owned_mailboxes(node_, target_, prefix_, boxes, box_why);
    for (const Instrument& i : info_.instruments) {
        if (i.kind != Kind::Scope) continue;
        // An instrument's index picks its mailbox, whereas scopes_, boxes_, rings_ and counts_
        // share the position in scopes_. A scope without a mailbox still gets an entry in each,
        // with handle 0, so that these positions stay aligned.
        const bool found = have_boxes && i.index < static_cast<int>(boxes.size());
        std::vector<std::string> headings;
        for (int k = 0; k < i.size; ++k)
            headings.push_back(channel_heading(i, k));
        scopes_.push_back(
            {i.index, i.name, i.size, i.tsamp, found ? boxes[i.index].name : "", headings});
        boxes_.push_back(found ? boxes[i.index].handle : 0);
        rings_.push_back(std::make_unique<SampleRing>(i.size, ring_samples_));
    }
    counts_.resize(scopes_.size());
    drain_ = std::thread([this] { drain_loop(); });
    return true;
}

void Console::close() {
    // Set before the joins, as both loops end only on seeing it. A second close() finds no thread
    // to join and an empty queue.
    closing_.store(true, std::memory_order_release);
    jobs_cv_.notify_all();
    if (session_.joinable()) session_.join();
    if (drain_.joinable()) drain_.join();
    // Nobody runs what is still queued: its callers learn so now rather than at their time-out.
    std::lock_guard<std::mutex> lock(jobs_mutex_);
    for (auto& j : jobs_) {
        std::lock_guard<std::mutex> done(j->mutex);
        j->why = "the console is closing";
        j->done = true;
        j->done_cv.notify_all();
    }
    jobs_.clear();
}

// The time-out covers the wait in the queue as well as the run. The job may run after this
// returns, so it must not refer to its caller's locals, and it must not use call() itself: it
// would wait for the very thread it occupies.
bool Console::call(const std::function<bool(HostClient&, std::string&)>& job, int timeout_ms,
                   std::string& why) {
    if (ended_.load(std::memory_order_acquire)) {
        why = "the target has ended";
        return false;
    }
    if (closing()) {
        why = "the console is closing";
        return false;
    }
    auto j = std::make_shared<Job>();
    j->work = job;
    {
        std::lock_guard<std::mutex> lock(jobs_mutex_);
        jobs_.push_back(j);
    }
    jobs_cv_.notify_one();
    std::unique_lock<std::mutex> lock(j->mutex);
    if (!j->done_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return j->done; })) {
        why = "the target did not answer in time";
        return false;
    }
    why = j->why;
    return j->ok;
}

void Console::session_loop(std::promise<bool>& opened) {
    // The session's requests go from this thread: on this machine's domain it is rtmon's one
    // task, on another node the agent's task makes them.
    std::string why;
    bool ready = node_.ready(why);
    if (ready) {
        // 0 means that the node answered and has no such name; a negative value is an error,
        // either the node's own or one of the lookup.
        const long found = node_.get_adr(nam2num(name_.c_str()));
        ready = found > 0;
        if (ready) {
            target_ = static_cast<ZukaTask>(found);
        } else if (found == 0) {
            no_target_ = true;
            why = "no target whose host interface task is " + name_;
        } else {
            why = node_.node_failure(found);
            if (why.empty())
                why = std::string("cannot look up ") + name_ + ": " + zuka_error_text(found);
        }
    }
    own_task_ = node_.own_task();
    open_why_ = why;
    opened.set_value(ready);
    if (!ready) return;
    HostClient host(node_, target_, kReplyTimeout);
    auto last_poll = std::chrono::steady_clock::now();
    while (!closing_.load(std::memory_order_acquire)) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(jobs_mutex_);
            // Wakes for a job, for closing or after the poll interval; in the last case job stays
            // empty and only the model time is asked.
            jobs_cv_.wait_for(lock, std::chrono::milliseconds(kTimePollMs), [this] {
                return !jobs_.empty() || closing_.load(std::memory_order_acquire);
            });
            if (!jobs_.empty()) {
                job = jobs_.front();
                jobs_.pop_front();
            }
        }
        // Checked before the job runs, so a request to a target that is gone is answered at once
        // instead of waiting out the reply time-out. Nothing clears ended_ again.
        if (!target_alive()) ended_.store(true, std::memory_order_release);
        const bool ended = ended_.load(std::memory_order_acquire);
        if (job) {
            bool ok = false;
            std::string job_why;
            if (ended) {
                job_why = "the target has ended";
            } else {
                ok = job->work(host, job_why);
            }
            std::lock_guard<std::mutex> lock(job->mutex);
            job->ok = ok;
            job->why = job_why;
            job->done = true;
            job->done_cv.notify_all();
        }
        const auto now = std::chrono::steady_clock::now();
        // The interval is measured here too, because a stream of jobs wakes the loop far more
        // often than every 200 ms.
        if (ended || now - last_poll < std::chrono::milliseconds(kTimePollMs)) {
            if (ended) {
                std::lock_guard<std::mutex> lock(state_mutex_);
                state_.ended = true;
                state_.running = false;
            }
            continue;
        }
        last_poll = now;
        bool running = false;
        float t = 0;
        const bool ok = host.model_time(&running, &t);
        // Asked before the state is locked: the pages read it meanwhile.
        const bool failed_alive = !ok && target_alive();
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (ok) {
            state_.running = running;
            state_.time = static_cast<double>(t);
            state_.error.clear();
        } else if (failed_alive) {
            // Set only while the target lives: a poll that failed because the target went away
            // shows as ended, not as an error. The next poll that succeeds clears it.
            state_.error = host.error();
        }
    }
}

void Console::drain_loop() {
    const size_t n = scopes_.size();
    std::vector<int> sizes(n);
    std::vector<bool> have_first(n, false);
    std::vector<float> first(n, 0);
    std::vector<int64_t> refused_start(n, -1);
    // A copy, so that dropping a lost mailbox below leaves boxes_ unchanged.
    std::vector<uint32_t> handles(boxes_.begin(), boxes_.end());
    std::vector<uint8_t> batch;
    for (size_t s = 0; s < n; ++s)
        sizes[s] = static_cast<int>((static_cast<size_t>(scopes_[s].channels) + 1) * sizeof(float));

    // The kernel's refusal counts of the scope mailboxes: -1 each when it cannot tell.
    auto refused = [&](std::vector<int64_t>& out) {
        out.assign(n, -1);
        std::vector<zuka::kernel::ObjectInfo> objects;
        if (!node_.list(objects)) return;
        for (const auto& o : objects)
            for (size_t s = 0; s < n; ++s)
                if (o.kind == "mbx" && handles[s] != 0 && o.handle == handles[s])
                    out[s] = static_cast<int64_t>(o.refused);
    };
    // What the mailboxes held before the console came is old: the console shows the run from now.
    for (size_t s = 0; s < n; ++s) {
        if (handles[s] == 0) continue;
        while (node_.take(handles[s], sizes[s], batch) > 0)
            batch.clear();
        batch.clear();
    }
    // Taken after the emptying, so refusals from the time when nobody read the mailboxes do not
    // count as lost.
    refused(refused_start);
    double next_check = now_s() + kCheckEvery;
    std::vector<int64_t> refused_now;
    while (!closing_.load(std::memory_order_acquire)) {
        bool any = false;
        bool busy = false;
        for (size_t s = 0; s < n; ++s) {
            if (handles[s] == 0) continue;
            // A take empties the mailbox a whole burst at a time (on another node, in one trip).
            batch.clear();
            const long r = node_.take(handles[s], sizes[s], batch);
            const bool node_answered = node_answers(r);
            // Skips the pause at the end of the round, so the mailbox is tried again at once.
            if (r == ZUKA_EBUSY) {  // the target is writing this instant
                busy = true;
                continue;
            }
            if (r < 0) {
                // Its mailbox is gone; a node that does not answer tells nothing.
                if (r != ZUKA_EWOULDBLOCK && node_answered) handles[s] = 0;
                continue;
            }
            if (r == 0) continue;
            any = true;
            const size_t size = static_cast<size_t>(sizes[s]);
            // Held for the whole batch, so counts() sees samples and gaps that belong together.
            // The ring's own lock is taken inside this one.
            std::lock_guard<std::mutex> lock(state_mutex_);
            ScopeCounts& c = counts_[s];
            for (size_t at = 0; at + size <= batch.size(); at += size) {
                rings_[s]->push(batch.data() + at);
                ++c.samples;
                float time;
                memcpy(&time, batch.data() + at, sizeof time);
                if (!have_first[s]) {
                    first[s] = time;
                    have_first[s] = true;
                } else if (scopes_[s].tsamp > 0) {
                    // Counted afresh from the first sample each time, so rounding does not add up.
                    // With tsamp 0.5 and times 2.0, 2.5, 3.0 and 4.0, periods is 4, five samples
                    // were due, four came and gaps is 1.
                    const long periods = lround((time - first[s]) / scopes_[s].tsamp);
                    c.gaps = std::max<int64_t>(0, periods + 1 - static_cast<int64_t>(c.samples));
                }
            }
        }
        if (now_s() >= next_check) {
            // Asked before the state is locked, so a slow node does not hold up the pages.
            refused(refused_now);
            {
                std::lock_guard<std::mutex> lock(state_mutex_);
                for (size_t s = 0; s < n; ++s) {
                    // Without a starting count there is nothing to subtract from, and lost stays
                    // -1 for the whole run.
                    if (refused_now[s] >= 0 && refused_start[s] >= 0)
                        counts_[s].lost = refused_now[s] - refused_start[s];
                }
            }
            // Outside the block above because target_alive() takes state_mutex_ itself.
            if (!target_alive()) ended_.store(true, std::memory_order_release);
            next_check = now_s() + kCheckEvery;
        }
        if (!any && !busy) usleep(static_cast<useconds_t>(node_.idle_pause_us()));
    }
}

// scope is the position in scopes(), not ScopeView::index, and is not range-checked.
ScopeCounts Console::counts(int scope) const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return counts_[scope];
}

RunState Console::state() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    RunState s = state_;
    // The drain thread may have set ended_ before the session thread has written it into state_,
    // so the copy is brought up to date here.
    if (ended_.load(std::memory_order_acquire)) {
        s.ended = true;
        s.running = false;
    }
    return s;
}

}  // namespace rtmon
