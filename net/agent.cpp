// The node agent. One ROUTER socket, read by one thread, serves every caller. Nothing a caller
// sends is trusted: every frame is checked against its header, every length against the frame
// and the bounds, every port against the caller and the agent's session, before a word reaches
// the kernel, and a frame that fails a check is answered with an error.
//
// Ports are sessions: a port number carries its slot and that slot's generation, and every
// request repeats the session the port was granted in, which is drawn anew at each start, so a
// port of an earlier start is refused instead of being taken for a port of this one. A caller
// that stops sending (its heartbeat ends: it died, or its node is gone) loses its ports after
// kClientSilence, and with them its uses of this node's mailboxes.
//
// Every port is served by a kernel task of its own, a thread created with the port and ended
// with it, so this node's targets tell remote callers apart by the sending task as they tell
// local ones. The router thread never waits on a call: it answers what cannot block at once and
// hands a port's blocking calls (rpc, rpcx, which a task may keep for kRpcTimeout) to the port's
// task, and with them whatever the port asks while one waits, so that a port's requests are
// served in order, one at a time. A port's task waits idle in the kernel, where the router thread
// starts an rpc for it (once it has let the socket go), so the partner's return wakes the task
// itself: the way in costs no hand-over between threads. A port's task sends its answer itself:
// the ROUTER socket is used under a mutex by whichever thread holds it, and the router thread
// waits on the socket's descriptor, not in the socket, so the way out costs none either. A
// ZeroMQ socket may pass between threads with a full barrier, which the mutex gives.
//
// What a caller may hold is bounded: ports (ZUKA_NET_PORTS_PER_CALLER), bytes of work waiting for
// its tasks (kCallerQueueBytes) and answers ZeroMQ has not sent yet (kPeerQueueMessages). A caller
// past a bound loses its ports and its queued work; the agent's memory stays its own.
#include "net/agent.h"

#include <arpa/inet.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kernel/inspect.h"
#include "net/accepted_peers.h"
#include "net/keys.h"
#include "net/proc_use.h"
#include "net/wire.h"
#include "zuka/clock.h"
#include "zuka/gate.h"
#include "zuka/zuka.h"

namespace zuka::net {
namespace {

constexpr int64_t kClientSilence = 3'000'000'000;  // ns without a request: the caller is gone
constexpr int64_t kRpcTimeout = 1'500'000'000;     // the longest a task may keep a remote rpc
constexpr int64_t kIdleWait = 1'000'000'000;       // a port's task looks at its port this often
constexpr uint32_t kPortSlots = 256;
// Ports one caller may hold unless ZUKA_NET_PORTS_PER_CALLER says otherwise: an eighth of the
// slots, so that a caller that leaks ports leaves room for others.
constexpr int kDefaultPortsPerCaller = 64;  // as many as a program holds on one node
// Bytes of requests one caller may have waiting for its ports' tasks, counting the room their
// answers will take: four of the largest calls both ways. Callers of the call library have one
// call of a thread in flight; a caller past this sends without reading.
constexpr size_t kCallerQueueBytes = 8 * (size_t{kMaxTransfer} + 4096);
// ZeroMQ's queue of answers, per peer, in messages. A program's mirrors on one node (at most 64
// ports) each have a send and a fetch on their way at once, beside its callers' calls, so a
// program that reads its answers never fills this; a reply that finds the caller's queue full
// finds a caller that does not read, and it loses its ports. The answers that can be large
// (rpcx, drain, lists) are the ones a caller asked for with their size.
constexpr int kPeerQueueMessages = 160;
// Requests are taken from ZeroMQ's queue as they come, so a short queue only slows a caller that
// sends faster than the agent takes; it keeps what waits there below a few of the largest frames.
constexpr int kPeerInMessages = 8;
// A caller refused again for the same reason within this time is counted, not logged again.
constexpr int64_t kRefusalQuiet = 10'000'000'000;

// The services a remote caller may run: the inner block it sends, the transfer word that must
// come with it, and the block of the local call the agent makes for it (which may be longer: the
// local mailbox calls end with a word the remote block leaves out, and a blocking call becomes
// its timed form, so no caller keeps the agent longer than kRpcTimeout).
struct RemoteService {
    uint32_t code;
    uint32_t words;
    uint32_t transfer;
    unsigned local_code;
    unsigned local_words;
    bool timed;
};
constexpr uint32_t kToNode23 = transfer_word({2, 3, 0, 0});
constexpr uint32_t kToCaller23 = transfer_word({0, 0, 2, 3});
constexpr RemoteService kServices[] = {
    {ZS_TYPED_NAMED_MBX_INIT, 3, 0, ZS_TYPED_NAMED_MBX_INIT, 3, false},
    {ZS_NAMED_MBX_DELETE, 1, 0, ZS_NAMED_MBX_DELETE, 1, false},
    {ZS_MBX_SEND_IF, 3, kToNode23, ZS_MBX_SEND_IF, 4, false},
    {ZS_MBX_RECEIVE_IF, 3, kToCaller23, ZS_MBX_RECEIVE_IF, 4, false},
    {ZS_MBX_OVRWR_SEND, 3, kToNode23, ZS_MBX_OVRWR_SEND, 4, false},
    {ZS_GET_ADR, 1, 0, ZS_GET_ADR, 1, false},
    // task, message, reply word, its length (kRpcReplyBytes)
    {ZS_RPC, 4, transfer_word({0, 0, 3, 4}), ZS_RPC_TIMED, 3, true},
    // task, message, reply buffer, message length, reply length
    {ZS_RPCX, 5, transfer_word({2, 4, 3, 5}), ZS_RPCX_TIMED, 5, true},
};

const RemoteService* find_service(uint32_t code) {
    for (const RemoteService& s : kServices)
        if (s.code == code) return &s;
    return nullptr;
}

volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

// Says once why a caller was refused. The same caller refused for the same reason within
// kRefusalQuiet is counted and the count said with the next message, so that a caller that
// retries without end does not flood the log. Used by the router thread only.
class RefusalLog {
  public:
    void note(const std::string& address, const char* reason) {
        std::lock_guard<std::mutex> lock(m_);
        const int64_t now = now_ns();
        if (entries_.size() > 4096) forget_quiet(now);
        Entry& e = entries_[address + '\n' + reason];
        if (e.last != 0 && now - e.last < kRefusalQuiet) {
            ++e.unsaid;
            return;
        }
        if (e.unsaid != 0)
            fprintf(stderr, "zuka net: refused a caller from %s: %s (%llu more times since)\n",
                    address.c_str(), reason, static_cast<unsigned long long>(e.unsaid));
        else
            fprintf(stderr, "zuka net: refused a caller from %s: %s\n", address.c_str(), reason);
        e.last = now;
        e.unsaid = 0;
    }

  private:
    struct Entry {
        int64_t last = 0;
        uint64_t unsaid = 0;
    };
    void forget_quiet(int64_t now) {
        for (auto it = entries_.begin(); it != entries_.end();)
            it = now - it->second.last >= kRefusalQuiet ? entries_.erase(it) : std::next(it);
    }
    std::mutex m_;  // the router thread and the handshake watcher
    std::map<std::string, Entry> entries_;
};

// A request handed to a port's task, with the caller it answers.
struct Job {
    std::string peer;     // the caller's routing id
    std::string address;  // for the log
    std::vector<uint8_t> frame;
    size_t cost;  // what it counts against the caller's kCallerQueueBytes
};

// Checks a call's header and inner block against its service: 0, or the error to answer. `t` is
// the decoded transfer, `reply` the bytes the caller asked back (0 when none).
int64_t check_call(const RequestHeader& h, const uint32_t* inner, const RemoteService& s,
                   Transfer& t, uint32_t& reply) {
    if (h.inner_words != s.words || h.transfer != s.transfer ||
        !decode_transfer(h.transfer, h.inner_words, &t))
        return ZUKA_EINVAL;
    if (t.to_node_buf != 0 ? inner[t.to_node_len - 1] != h.data_bytes : h.data_bytes != 0)
        return ZUKA_EINVAL;
    reply = t.to_caller_buf != 0 ? inner[t.to_caller_len - 1] : 0;
    if (reply > kMaxTransfer || (s.code == ZS_RPC && reply != kRpcReplyBytes)) return ZUKA_EINVAL;
    return 0;
}

// An rpc's reply word goes back as the 32-bit machine's, whatever this node's width: 4 bytes.
void put_rpc_word(std::vector<uint8_t>& out, long word) {
    const int32_t w32 = static_cast<int32_t>(word);
    memcpy(out.data(), &w32, sizeof w32);
}

// An rpc that the router thread starts for a port's task while the task waits idle: the task
// finishes it in the kernel and sends the answer. Set before the start, so that the task, which
// the partner's return may wake before the router thread runs again, finds it at once.
struct Started {
    Job job;  // without its frame, which the start reads
    uint64_t client = 0;
    uint32_t request = 0;
    uint32_t code = 0;        // ZS_RPC or ZS_RPCX
    uint32_t reply_size = 0;  // what the caller asked back
    int64_t at = 0;           // when it started: its bound runs from here
};

// The kernel task that serves one port, on a thread of its own. It waits idle in the kernel
// (rt_task_idle), not on a condition variable: there the router thread can start the port's rpc
// for it, so that the partner's return wakes the task directly.
struct Worker {
    std::mutex m;
    std::condition_variable cv;    // the task's start, told to the router thread
    bool sleeping = false;         // under m: the task waits idle (or is about to)
    std::optional<Started> begun;  // under m: an rpc started, or about to be, for the idle task
    std::deque<Job> jobs;          // under m: waiting, in the order they came
    size_t queued = 0;             // under m: cost of the jobs waiting and running
    bool busy = false;             // under m: a job runs
    bool started = false;          // under m: the task exists (task != 0) or could not be made
    bool stop = false;             // under m: the port is gone; drop what waits, then end
    ZukaTask task = 0;
    std::thread thread;
    bool done = false;  // under m: the thread is about to return
};

// Wakes the port's task if it sleeps; the lock, held on entry, is let go before the wake-up, so
// the task does not block on it at once.
void ring(Worker& w, std::unique_lock<std::mutex>& held) {
    const bool asleep = w.sleeping;
    const ZukaTask task = w.task;
    held.unlock();
    if (asleep && task != 0) rt_task_kick(task);
}

// An rpc set for a port's idle task, which the router thread starts once it has let the socket
// go, with the request's frame.
struct Launch {
    std::shared_ptr<Worker> worker;
    std::vector<uint8_t> frame;
    uint32_t reply_size;
};

// A caller whose answer a port's task could not send: it does not read them.
struct Unread {
    uint64_t client;
    std::string address;
};

// The ROUTER socket and the mutex of whoever uses it: the router thread, reading requests and
// answering the calls it runs itself, or a port's task, sending its call's answer. The router
// thread waits on `fd` (ZeroMQ's descriptor that turns readable when the socket has something
// to process), so it holds the socket only while it works.
struct SharedRouter {
    void* socket = nullptr;
    int fd = -1;
    std::mutex m;
};

// What the ports' tasks leave to the router thread, with the eventfd that wakes it: callers to
// cut, and a wake-up alone when a task's use of the socket took in requests that the router
// thread's descriptor then no longer shows.
class Outbox {
  public:
    Outbox() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Outbox() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }
    void post(Unread u) {
        {
            std::lock_guard<std::mutex> lock(m_);
            items_.push_back(std::move(u));
        }
        wake();
    }
    void wake() {
        const uint64_t one = 1;
        if (write(fd_, &one, sizeof one) < 0) {
            // The counter is read at every turn of the router thread; it cannot overflow.
        }
    }
    std::vector<Unread> take() {
        uint64_t count = 0;
        if (read(fd_, &count, sizeof count) < 0) {
            // Nothing posted since the last take (EAGAIN): the queue is empty, or holds what a
            // post put there before its write, which the next wake-up brings.
        }
        std::vector<Unread> taken;
        std::lock_guard<std::mutex> lock(m_);
        taken.swap(items_);
        return taken;
    }

  private:
    int fd_;
    std::mutex m_;
    std::vector<Unread> items_;
};

// Sends an answer without waiting. False when the caller's queue in ZeroMQ is full: it does not
// read what it asked for. A caller that is gone (EHOSTUNREACH) loses nothing here; its silence
// ends its ports.
bool send_reply(void* router, const std::string& peer, const std::vector<uint8_t>& reply) {
    if (zmq_send(router, peer.data(), peer.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0)
        return zmq_errno() != EAGAIN;
    zmq_send(router, reply.data(), reply.size(), ZMQ_DONTWAIT);
    return true;
}

struct Port {
    uint32_t number = 0;  // 0: free
    uint32_t generation = 0;
    uint64_t client = 0;
    uint32_t id = 0;
    std::vector<uint32_t> mailboxes;  // one entry per use of a mailbox obtained through it
    std::shared_ptr<Worker> worker;
};

void put_reply(std::vector<uint8_t>& reply, uint32_t request, uint64_t session, int64_t result,
               const std::vector<uint8_t>& data) {
    reply = encode_reply(request, session, result, data.data(), static_cast<uint32_t>(data.size()));
}

class Agent {
  public:
    Agent(uint64_t session, int ports_per_caller, SharedRouter& router, Outbox& outbox,
          RefusalLog& log)
        : session_(session),
          ports_per_caller_(ports_per_caller),
          ports_(kPortSlots),
          router_(router),
          outbox_(outbox),
          log_(log) {}

    // Takes one request frame. Answers it into `reply` and returns true, or hands it to its
    // port's task, which sends the answer itself, and returns false. `client` is the
    // caller the frame names, 0 when it names none.
    bool handle(const std::string& peer, const std::string& address, const uint8_t* frame,
                size_t size, std::vector<uint8_t>& reply, uint64_t* client);
    // The caller loses its ports and what waits for them, for the reason given.
    void cut(uint64_t client, const std::string& address, const char* reason);
    void expire_silent(int64_t now);
    // Joins the tasks of released ports that have ended.
    void reap_workers();
    // Starts the rpcs that handle() set for ports' idle tasks; without the socket's lock.
    void launch_started();
    // Releases every port and waits for their tasks (at most kRpcTimeout).
    void release_all();

  private:
    int64_t run(const RequestHeader& h, const uint8_t* body, std::vector<uint8_t>& out);
    int64_t port_request(uint64_t client, uint32_t id, const std::string& address);
    int64_t port_release(uint64_t client, uint32_t number);
    Port* find_port(uint64_t client, uint64_t session, uint32_t number);
    int64_t call(const RequestHeader& h, const uint32_t* inner, const uint8_t* data,
                 std::vector<uint8_t>& out);
    int64_t list(const RequestHeader& h, std::vector<uint8_t>& out);
    int64_t drain(const RequestHeader& h, const uint32_t* inner, std::vector<uint8_t>& out);
    int64_t peek(const RequestHeader& h, const uint32_t* inner, std::vector<uint8_t>& out);
    int64_t timing(const RequestHeader& h, const uint32_t* inner, std::vector<uint8_t>& out);
    void release(Port& p);
    size_t queued_for(uint64_t client);
    void work(const std::shared_ptr<Worker>& w);
    int64_t prepare_rpc(const RequestHeader& h, const uint8_t* body, Started& st);
    int64_t finish_rpc(const std::optional<Started>& st, unsigned count, std::vector<uint8_t>& out);
    void deliver(const Job& job, uint64_t client, const std::vector<uint8_t>& reply);

    const uint64_t session_;
    const int ports_per_caller_;
    std::mutex m_;  // ports_ and last_seen_: the router thread and the ports' tasks
    std::vector<Port> ports_;
    std::map<uint64_t, int64_t> last_seen_;
    std::vector<std::shared_ptr<Worker>> retired_;  // router thread only
    std::vector<Launch> launches_;                  // router thread only
    SharedRouter& router_;
    Outbox& outbox_;
    RefusalLog& log_;
};

// The room the answer of a checked request will take, for the caller's bound.
size_t answer_room(const RequestHeader& h, const uint8_t* body) {
    if (static_cast<Op>(h.op) == Op::List || static_cast<Op>(h.op) == Op::Timing)
        return kMaxTransfer;
    uint32_t inner[kMaxInnerWords] = {};
    memcpy(inner, body, 4ull * h.inner_words);
    if (static_cast<Op>(h.op) == Op::Drain) return h.inner_words == 3 ? inner[2] : 0;
    if (static_cast<Op>(h.op) == Op::Peek) return h.inner_words == 2 ? inner[1] : 0;
    Transfer t{};
    if (!decode_transfer(h.transfer, h.inner_words, &t) || t.to_caller_len == 0) return 0;
    return std::min<size_t>(inner[t.to_caller_len - 1], kMaxTransfer);
}

bool Agent::handle(const std::string& peer, const std::string& address, const uint8_t* frame,
                   size_t size, std::vector<uint8_t>& reply, uint64_t* client) {
    std::vector<uint8_t> data;
    RequestHeader h{};
    *client = 0;
    if (size < sizeof h) {
        // Too short for a header: the request id is answered if the frame reaches it.
        uint32_t request = 0;
        if (size >= offsetof(RequestHeader, request) + sizeof request)
            memcpy(&request, frame + offsetof(RequestHeader, request), sizeof request);
        log_.note(address, "a frame shorter than a request header");
        put_reply(reply, request, session_, ZUKA_EINVAL, data);
        return true;
    }
    memcpy(&h, frame, sizeof h);
    const uint64_t expected = sizeof h + 4ull * h.inner_words + h.data_bytes;
    if (h.magic != kRequestMagic || h.inner_words > kMaxInnerWords || h.data_bytes > kMaxTransfer ||
        expected != size) {
        log_.note(address, "a frame unlike its header");
        put_reply(reply, h.request, session_, ZUKA_EINVAL, data);
        return true;
    }
    *client = h.client;
    const uint8_t* body = frame + sizeof h;
    int64_t result = ZUKA_EINVAL;
    {
        std::unique_lock<std::mutex> lock(m_);
        last_seen_[h.client] = now_ns();
        switch (static_cast<Op>(h.op)) {
            case Op::Heartbeat:
                put_reply(reply, h.request, session_, 0, data);
                return true;
            case Op::PortRequest:
                put_reply(reply, h.request, session_, port_request(h.client, h.service, address),
                          data);
                return true;
            case Op::PortRelease:
                result = find_port(h.client, h.session, h.port) != nullptr
                             ? port_release(h.client, h.port)
                             : ZUKA_ESTALE;
                if (result == ZUKA_ESTALE) log_.note(address, "a stale port");
                put_reply(reply, h.request, session_, result, data);
                return true;
            case Op::Call:
            case Op::List:
            case Op::Drain:
            case Op::Timing:
            case Op::Peek:
                break;
            default:
                put_reply(reply, h.request, session_, ZUKA_ENOSYS, data);
                return true;
        }
        Port* port = find_port(h.client, h.session, h.port);
        if (port == nullptr) {
            log_.note(address, "a stale port");
            put_reply(reply, h.request, session_, ZUKA_ESTALE, data);
            return true;
        }
        // A blocking call goes to the port's task, and so does everything the port asks while
        // its task has work, so that the port's requests keep their order.
        const RemoteService* s = find_service(h.service);
        const bool blocking = static_cast<Op>(h.op) == Op::Call && s != nullptr && s->timed;
        std::shared_ptr<Worker> w = port->worker;
        bool to_task = blocking;
        if (!to_task) {
            std::lock_guard<std::mutex> wl(w->m);
            to_task = w->busy || !w->jobs.empty();
        }
        if (to_task) {
            const size_t cost = size + answer_room(h, body);
            if (queued_for(h.client) + cost > kCallerQueueBytes) {
                lock.unlock();
                cut(h.client, address, "it queued more work than the agent keeps for a caller");
                put_reply(reply, h.request, session_, ZUKA_ELIMIT, data);
                return true;
            }
            // The agent's lock goes first: the task this wakes takes it for its call at once.
            lock.unlock();
            std::unique_lock<std::mutex> wl(w->m);
            if (blocking && w->sleeping && !w->busy && w->jobs.empty() && !w->begun &&
                w->task != 0) {
                // Started once the router thread has let the socket go: a task that the return
                // wakes meanwhile would otherwise wait for the socket to send its answer.
                Started st;
                const int64_t r = prepare_rpc(h, body, st);
                if (r != 0) {
                    put_reply(reply, h.request, session_, r, data);
                    return true;
                }
                st.job = Job{peer, address, {}, cost};
                w->begun = std::move(st);
                w->busy = true;
                w->queued += cost;
                launches_.push_back(
                    {w, std::vector<uint8_t>(frame, frame + size), w->begun->reply_size});
                return false;
            }
            w->jobs.push_back(Job{peer, address, std::vector<uint8_t>(frame, frame + size), cost});
            w->queued += cost;
            // Behind an rpc not yet started the task is not woken: it would take this first.
            if (!w->begun) ring(*w, wl);
            return false;
        }
    }
    // Nothing of the port's waits, and nothing else hands it work: answered here and now.
    result = run(h, body, data);
    put_reply(reply, h.request, session_, result, data);
    return true;
}

// Runs a request whose frame was checked, on the router thread or the port's task.
int64_t Agent::run(const RequestHeader& h, const uint8_t* body, std::vector<uint8_t>& out) {
    uint32_t inner[kMaxInnerWords] = {};
    memcpy(inner, body, 4ull * h.inner_words);
    const uint8_t* bytes = body + 4ull * h.inner_words;
    switch (static_cast<Op>(h.op)) {
        case Op::Call:
            return call(h, inner, bytes, out);
        case Op::List:
            return h.inner_words == 0 && h.data_bytes == 0 ? list(h, out) : ZUKA_EINVAL;
        case Op::Drain:
            return h.inner_words == 3 && h.data_bytes == 0 ? drain(h, inner, out) : ZUKA_EINVAL;
        case Op::Timing:
            return h.inner_words == 2 && h.data_bytes == 0 ? timing(h, inner, out) : ZUKA_EINVAL;
        case Op::Peek:
            return h.inner_words == 2 && h.data_bytes == 0 ? peek(h, inner, out) : ZUKA_EINVAL;
        default:
            return ZUKA_ENOSYS;
    }
}

size_t Agent::queued_for(uint64_t client) {
    size_t total = 0;
    for (Port& p : ports_) {
        if (p.number == 0 || p.client != client) continue;
        std::lock_guard<std::mutex> wl(p.worker->m);
        total += p.worker->queued;
    }
    return total;
}

void Agent::work(const std::shared_ptr<Worker>& w) {
    const ZukaTask task = rt_task_init_schmod(0, 60, 0, 0, 0, 0xFF);
    {
        std::lock_guard<std::mutex> wl(w->m);
        w->task = task;
        w->started = true;
    }
    w->cv.notify_all();
    for (std::unique_lock<std::mutex> wl(w->m); task != 0;) {
        // An rpc set for the task and not yet started goes before the jobs that came after it:
        // the task waits for its start, or for the router thread to hand it back as a job.
        if (!w->stop && (w->jobs.empty() || w->begun)) {
            unsigned count = 0;
            if (rt_task_wake_count(&count) != 0) break;
            w->sleeping = true;
            wl.unlock();
            const int idle = rt_task_idle(count, kIdleWait);
            wl.lock();
            w->sleeping = false;
            if (idle < 0) break;
            if (idle == 0) continue;  // kicked, or a look at the port
            // An rpc was started for the task, whose description was set before the start; a
            // task deleted from outside has none, and its finish says so. The task may run
            // before the start has returned to the router thread: what the start wrote into
            // the task's slot the kernel orders for it, and the description this lock does.
            std::optional<Started> st = std::move(w->begun);
            w->begun.reset();
            wl.unlock();
            std::vector<uint8_t> data, reply;
            const int64_t result = finish_rpc(st, count, data);
            if (!st) break;
            put_reply(reply, st->request, session_, result, data);
            wl.lock();
            const bool gone = w->stop;
            wl.unlock();
            if (!gone) deliver(st->job, st->client, reply);
            wl.lock();
            w->busy = false;
            w->queued -= st->job.cost;
            continue;
        }
        if (w->stop) break;
        Job job = std::move(w->jobs.front());
        w->jobs.pop_front();
        w->busy = true;
        wl.unlock();
        RequestHeader h;
        memcpy(&h, job.frame.data(), sizeof h);
        std::vector<uint8_t> data, reply;
        const int64_t result = run(h, job.frame.data() + sizeof h, data);
        put_reply(reply, h.request, session_, result, data);
        // The port stays busy until its answer is out, so a later request of the port, which the
        // router thread may answer itself, is not answered before it. The answer of a port that
        // went meanwhile has no one waiting for it.
        wl.lock();
        const bool gone = w->stop;
        wl.unlock();
        if (!gone) deliver(job, h.client, reply);
        wl.lock();
        w->busy = false;
        w->queued -= job.cost;
    }
    if (task != 0) rt_task_delete(task);
    std::lock_guard<std::mutex> wl(w->m);
    w->jobs.clear();
    w->queued = 0;
    w->done = true;
}

// Checks an rpc that the router thread will start for a port's idle task, and describes it.
int64_t Agent::prepare_rpc(const RequestHeader& h, const uint8_t* body, Started& st) {
    const RemoteService* s = find_service(h.service);
    if (s == nullptr) return ZUKA_ENOSYS;
    uint32_t inner[kMaxInnerWords] = {};
    memcpy(inner, body, 4ull * h.inner_words);
    Transfer t{};
    uint32_t n = 0;
    if (const int64_t r = check_call(h, inner, *s, t, n); r != 0) return r;
    st.client = h.client;
    st.request = h.request;
    st.code = s->code;
    st.reply_size = n;
    st.at = now_ns();
    return 0;
}

// Starts the checked rpc of a launch for its port's task, which waits idle. The task finishes
// it from the wake count it went idle with, so the start's count is not needed.
int start_rpc_for(const Launch& l) {
    RequestHeader h;
    memcpy(&h, l.frame.data(), sizeof h);
    const uint8_t* body = l.frame.data() + sizeof h;
    uint32_t inner[kMaxInnerWords] = {};
    memcpy(inner, body, 4ull * h.inner_words);
    const ZukaTask task = l.worker->task;
    if (h.service == ZS_RPC)
        return rt_rpc_for(task, inner[0], static_cast<int32_t>(inner[1]), nullptr);
    return rt_rpcx_for(task, inner[0], body + 4ull * h.inner_words, static_cast<int>(h.data_bytes),
                       static_cast<int>(l.reply_size), nullptr);
}

void Agent::launch_started() {
    for (Launch& l : launches_) {
        Worker& w = *l.worker;
        const int r = start_rpc_for(l);
        if (r == 0) continue;
        std::unique_lock<std::mutex> wl(w.m);
        // Not started: its task is not yet in its idle wait (it takes the request as a job), or
        // the kernel refused the call, which the caller is told before the port's next request
        // is served. A task deleted from outside has taken the description and answered.
        if (!w.begun) continue;
        Job job = std::move(w.begun->job);
        const uint64_t client = w.begun->client;
        const uint32_t request = w.begun->request;
        w.begun.reset();
        if (w.stop || w.done) continue;
        if (r == ZUKA_EBUSY) {
            w.busy = false;
            job.frame = std::move(l.frame);
            w.jobs.push_front(std::move(job));
            ring(w, wl);
            continue;
        }
        wl.unlock();
        std::vector<uint8_t> reply;
        put_reply(reply, request, session_, r, {});
        deliver(job, client, reply);
        wl.lock();
        w.busy = false;
        w.queued -= job.cost;
        if (!w.jobs.empty()) ring(w, wl);
    }
    launches_.clear();
}

int64_t Agent::finish_rpc(const std::optional<Started>& st, unsigned count,
                          std::vector<uint8_t>& out) {
    if (!st) return rt_rpc_finish(count, 0, nullptr, nullptr, 0);
    const int64_t left = st->at + kRpcTimeout - now_ns();
    long word = 0;
    out.assign(st->reply_size, 0);
    const bool plain = st->code == ZS_RPC;
    const long result =
        rt_rpc_finish(count, left > 0 ? left : 0, plain ? &word : nullptr,
                      plain ? nullptr : out.data(), plain ? 0 : static_cast<int>(st->reply_size));
    if (plain && result >= 0) put_rpc_word(out, word);
    if (result < 0) out.clear();
    return result;
}

// Without the worker's lock: the router thread takes the socket first and a worker's lock after.
void Agent::deliver(const Job& job, uint64_t client, const std::vector<uint8_t>& reply) {
    bool sent = false;
    uint32_t events = 0;
    {
        std::lock_guard<std::mutex> lock(router_.m);
        sent = send_reply(router_.socket, job.peer, reply);
        // A send may process the socket's pending commands, among them the news of a request
        // that came meanwhile; the socket's descriptor then stays quiet, so the router thread
        // is told here.
        size_t size = sizeof events;
        zmq_getsockopt(router_.socket, ZMQ_EVENTS, &events, &size);
    }
    if (!sent)
        outbox_.post({client, job.address});
    else if (events & ZMQ_POLLIN)
        outbox_.wake();
}

int64_t Agent::port_request(uint64_t client, uint32_t id, const std::string& address) {
    int held = 0;
    for (const Port& p : ports_)
        if (p.number != 0 && p.client == client) ++held;
    if (held >= ports_per_caller_) {
        log_.note(address, "it holds as many ports as the agent grants one caller");
        return ZUKA_ELIMIT;
    }
    for (uint32_t i = 0; i < kPortSlots; ++i) {
        Port& p = ports_[i];
        if (p.number != 0) continue;
        auto w = std::make_shared<Worker>();
        try {
            w->thread = std::thread([this, w] { work(w); });
        } catch (const std::system_error&) {
            return ZUKA_ENOSPC;  // no thread for its task
        }
        bool made = false;
        {
            std::unique_lock<std::mutex> wl(w->m);
            w->cv.wait(wl, [&] { return w->started; });
            made = w->task != 0;
        }
        if (!made) {
            w->thread.join();
            return ZUKA_ENOSPC;  // no task for it: the kernel's tables are full
        }
        p.generation = p.generation % 0x7FFFFFu + 1;
        p.number = p.generation * kPortSlots + i;
        p.client = client;
        p.id = id;
        p.mailboxes.clear();
        p.worker = std::move(w);
        return p.number;
    }
    return ZUKA_ENOSPC;
}

Port* Agent::find_port(uint64_t client, uint64_t session, uint32_t number) {
    if (session != session_ || number == 0) return nullptr;
    Port& p = ports_[number % kPortSlots];
    if (p.number != number || p.client != client) return nullptr;
    return &p;
}

// With m_ held. The port's task ends after the call it runs, if any; reap_workers joins it.
void Agent::release(Port& p) {
    for (uint32_t mbx : p.mailboxes)
        rt_named_mbx_delete(mbx);
    p.mailboxes.clear();
    p.number = 0;
    p.client = 0;
    if (p.worker != nullptr) {
        {
            std::lock_guard<std::mutex> wl(p.worker->m);
            p.worker->stop = true;
        }
        std::unique_lock<std::mutex> wl(p.worker->m);
        ring(*p.worker, wl);
        retired_.push_back(std::move(p.worker));
        p.worker.reset();
    }
}

int64_t Agent::port_release(uint64_t client, uint32_t number) {
    Port& p = ports_[number % kPortSlots];
    if (p.number != number || p.client != client) return ZUKA_ESTALE;
    release(p);
    return 0;
}

int64_t Agent::call(const RequestHeader& h, const uint32_t* inner, const uint8_t* data,
                    std::vector<uint8_t>& out) {
    std::unique_lock<std::mutex> lock(m_);
    Port* port = find_port(h.client, h.session, h.port);
    if (port == nullptr) return ZUKA_ESTALE;
    const RemoteService* s = find_service(h.service);
    if (s == nullptr) return ZUKA_ENOSYS;
    Transfer t{};
    uint32_t n = 0;
    if (const int64_t r = check_call(h, inner, *s, t, n); r != 0) return r;
    long block[8] = {};
    for (uint32_t i = 0; i < s->words && i < s->local_words; ++i)
        block[i] = static_cast<long>(inner[i]);
    if (t.to_node_buf != 0) block[t.to_node_buf - 1] = reinterpret_cast<long>(data);
    // An rpc's message and reply words are the 32-bit machine's, whatever this node's width:
    // the message comes sign-extended, and the reply goes back as 4 bytes.
    long rpc_reply = 0;
    if (t.to_caller_buf != 0) {
        out.assign(n, 0);
        block[t.to_caller_buf - 1] = s->code == ZS_RPC ? reinterpret_cast<long>(&rpc_reply)
                                                       : reinterpret_cast<long>(out.data());
    }
    if (s->code == ZS_RPC) block[1] = static_cast<int32_t>(inner[1]);
    // Only a use obtained through this port may be given up through it: another caller's use of
    // the same mailbox is the agent's too, and stays.
    auto use = port->mailboxes.end();
    if (s->code == ZS_NAMED_MBX_DELETE) {
        use = std::find(port->mailboxes.begin(), port->mailboxes.end(), inner[0]);
        if (use == port->mailboxes.end()) return ZUKA_EBADH;
    }
    unsigned words = s->local_words;
    if (s->timed) {
        block[words++] = static_cast<long>(static_cast<uint32_t>(kRpcTimeout));
        block[words++] = static_cast<long>(static_cast<uint64_t>(kRpcTimeout) >> 32);
        // The port's task waits for the partner without the agent's tables: the port may go
        // meanwhile, and nothing of it is touched after the call.
        lock.unlock();
    }
    long long result = 0;
    zuka_kernel_call(ZUKA_SRQ(s->local_code, words), block, &result);
    if (s->code == ZS_TYPED_NAMED_MBX_INIT && result > 0)
        port->mailboxes.push_back(static_cast<uint32_t>(result));
    if (s->code == ZS_NAMED_MBX_DELETE && result == 0) port->mailboxes.erase(use);
    if (s->code == ZS_RPC && result >= 0) put_rpc_word(out, rpc_reply);
    // An answer that did not fill the caller's buffer sends nothing back: a failed call answers
    // with its result alone.
    if (result < 0 || (s->code == ZS_MBX_RECEIVE_IF && result != 0)) out.clear();
    return result;
}

int64_t Agent::list(const RequestHeader& h, std::vector<uint8_t>& out) {
    {
        std::lock_guard<std::mutex> lock(m_);
        if (find_port(h.client, h.session, h.port) == nullptr) return ZUKA_ESTALE;
    }
    std::vector<zuka::kernel::ObjectInfo> objects;
    if (!zuka::kernel::list_objects(objects)) return ZUKA_EIO;
    ListHeader head{0, 0, -1};
    int64_t margin = 0;
    if (zuka::kernel::release_margin(&margin)) head.release_margin = margin;
    const size_t n = std::min<size_t>(objects.size(), kMaxRecords);
    head.count = static_cast<uint32_t>(n);
    head.truncated = n < objects.size() ? 1 : 0;
    out.assign(sizeof head + n * sizeof(ObjectRecord), 0);
    memcpy(out.data(), &head, sizeof head);
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    const int64_t coarse = static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    for (size_t i = 0; i < n; ++i) {
        const zuka::kernel::ObjectInfo& o = objects[i];
        ObjectRecord r{};
        r.handle = o.handle;
        r.name = o.name;
        r.kind = static_cast<uint32_t>(o.kind == "task"  ? ObjectKind::Task
                                       : o.kind == "sem" ? ObjectKind::Sem
                                                         : ObjectKind::Mbx);
        r.owner_pid = o.owner_pid;
        r.flags = (o.owner_alive ? kOwnerAlive : 0) | (o.hard ? kHard : 0);
        r.priority = o.priority;
        r.count = o.count;
        r.capacity = o.capacity;
        r.held = o.held;
        r.users = o.users;
        r.sent = o.sent;
        r.refused = o.refused;
        r.busy = o.busy;
        r.overwritten = o.overwritten;
        r.last_write_age = o.last_write != 0 ? std::max<int64_t>(0, coarse - o.last_write) : -1;
        r.last_writer = o.last_writer;
        strncpy(r.state, o.state.c_str(), sizeof r.state - 1);
        r.busy_pid = o.busy_pid;
        memcpy(out.data() + sizeof head + i * sizeof r, &r, sizeof r);
    }
    return static_cast<int64_t>(n);
}

// Takes whole messages of one size without waiting, at most the bytes asked for, so that a tool
// drains a scope's stream in one trip instead of one trip a sample.
int64_t Agent::drain(const RequestHeader& h, const uint32_t* inner, std::vector<uint8_t>& out) {
    std::lock_guard<std::mutex> lock(m_);
    if (find_port(h.client, h.session, h.port) == nullptr) return ZUKA_ESTALE;
    const uint32_t mbx = inner[0], message = inner[1], most = inner[2];
    if (message == 0 || most < message || most > kMaxTransfer) return ZUKA_EINVAL;
    out.assign(most - most % message, 0);
    size_t taken = 0;
    while (taken + message <= out.size()) {
        const int r = rt_mbx_receive_if(mbx, out.data() + taken, static_cast<int>(message));
        if (r != 0) {
            // Nothing taken yet and the mailbox refused: its answer is the caller's.
            if (taken == 0 && r < 0 && r != ZUKA_EWOULDBLOCK) {
                out.clear();
                return r;
            }
            break;
        }
        taken += message;
    }
    out.resize(taken);
    return static_cast<int64_t>(taken);
}

// A look at the oldest whole message, for `zuka --node ADDR mbx peek`: the reader still gets it.
int64_t Agent::peek(const RequestHeader& h, const uint32_t* inner, std::vector<uint8_t>& out) {
    std::lock_guard<std::mutex> lock(m_);
    if (find_port(h.client, h.session, h.port) == nullptr) return ZUKA_ESTALE;
    const uint32_t mbx = inner[0], message = inner[1];
    if (message == 0 || message > kMaxTransfer) return ZUKA_EINVAL;
    out.assign(message, 0);
    const int64_t r = zuka::kernel::peek_mailbox(mbx, out.data(), static_cast<int32_t>(message));
    if (r != 0) out.clear();
    return r;
}

// The timing records of the node's periodic tasks, for `zuka --node ADDR timing | ls -l | top`:
// of one task by name, or of every one with the programs that own the node's objects.
int64_t Agent::timing(const RequestHeader& h, const uint32_t* inner, std::vector<uint8_t>& out) {
    {
        std::lock_guard<std::mutex> lock(m_);
        if (find_port(h.client, h.session, h.port) == nullptr) return ZUKA_ESTALE;
    }
    const uint32_t name = inner[0], flags = inner[1];
    if ((flags & ~kTimingReset) != 0 || (name == 0 && flags != 0)) return ZUKA_EINVAL;
    TimingHeader head{0, 0, 0, kTimingBins, sysconf(_SC_CLK_TCK), uptime_ns()};
    std::vector<TimingRecord> tasks;
    std::vector<ProgramRecord> programs;
    if (name != 0) {
        zuka::kernel::TimingSnapshot t{};
        int32_t owner = 0;
        const int got = zuka::kernel::task_timing(name, &t, &owner);
        if (got == -1) return ZUKA_EBADH;
        TimingRecord r = timing_record(t);
        r.name = name;
        r.owner_pid = owner;
        r.flags = got == -2 ? kTimingBusy : 0;
        tasks.push_back(r);
        if (got == 0 && (flags & kTimingReset) != 0) zuka::kernel::reset_task_timing(name);
    } else {
        std::vector<zuka::kernel::ObjectInfo> objects;
        if (!zuka::kernel::list_objects(objects)) return ZUKA_EIO;
        std::map<int32_t, bool> owners;  // pid: alive
        for (const zuka::kernel::ObjectInfo& o : objects) {
            owners[o.owner_pid] = o.owner_alive;
            if (o.kind != "task" || !o.periodic) continue;
            if (tasks.size() == kMaxTimingRecords) {
                head.truncated = 1;
                continue;
            }
            TimingRecord r = timing_record(o.timing);
            r.handle = o.handle;
            r.name = o.name;
            r.owner_pid = o.owner_pid;
            r.flags = o.timing_busy ? kTimingBusy : 0;
            tasks.push_back(r);
        }
        for (const auto& [pid, alive] : owners) {
            if (programs.size() == kMaxProgramRecords) {
                head.truncated = 1;
                break;
            }
            ProgramRecord p{pid, 0, 0, 0, {}};
            const ProcUse u = alive ? proc_use(pid) : ProcUse{};
            if (!u.name.empty()) {
                p.flags = kProgramKnown;
                p.cpu_ticks = u.ticks;
                p.started_ticks = u.started;
                strncpy(p.name, u.name.c_str(), sizeof p.name - 1);
            }
            programs.push_back(p);
        }
    }
    head.tasks = static_cast<uint32_t>(tasks.size());
    head.programs = static_cast<uint32_t>(programs.size());
    const size_t task_bytes = tasks.size() * sizeof(TimingRecord);
    out.assign(sizeof head + task_bytes + programs.size() * sizeof(ProgramRecord), 0);
    memcpy(out.data(), &head, sizeof head);
    if (!tasks.empty()) memcpy(out.data() + sizeof head, tasks.data(), task_bytes);
    if (!programs.empty())
        memcpy(out.data() + sizeof head + task_bytes, programs.data(),
               programs.size() * sizeof(ProgramRecord));
    return static_cast<int64_t>(tasks.size());
}

void Agent::cut(uint64_t client, const std::string& address, const char* reason) {
    log_.note(address, reason);
    std::lock_guard<std::mutex> lock(m_);
    for (Port& p : ports_)
        if (p.number != 0 && p.client == client) release(p);
}

void Agent::expire_silent(int64_t now) {
    std::lock_guard<std::mutex> lock(m_);
    for (auto it = last_seen_.begin(); it != last_seen_.end();) {
        if (now - it->second < kClientSilence) {
            ++it;
            continue;
        }
        for (Port& p : ports_)
            if (p.number != 0 && p.client == it->first) release(p);
        it = last_seen_.erase(it);
    }
}

void Agent::reap_workers() {
    for (auto it = retired_.begin(); it != retired_.end();) {
        bool done = false;
        {
            std::lock_guard<std::mutex> wl((*it)->m);
            done = (*it)->done;
        }
        if (!done) {
            ++it;
            continue;
        }
        (*it)->thread.join();
        it = retired_.erase(it);
    }
}

void Agent::release_all() {
    {
        std::lock_guard<std::mutex> lock(m_);
        for (Port& p : ports_)
            if (p.number != 0) release(p);
    }
    for (auto& w : retired_)
        w->thread.join();
    retired_.clear();
}

// ZeroMQ asks the handler bound here whether a caller may connect (its ZAP protocol, one request
// a connection): a caller off loopback comes in only with a CURVE key on the allowed list.
constexpr const char* kZapEndpoint = "inproc://zeromq.zap.01";

class Gatekeeper {
  public:
    Gatekeeper(std::vector<PublicKey> allowed, RefusalLog& log)
        : allowed_(std::move(allowed)), log_(log) {}

    // Answers one request waiting on the handler's socket.
    void answer(void* zap) {
        // version, request id, domain, address, routing id, mechanism, credentials...
        std::vector<std::string> parts;
        for (bool more = true; more;) {
            zmq_msg_t m;
            zmq_msg_init(&m);
            if (zmq_msg_recv(&m, zap, ZMQ_DONTWAIT) < 0) {
                zmq_msg_close(&m);
                break;
            }
            if (parts.size() < 8 && zmq_msg_size(&m) <= 256)
                parts.emplace_back(static_cast<const char*>(zmq_msg_data(&m)), zmq_msg_size(&m));
            more = zmq_msg_more(&m) != 0;
            zmq_msg_close(&m);
        }
        if (parts.empty()) return;
        const bool well_formed = parts.size() == 7 && parts[0] == "1.0";
        const bool allowed = well_formed && parts[5] == "CURVE" && parts[6].size() == 32 &&
                             std::any_of(allowed_.begin(), allowed_.end(), [&](const PublicKey& k) {
                                 return memcmp(k.data(), parts[6].data(), 32) == 0;
                             });
        if (!allowed)
            log_.note(well_formed ? parts[3] : "(unknown address)",
                      !well_formed          ? "malformed authentication request"
                      : parts[5] != "CURVE" ? "it does not authenticate with CURVE"
                                            : "its key is not on the allowed list");
        const std::string reply[6] = {"1.0",
                                      parts.size() > 1 ? parts[1] : "",
                                      allowed ? "200" : "400",
                                      allowed ? "OK" : "not allowed",
                                      "",
                                      ""};
        for (int i = 0; i < 6; ++i)
            zmq_send(zap, reply[i].data(), reply[i].size(), i < 5 ? ZMQ_SNDMORE : 0);
    }

  private:
    std::vector<PublicKey> allowed_;
    RefusalLog& log_;
};

// The refusals that never reach the ZAP handler: a caller without CURVE, one that encrypts for
// another server key, one whose secret key does not match the public key it shows. ZeroMQ tells
// them only as events of the router's monitor, which name no peer: the accepted connection's
// descriptor maps to its address, and a failed handshake is followed by the disconnection of its
// connection, which names the descriptor. A thread of its own waits on the monitor and asks the
// address as soon as a connection is accepted: a refused caller's connection is closed one
// handshake later, after which its address can no longer be asked.
constexpr const char* kMonitorEndpoint = "inproc://zuka-net-router-monitor";
constexpr int kWatchedEvents = ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED |
                               ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                               ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL;

class HandshakeWatch {
  public:
    explicit HandshakeWatch(RefusalLog& log) : log_(log) {}

    // Takes the events waiting on the monitor's socket.
    void take(void* monitor) {
        for (;;) {
            zmq_msg_t event;
            zmq_msg_init(&event);
            if (zmq_msg_recv(&event, monitor, ZMQ_DONTWAIT) < 0) {
                zmq_msg_close(&event);
                return;
            }
            uint16_t id = 0;
            uint32_t value = 0;
            if (zmq_msg_size(&event) >= 6) {
                memcpy(&id, zmq_msg_data(&event), 2);
                memcpy(&value, static_cast<const uint8_t*>(zmq_msg_data(&event)) + 2, 4);
            }
            const bool more = zmq_msg_more(&event) != 0;
            zmq_msg_close(&event);
            if (more) {  // the endpoint, which is the agent's own
                zmq_msg_t endpoint;
                zmq_msg_init(&endpoint);
                zmq_msg_recv(&endpoint, monitor, 0);
                zmq_msg_close(&endpoint);
            }
            on_event(id, value);
        }
    }

  private:
    void on_event(uint16_t id, uint32_t value) {
        const int fd = static_cast<int>(value);
        switch (id) {
            case ZMQ_EVENT_ACCEPTED:
                // The accept's record, in the order the descriptor was accepted: a refusal may
                // have closed the connection (and the descriptor may serve another) before this
                // event is read. The connection's own answer where there is no record.
                if (peers_.size() < 4096) {
                    std::string peer = take_accepted_peer(fd);
                    if (peer.empty()) peer = address_of(fd);
                    peers_[fd] = peer.empty() ? "(unknown address)" : peer;
                }
                break;
            case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
                failed_ = value == ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH
                              ? "it does not authenticate with CURVE"
                          : value == ZMQ_PROTOCOL_ERROR_ZMTP_CRYPTOGRAPHIC
                              ? "its CURVE handshake does not verify (it encrypts for another "
                                "server key, or its secret key does not match its public key)"
                              : "its handshake breaks the protocol";
                break;
            case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
                // Also the end of a handshake whose failure was told with its protocol error.
                if (failed_ == nullptr) failed_ = "its handshake failed";
                break;
            case ZMQ_EVENT_DISCONNECTED: {
                auto it = peers_.find(fd);
                if (failed_ != nullptr)
                    log_.note(it != peers_.end() ? it->second : "(unknown address)", failed_);
                failed_ = nullptr;
                if (it != peers_.end()) peers_.erase(it);
                break;
            }
            default:
                break;
        }
    }

    static std::string address_of(int fd) {
        sockaddr_storage a{};
        socklen_t size = sizeof a;
        char text[INET6_ADDRSTRLEN] = "";
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
            if (a.ss_family == AF_INET)
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr, text,
                          sizeof text);
            else if (a.ss_family == AF_INET6)
                inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr, text,
                          sizeof text);
        }
        return text;
    }

    RefusalLog& log_;
    std::map<int, std::string> peers_;  // accepted connections: descriptor, address
    const char* failed_ = nullptr;      // the reason of a handshake that failed, until its end
};

uint64_t draw_session() {
    uint64_t s = 0;
    while (s == 0)
        if (getrandom(&s, sizeof s, 0) != sizeof s) s = static_cast<uint64_t>(now_ns());
    return s;
}

// ZUKA_NET_PORTS_PER_CALLER, or the default; 0 when the setting is no number of ports.
int ports_per_caller_from_environment() {
    const char* text = getenv("ZUKA_NET_PORTS_PER_CALLER");
    if (text == nullptr || *text == '\0') return kDefaultPortsPerCaller;
    char* end = nullptr;
    const long n = strtol(text, &end, 10);
    if (*end != '\0' || n < 1 || n > static_cast<long>(kPortSlots)) return 0;
    return static_cast<int>(n);
}

std::string peer_address(zmq_msg_t* m) {
    const char* a = zmq_msg_gets(m, "Peer-Address");
    return a != nullptr ? a : "(unknown address)";
}

}  // namespace

int serve(const ServeOptions& options) {
    const int port = options.port != 0 ? options.port : net_port_from_environment();
    if (port == 0) {
        fprintf(stderr, "zuka net: ZUKA_NET_PORT is not a port number (1 to 65535)\n");
        return 1;
    }
    const int ports_per_caller = ports_per_caller_from_environment();
    if (ports_per_caller == 0) {
        fprintf(stderr, "zuka net: ZUKA_NET_PORTS_PER_CALLER is no number of ports (1 to %u)\n",
                kPortSlots);
        return 1;
    }
    // Off loopback only callers with an allowed key come in, and only through CURVE.
    const bool secured = !is_loopback_address(options.bind);
    const std::string keys = options.keys_dir.empty() ? keys_directory() : options.keys_dir;
    std::string secret_key, why;
    std::vector<PublicKey> allowed;
    if (secured && (!read_secret_key(keys + "/server.key", secret_key, why) ||
                    !read_allowed(keys + "/allowed", allowed, why))) {
        fprintf(stderr,
                "zuka net: %s is no loopback address, which needs CURVE keys: %s ('zuka net "
                "keygen' makes them)\n",
                options.bind.c_str(), why.c_str());
        return 1;
    }
    // The router thread is a task too: the mailbox calls it answers itself are a task's.
    const ZukaTask self = rt_task_init_schmod(0, 60, 0, 0, 0, 0xFF);
    if (self == 0) {
        fprintf(stderr, "zuka net: cannot become a task of this node's domain\n");
        return 1;
    }
    RefusalLog refusals;
    Outbox outbox;
    void* ctx = zmq_ctx_new();
    // The handler is bound before the agent listens, so no connection comes in unchecked.
    void* zap = nullptr;
    if (secured) {
        zap = zmq_socket(ctx, ZMQ_REP);
        const int zero = 0;
        zmq_setsockopt(zap, ZMQ_LINGER, &zero, sizeof zero);
        zmq_bind(zap, kZapEndpoint);
    }
    Gatekeeper gatekeeper(std::move(allowed), refusals);
    void* router = zmq_socket(ctx, ZMQ_ROUTER);
    if (secured) {
        const int one = 1;
        zmq_setsockopt(router, ZMQ_CURVE_SERVER, &one, sizeof one);
        zmq_setsockopt(router, ZMQ_CURVE_SECRETKEY, secret_key.data(), secret_key.size());
        zmq_setsockopt(router, ZMQ_ZAP_DOMAIN, "zuka", 4);
        explicit_bzero(secret_key.data(), secret_key.size());
    }
    const int zero = 0, one = 1;
    const int64_t max_frame = static_cast<int64_t>(kMaxRequestBytes);
    zmq_setsockopt(router, ZMQ_LINGER, &zero, sizeof zero);
    zmq_setsockopt(router, ZMQ_MAXMSGSIZE, &max_frame, sizeof max_frame);
    zmq_setsockopt(router, ZMQ_SNDHWM, &kPeerQueueMessages, sizeof kPeerQueueMessages);
    zmq_setsockopt(router, ZMQ_RCVHWM, &kPeerInMessages, sizeof kPeerInMessages);
    // A full queue of a caller is an error on the send, not a reply dropped unseen.
    zmq_setsockopt(router, ZMQ_ROUTER_MANDATORY, &one, sizeof one);
    void* monitor = nullptr;
    if (secured && zmq_socket_monitor(router, kMonitorEndpoint, kWatchedEvents) == 0) {
        keep_accepted_peers();  // before the agent listens
        monitor = zmq_socket(ctx, ZMQ_PAIR);
        zmq_setsockopt(monitor, ZMQ_LINGER, &zero, sizeof zero);
        zmq_connect(monitor, kMonitorEndpoint);
    }
    std::atomic<bool> watching{monitor != nullptr};
    std::thread watcher;
    const std::string endpoint = "tcp://" + options.bind + ":" + std::to_string(port);
    if (zmq_bind(router, endpoint.c_str()) != 0) {
        fprintf(stderr, "zuka net: cannot listen on %s: %s\n", endpoint.c_str(),
                zmq_strerror(zmq_errno()));
        if (monitor != nullptr) zmq_close(monitor);
        zmq_close(router);
        if (zap != nullptr) zmq_close(zap);
        zmq_ctx_term(ctx);
        rt_task_delete(self);
        return 1;
    }
    if (monitor != nullptr) {
        // The monitor's socket belongs to the watcher from here on.
        watcher = std::thread([monitor, &watching, &refusals] {
            HandshakeWatch handshakes(refusals);
            while (watching.load()) {
                zmq_pollitem_t item{monitor, 0, ZMQ_POLLIN, 0};
                if (zmq_poll(&item, 1, 200) > 0) handshakes.take(monitor);
            }
        });
    }
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    const uint64_t session = draw_session();
    printf("zuka net: serving on %s (session %016llx%s)\n", endpoint.c_str(),
           static_cast<unsigned long long>(session), secured ? ", CURVE" : "");
    fflush(stdout);

    SharedRouter shared;
    shared.socket = router;
    size_t fd_size = sizeof shared.fd;
    zmq_getsockopt(router, ZMQ_FD, &shared.fd, &fd_size);
    Agent agent(session, ports_per_caller, shared, outbox, refusals);
    std::vector<uint8_t> reply;
    bool outbox_signalled = false;
    while (!g_stop) {
        {
            std::lock_guard<std::mutex> socket_lock(shared.m);
            if (outbox_signalled)
                for (const Unread& u : outbox.take())
                    agent.cut(u.client, u.address, "it does not take its answers");
            // Everything that came is answered before silent callers are judged, so a heartbeat
            // that waited in the queue (a stopped agent resumed) still counts. The last receive,
            // which finds nothing, leaves the socket's descriptor to signal what comes next.
            for (;;) {
                // A request is the caller's routing id and one frame; a message of any other
                // shape is read whole and answered as malformed.
                std::vector<zmq_msg_t> parts;
                for (bool more = true; more;) {
                    parts.emplace_back();
                    zmq_msg_init(&parts.back());
                    const int flags = parts.size() == 1 ? ZMQ_DONTWAIT : 0;
                    if (zmq_msg_recv(&parts.back(), router, flags) < 0) {
                        zmq_msg_close(&parts.back());
                        parts.pop_back();
                        break;
                    }
                    more = zmq_msg_more(&parts.back()) != 0;
                }
                if (parts.empty()) break;
                const std::string peer(static_cast<const char*>(zmq_msg_data(&parts[0])),
                                       zmq_msg_size(&parts[0]));
                // The routing id is the router's own frame; what the caller sent carries its
                // address.
                const std::string address = peer_address(&parts.back());
                uint64_t client = 0;
                bool answered = true;
                if (parts.size() == 2) {
                    answered = agent.handle(peer, address,
                                            static_cast<const uint8_t*>(zmq_msg_data(&parts[1])),
                                            zmq_msg_size(&parts[1]), reply, &client);
                } else {
                    refusals.note(address, "a request of more than one frame");
                    put_reply(reply, 0, session, ZUKA_EINVAL, {});
                }
                if (answered && !send_reply(router, peer, reply))
                    agent.cut(client, address, "it does not take its answers");
                for (zmq_msg_t& m : parts)
                    zmq_msg_close(&m);
            }
        }
        agent.launch_started();
        agent.reap_workers();
        agent.expire_silent(now_ns());
        if (zap == nullptr) {
            // Only descriptors to watch: one poll, without zmq_poll's first look that never
            // waits.
            pollfd fds[2] = {{shared.fd, POLLIN, 0}, {outbox.fd(), POLLIN, 0}};
            if (poll(fds, 2, 200) < 0 && errno != EINTR) break;
            outbox_signalled = (fds[1].revents & POLLIN) != 0;
            continue;
        }
        zmq_pollitem_t items[3] = {{nullptr, shared.fd, ZMQ_POLLIN, 0},
                                   {nullptr, outbox.fd(), ZMQ_POLLIN, 0},
                                   {zap, 0, ZMQ_POLLIN, 0}};
        if (zmq_poll(items, 3, 200) < 0 && zmq_errno() != EINTR) break;
        outbox_signalled = (items[1].revents & ZMQ_POLLIN) != 0;
        if (items[2].revents & ZMQ_POLLIN) gatekeeper.answer(zap);
    }
    agent.release_all();
    if (watcher.joinable()) {
        watching = false;
        watcher.join();
    }
    if (monitor != nullptr) {
        zmq_socket_monitor(router, nullptr, 0);
        zmq_close(monitor);
    }
    zmq_close(router);
    if (zap != nullptr) zmq_close(zap);
    zmq_ctx_term(ctx);
    rt_task_delete(self);
    printf("zuka net: stopped\n");
    return 0;
}

}  // namespace zuka::net
