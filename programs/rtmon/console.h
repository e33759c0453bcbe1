// The web console's hold on one target: one host-protocol session, kept by a thread of its own
// that runs the requests of every browser one after another, and a drain thread that empties the
// target's scope mailboxes into bounded rings whatever the browsers do. Browsers only read the
// rings and queue requests, so none of them can hold the target, its stop or the draining.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "programs/rtmon/host_client.h"
#include "programs/rtmon/node.h"
#include "zuka/zuka.h"

namespace rtmon {

// The newest samples of one scope, each the sample time and one value per channel. Every sample
// taken from the mailbox gets the next sequence number; a reader asks from the number it got to.
class SampleRing {
  public:
    SampleRing(int channels, size_t capacity);
    // One sample as the scope's mailbox carries it: the time, then the channels, as floats.
    void push(const uint8_t* sample);
    // Copies the samples numbered from `from` on into out (flat, 1 + channels floats each): of
    // the newest `behind` still in the ring, at most `take`, oldest first. Returns the number
    // after the last one copied; *skipped counts those passed over (gone from the ring, or more
    // than `behind` before the newest).
    uint64_t read(uint64_t from, size_t behind, size_t take, std::vector<float>& out,
                  uint64_t* skipped) const;
    uint64_t next() const;
    int channels() const { return channels_; }

  private:
    const int channels_;
    const size_t capacity_;
    mutable std::mutex mutex_;
    std::vector<float> data_;  // capacity_ samples, sample n at n % capacity_
    uint64_t next_ = 0;
};

struct ScopeView {
    int index;  // entry of the target's scope table
    std::string name;
    int channels;
    float tsamp;
    std::string mailbox;                // "" when its mailbox cannot be told
    std::vector<std::string> headings;  // one per channel: its name and unit, or SCOPE.k
};

struct ScopeCounts {
    uint64_t samples = 0;  // taken from the mailbox since the console began draining
    // Samples the kernel refused for lack of room in the mailbox while the console drained it;
    // -1 when the kernel cannot tell.
    int64_t lost = -1;
    int64_t gaps = 0;  // sampling periods in the time column that brought no sample
};

struct RunState {
    bool running = false;
    double time = 0;         // model time in seconds, as the target last said
    bool ended = false;      // the target's host interface task is gone
    std::string error;       // the last failure of the session, "" when none
    std::string node_error;  // why the target's node does not answer, "" while it does
};

class Console {
  public:
    // The target is the host interface task `name` on `node`, which the console makes ready;
    // its scopes' mailboxes carry `prefix`.
    Console(Node& node, std::string name, std::string prefix, size_t ring_samples);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Connects to the target and starts the session and drain threads; false with why (empty
    // when the kernel said why itself).
    bool open(std::string& why);
    // After a failed open: the node has no such target.
    bool no_target() const { return no_target_; }
    void close();

    const TargetInfo& target() const { return info_; }
    const std::vector<ScopeView>& scopes() const { return scopes_; }
    const std::string& name() const { return name_; }
    const SampleRing& ring(int scope) const { return *rings_[scope]; }
    ScopeCounts counts(int scope) const;
    RunState state() const;
    ZukaTask target_task() const { return target_; }
    Node& node() const { return node_; }
    // The session's task, rtmon's only one on the node; 0 when rtmon is none of its tasks.
    ZukaTask own_task() const { return own_task_; }

    // Runs job on the session's thread and waits for it at most timeout_ms. False (with why)
    // when it did not run in time or the target has ended; a job that comes too late for its
    // caller still runs, with nobody waiting for it.
    bool call(const std::function<bool(HostClient&, std::string&)>& job, int timeout_ms,
              std::string& why);
    // The same for a job that fills a result: work(host, result, why). The job fills a result of
    // its own, which is moved to out only when the job finished in time, so a job that comes too
    // late never writes into its caller's gone variables.
    template <class R, class Work>
    bool call(Work work, int timeout_ms, R& out, std::string& why) {
        auto result = std::make_shared<R>();
        if (!call(
                [result, work](HostClient& host, std::string& w) { return work(host, *result, w); },
                timeout_ms, why))
            return false;
        out = std::move(*result);  // the job is done: nothing else touches result
        return true;
    }

    bool closing() const { return closing_.load(std::memory_order_acquire); }

  private:
    struct Job;
    void session_loop(std::promise<bool>& opened);
    void drain_loop();
    bool target_alive();
    bool node_answers(long code);

    Node& node_;
    const std::string name_;
    const std::string prefix_;
    const size_t ring_samples_;
    ZukaTask target_ = 0;
    ZukaTask own_task_ = 0;
    std::string open_why_;
    bool no_target_ = false;
    TargetInfo info_;
    std::vector<ScopeView> scopes_;
    std::vector<ZukaMbx> boxes_;  // one a scope, 0 when it has none
    std::vector<std::unique_ptr<SampleRing>> rings_;

    std::atomic<bool> closing_{false};
    std::atomic<bool> ended_{false};

    mutable std::mutex state_mutex_;
    RunState state_;
    std::vector<ScopeCounts> counts_;

    std::mutex jobs_mutex_;
    std::condition_variable jobs_cv_;
    std::deque<std::shared_ptr<Job>> jobs_;

    std::thread session_;
    std::thread drain_;
};

}  // namespace rtmon
