// The network thread of a program and the remote calls of its callers.
//
// A caller (set-up, a tool) talks to a node through a socket of its own thread: it sends its
// request and waits for the answer with that request's id, at most its time-out, so a call costs
// one trip over the network and no hand-over between threads. An answer with another id is the
// late answer of a call given up earlier, and is dropped. The network thread owns the other
// sockets: it sends heartbeats, keeps the mirrors and obtains their ports again.
//
// A mirror has two one-message buffers, each a sequence lock of one writer: the step writes the
// outgoing one and the network thread the incoming one. When the node's agent restarts (its
// session changes) or forgets the program's port (it took the program for dead), the network
// thread obtains a new port and the same mailbox by name again, and the mirror goes on; the step
// sees no difference but the values that were not carried meanwhile.
#include "net/client.h"

#include <arpa/inet.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/keys.h"
#include "net/wire.h"
#include "zuka/clock.h"
#include "zuka/gate.h"
#include "zuka/zuka.h"

namespace zuka::net {
namespace {

constexpr int kSlots = 64;
constexpr uint32_t kPortGenerations = ((1u << 14) - 1) / kSlots - 1;
static_assert(kPortGenerations * kSlots + kSlots < (1u << 14));  // the largest port
constexpr uint32_t kMirrorWords = 512;  // the largest mirrored message: 512 doubles
constexpr int64_t kRetryPause = 200'000'000;
constexpr int kSeqTries = 8;
constexpr uint32_t kToNode23 = transfer_word({2, 3, 0, 0});
constexpr uint32_t kToCaller23 = transfer_word({0, 0, 2, 3});

// One message, one writer: the writer makes `seq` odd, stores, makes it even; a reader copies
// between two equal even reads. Each word is stored with release and loaded with acquire, so a
// reader that sees a word of a newer message also sees the odd count before it and throws the
// copy away; on x86 these are plain moves.
struct SeqBuffer {
    std::atomic<uint32_t> seq{0};
    std::atomic<uint64_t> words[kMirrorWords];

    void write(const void* from, uint32_t n) {
        const uint32_t s = seq.load(std::memory_order_relaxed);
        seq.store(s + 1, std::memory_order_relaxed);
        const uint8_t* bytes = static_cast<const uint8_t*>(from);
        for (uint32_t i = 0; i < n; ++i) {
            uint64_t w;
            memcpy(&w, bytes + 8 * i, 8);
            words[i].store(w, std::memory_order_release);
        }
        seq.store(s + 2, std::memory_order_release);  // pairs with read's first load
    }
    bool read(void* to, uint32_t n) const {
        uint8_t* bytes = static_cast<uint8_t*>(to);
        for (int t = 0; t < kSeqTries; ++t) {
            const uint32_t s = seq.load(std::memory_order_acquire);
            if (s & 1) continue;
            for (uint32_t i = 0; i < n; ++i) {
                const uint64_t w = words[i].load(std::memory_order_acquire);
                memcpy(bytes + 8 * i, &w, 8);
            }
            if (seq.load(std::memory_order_relaxed) == s) return true;
        }
        return false;
    }
};

// What the step touches: atomics only.
struct Mirror {
    std::atomic<uint32_t> port{0};    // the local port while the mirror serves, else 0
    std::atomic<uint32_t> handle{0};  // the handle the program was given for the mailbox
    std::atomic<uint32_t> words{0};   // the message: 8-byte words
    std::atomic<uint32_t> out_dirty{0};
    std::atomic<uint32_t> in_fresh{0};
    std::atomic<uint32_t> reading{0};  // the step reads: the network thread fetches
    SeqBuffer out, in;
};

// Everything else of a local port: the network thread's and the callers', under the client's
// mutex.
struct Slot {
    uint32_t port = 0;  // local port number, 0: free
    uint32_t generation = 0;
    uint32_t node = 0;
    uint32_t id = 0;
    uint32_t agent_port = 0;
    uint64_t session = 0;
    bool mirrored = false;
    uint32_t remote_handle = 0;                         // the mailbox on the node, this session
    uint32_t mbx_name = 0, mbx_size = 0, mbx_type = 0;  // to obtain it again
    bool stale = false;                                 // being obtained again
    bool reopen_busy = false;
    int64_t next_reopen = 0;
    uint32_t send_request = 0, fetch_request = 0;  // in flight, 0 for none
    int64_t next_fetch = 0;
};

Mirror g_mirrors[kSlots];
std::atomic<bool> g_asleep{false};
std::atomic<int> g_wake_fd{-1};

void wake_network() {
    const int fd = g_wake_fd.load(std::memory_order_acquire);
    if (fd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t r = write(fd, &one, sizeof one);  // non-blocking eventfd
    }
}

enum class Purpose { MirrorSend, MirrorFetch, ReopenPort, ReopenMailbox, Heartbeat };

// A request of the network thread waiting for its answer.
struct Pending {
    Purpose purpose;
    int slot = -1;
    uint32_t port = 0;  // the slot's local port when it was sent
    uint32_t node = 0;
    int64_t deadline = 0;
};

// Where a caller's answer goes.
struct Answer {
    uint64_t session = 0;
    void* out = nullptr;
    uint32_t out_len = 0;
    std::vector<uint8_t>* out_bytes = nullptr;  // the whole answer, of any size up to the bound
};

// The sockets of one calling thread, one a node; closed when the thread ends.
struct CallerSockets {
    std::map<uint32_t, void*> by_node;
    ~CallerSockets() {
        for (auto& [node, socket] : by_node)
            zmq_close(socket);
    }
};
thread_local CallerSockets t_sockets;

struct Link {
    void* socket = nullptr;
    uint64_t session = 0;  // the agent's, as its last answer said
    int64_t next_heartbeat = 0;
};

std::vector<uint8_t> make_request(Op op, uint64_t client, uint64_t session, uint32_t request,
                                  uint32_t port, uint32_t service, uint32_t transfer,
                                  const uint32_t* inner, uint32_t words, const void* data,
                                  uint32_t bytes) {
    RequestHeader h{kRequestMagic, static_cast<uint32_t>(op),
                    client,        session,
                    request,       port,
                    service,       transfer,
                    words,         bytes};
    return encode_request(h, inner, words, data, bytes);
}

class Client {
  public:
    Client();

    long request_port(uint32_t node, uint32_t id);
    long release_port(long port);
    long call(uint32_t port, uint32_t code, uint32_t transfer, const long* inner, uint32_t words);
    long ask(uint32_t port, Op op, const uint32_t* inner, uint32_t words,
             std::vector<uint8_t>& out);

  private:
    void* open_socket(uint32_t node, bool caller);
    void* caller_socket(uint32_t node);
    uint32_t next_request();
    static int64_t exchange(void* socket, uint32_t request, const std::vector<uint8_t>& frame,
                            int64_t timeout, Answer& answer);
    template <class Make>
    int64_t trip(std::unique_lock<std::mutex>& lock, uint32_t node, int64_t timeout, Answer& answer,
                 Make make);
    uint32_t submit(uint32_t node, std::vector<uint8_t> frame, Pending p);
    Slot* slot_of(uint32_t port);
    void run();
    void service_link_replies(uint32_t node, Link& link);
    void on_reply(const ReplyHeader& r, const uint8_t* data);
    void keep_mirrors(int64_t now);
    void mark_stale(Slot& s, int64_t now);
    void send_now(uint32_t node, const std::vector<uint8_t>& frame);
    Link& link(uint32_t node);
    bool keys_for(uint32_t node);

    uint64_t client_id_ = 0;
    int net_port_ = 7130;
    std::mutex mu_;
    Slot slots_[kSlots];
    std::map<uint32_t, Link> links_;
    std::map<uint32_t, Pending> pending_;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> outbox_;
    uint32_t next_request_ = 1;
    // Read once, when the first node off loopback is asked for a port.
    bool keys_read_ = false;
    bool keys_ok_ = false;
    CallerKeys keys_;
    void* ctx_ = nullptr;
    std::thread thread_;
};

Client& client() {
    // Never destroyed: the network thread may still run while the program exits.
    static Client* c = new Client();
    return *c;
}

Client::Client() {
    while (client_id_ == 0)
        if (getrandom(&client_id_, sizeof client_id_, 0) != sizeof client_id_)
            client_id_ = static_cast<uint64_t>(now_ns()) ^ static_cast<uint64_t>(getpid());
    net_port_ = net_port_from_environment();
    ctx_ = zmq_ctx_new();
    g_wake_fd.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), std::memory_order_release);
    thread_ = std::thread([this] { run(); });
    thread_.detach();
}

// A DEALER to the node's agent. A caller's queues a request only on a finished connection, so a
// request to a node that is down is never carried to it after its caller has given up.
void* Client::open_socket(uint32_t node, bool caller) {
    void* s = zmq_socket(ctx_, ZMQ_DEALER);
    const int zero = 0, one = 1, hwm = caller ? 16 : 1000, ivl = 100, ivl_max = 1000;
    zmq_setsockopt(s, ZMQ_LINGER, &zero, sizeof zero);
    zmq_setsockopt(s, ZMQ_SNDHWM, &hwm, sizeof hwm);
    zmq_setsockopt(s, ZMQ_RCVHWM, &hwm, sizeof hwm);
    zmq_setsockopt(s, ZMQ_RECONNECT_IVL, &ivl, sizeof ivl);
    zmq_setsockopt(s, ZMQ_RECONNECT_IVL_MAX, &ivl_max, sizeof ivl_max);
    if (caller) zmq_setsockopt(s, ZMQ_IMMEDIATE, &one, sizeof one);
    if (!is_loopback_node(node) && keys_ok_) {
        zmq_setsockopt(s, ZMQ_CURVE_SERVERKEY, keys_.server_public.data(), 40);
        zmq_setsockopt(s, ZMQ_CURVE_PUBLICKEY, keys_.public_key.data(), 40);
        zmq_setsockopt(s, ZMQ_CURVE_SECRETKEY, keys_.secret_key.data(), 40);
    }
    in_addr a{};
    a.s_addr = node;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    const std::string endpoint = "tcp://" + std::string(text) + ":" + std::to_string(net_port_);
    zmq_connect(s, endpoint.c_str());
    return s;
}

Link& Client::link(uint32_t node) {
    Link& l = links_[node];
    if (l.socket == nullptr) l.socket = open_socket(node, false);
    return l;
}

// Under the mutex: the keys are read under it.
void* Client::caller_socket(uint32_t node) {
    void*& s = t_sockets.by_node[node];
    if (s == nullptr) s = open_socket(node, true);
    return s;
}

uint32_t Client::next_request() {
    const uint32_t request = next_request_;
    next_request_ = next_request_ == UINT32_MAX ? 1 : next_request_ + 1;
    return request;
}

// Sends the frame and waits for the answer to its request, at most `timeout`, without the mutex.
int64_t Client::exchange(void* socket, uint32_t request, const std::vector<uint8_t>& frame,
                         int64_t timeout, Answer& answer) {
    const int64_t deadline = now_ns() + timeout;
    const auto wait = [&](short events) {
        const int64_t left = deadline - now_ns();
        if (left <= 0) return false;
        zmq_pollitem_t item{socket, 0, events, 0};
        zmq_poll(&item, 1, static_cast<long>((left + 999'999) / 1'000'000));
        return true;
    };
    // No connection yet (or none any more): the request waits here, not in a queue.
    while (zmq_send(socket, frame.data(), frame.size(), ZMQ_DONTWAIT) < 0) {
        if (zmq_errno() != EAGAIN && zmq_errno() != EINTR) return ZUKA_ENONODE;
        if (!wait(ZMQ_POLLOUT)) return ZUKA_ETIMEDOUT;
    }
    for (;;) {
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        if (zmq_msg_recv(&msg, socket, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&msg);
            if (!wait(ZMQ_POLLIN)) return ZUKA_ETIMEDOUT;
            continue;
        }
        const size_t size = zmq_msg_size(&msg);
        const auto* bytes = static_cast<const uint8_t*>(zmq_msg_data(&msg));
        ReplyHeader r{};
        if (size >= sizeof r) memcpy(&r, bytes, sizeof r);
        const bool ours = size >= sizeof r && !zmq_msg_more(&msg) && r.magic == kReplyMagic &&
                          r.data_bytes == size - sizeof r && r.data_bytes <= kMaxTransfer &&
                          r.request == request;
        if (ours) {
            const uint8_t* data = bytes + sizeof r;
            answer.session = r.session;
            if (answer.out != nullptr && r.data_bytes > 0)
                memcpy(answer.out, data,
                       r.data_bytes < answer.out_len ? r.data_bytes : answer.out_len);
            if (answer.out_bytes != nullptr) answer.out_bytes->assign(data, data + r.data_bytes);
        }
        zmq_msg_close(&msg);
        if (ours) return r.result;  // else a late answer to a call given up before
    }
}

// Called with the mutex held: sends the request that make(id) builds to the node on this thread's
// socket, and waits for its answer at most `timeout` with the mutex released.
template <class Make>
int64_t Client::trip(std::unique_lock<std::mutex>& lock, uint32_t node, int64_t timeout,
                     Answer& answer, Make make) {
    void* socket = caller_socket(node);
    const uint32_t request = next_request();
    const std::vector<uint8_t> frame = make(request);
    lock.unlock();
    return exchange(socket, request, frame, timeout, answer);
}

uint32_t Client::submit(uint32_t node, std::vector<uint8_t> frame, Pending p) {
    const uint32_t request = next_request();
    memcpy(frame.data() + offsetof(RequestHeader, request), &request, sizeof request);
    p.node = node;
    pending_[request] = p;
    outbox_.emplace_back(node, std::move(frame));
    return request;
}

Slot* Client::slot_of(uint32_t port) {
    if (port == 0) return nullptr;
    Slot& s = slots_[(port - 1) % kSlots];
    return s.port == port ? &s : nullptr;
}

// A node off loopback is reached through CURVE only, with the caller's keys from the keys folder;
// without them it is no node of this program's (the reason goes to standard error, once).
bool Client::keys_for(uint32_t node) {
    if (is_loopback_node(node)) return true;
    if (!keys_read_) {
        keys_read_ = true;
        std::string why;
        keys_ok_ = read_caller_keys(keys_directory(), keys_, why);
        if (!keys_ok_)
            fprintf(stderr, "zuka: nodes off loopback need CURVE keys: %s ('zuka net keygen')\n",
                    why.c_str());
    }
    return keys_ok_;
}

long Client::request_port(uint32_t node, uint32_t id) {
    if (net_port_ == 0) return ZUKA_EINVAL;
    std::unique_lock lock(mu_);
    if (!keys_for(node)) return ZUKA_ENONODE;
    Answer answer;
    const int64_t r = trip(lock, node, kCallTimeout, answer, [&](uint32_t request) {
        return make_request(Op::PortRequest, client_id_, 0, request, 0, id, 0, nullptr, 0, nullptr,
                            0);
    });
    if (r <= 0) return r;
    const uint64_t session = answer.session;
    lock.lock();
    for (int i = 0; i < kSlots; ++i) {
        Slot& s = slots_[i];
        if (s.port != 0) continue;
        // The call word carries the port above 18 bits of service code: on the 32-bit machine
        // 14 bits, so a port stays below 2^14 on either width.
        s = Slot{0, s.generation % kPortGenerations + 1};
        s.port = s.generation * kSlots + static_cast<uint32_t>(i) + 1;
        s.node = node;
        s.id = id;
        s.agent_port = static_cast<uint32_t>(r);
        s.session = session;
        return s.port;
    }
    // No room here: the node's port goes back at once.
    submit(node,
           make_request(Op::PortRelease, client_id_, session, 0, static_cast<uint32_t>(r), 0, 0,
                        nullptr, 0, nullptr, 0),
           Pending{Purpose::Heartbeat});
    wake_network();
    return ZUKA_ENOSPC;
}

long Client::release_port(long port) {
    std::unique_lock lock(mu_);
    Slot* s = port > 0 ? slot_of(static_cast<uint32_t>(port)) : nullptr;
    if (s == nullptr) return ZUKA_ESTALE;
    Mirror& m = g_mirrors[(s->port - 1) % kSlots];
    m.port.store(0, std::memory_order_release);
    s->port = 0;  // whatever the node answers, the port is no longer this program's
    Answer answer;
    return trip(lock, s->node, kCallTimeout, answer, [&](uint32_t request) {
        return make_request(Op::PortRelease, client_id_, s->session, request, s->agent_port, 0, 0,
                            nullptr, 0, nullptr, 0);
    });
}

long Client::call(uint32_t port, uint32_t code, uint32_t transfer, const long* inner,
                  uint32_t words) {
    Transfer t{};
    if (!decode_transfer(transfer, words, &t)) return ZUKA_EINVAL;
    uint32_t wire[kMaxInnerWords] = {};
    for (uint32_t i = 0; i < words; ++i)
        wire[i] = static_cast<uint32_t>(inner[i]);
    const void* data = nullptr;
    uint32_t bytes = 0;
    void* out = nullptr;
    uint32_t out_len = 0;
    if (t.to_node_buf != 0) {
        const long n = inner[t.to_node_len - 1];
        data = reinterpret_cast<const void*>(inner[t.to_node_buf - 1]);
        if (n < 0 || n > static_cast<long>(kMaxTransfer) || (n > 0 && data == nullptr))
            return ZUKA_EINVAL;
        bytes = static_cast<uint32_t>(n);
        wire[t.to_node_buf - 1] = 0;
    }
    if (t.to_caller_buf != 0) {
        const long n = inner[t.to_caller_len - 1];
        out = reinterpret_cast<void*>(inner[t.to_caller_buf - 1]);
        if (n < 0 || n > static_cast<long>(kMaxTransfer) || (n > 0 && out == nullptr))
            return ZUKA_EINVAL;
        out_len = static_cast<uint32_t>(n);
        wire[t.to_caller_buf - 1] = 0;
    }
    // An rpc's reply word travels as a signed 32-bit value, whatever the caller's long.
    int32_t rpc_reply = 0;
    long* rpc_word = nullptr;
    if (code == ZS_RPC && t.to_caller_buf != 0) {
        if (out_len != sizeof(long) && out_len != kRpcReplyBytes) return ZUKA_EINVAL;
        if (out_len == sizeof(long)) {
            rpc_word = static_cast<long*>(out);
            out = &rpc_reply;
        }
        out_len = kRpcReplyBytes;
        wire[t.to_caller_len - 1] = kRpcReplyBytes;
    }
    std::unique_lock lock(mu_);
    Slot* s = slot_of(port);
    if (s == nullptr) return ZUKA_ESTALE;
    // The program knows its mirrored mailbox by the handle of the first session.
    Mirror& m = g_mirrors[(s->port - 1) % kSlots];
    if (s->mirrored && words >= 1 && code != ZS_TYPED_NAMED_MBX_INIT &&
        wire[0] == m.handle.load(std::memory_order_relaxed)) {
        if (s->stale) return ZUKA_ESTALE;
        wire[0] = s->remote_handle;
    }
    const int64_t timeout = code == ZS_RPC || code == ZS_RPCX ? kRpcCallTimeout : kCallTimeout;
    Answer answer;
    answer.out = out;
    answer.out_len = out_len;
    const int64_t r = trip(lock, s->node, timeout, answer, [&](uint32_t request) {
        return make_request(Op::Call, client_id_, s->session, request, s->agent_port, code,
                            transfer, wire, words, data, bytes);
    });
    if (rpc_word != nullptr && r > 0) *rpc_word = rpc_reply;
    lock.lock();
    // A one-message mailbox of whole 8-byte words obtained through the port becomes a mirror.
    s = slot_of(port);
    if (s != nullptr && code == ZS_TYPED_NAMED_MBX_INIT && r > 0 && !s->mirrored && words == 3 &&
        inner[1] > 0 && inner[1] % 8 == 0 && inner[1] <= static_cast<long>(8 * kMirrorWords)) {
        s->mirrored = true;
        s->remote_handle = static_cast<uint32_t>(r);
        s->mbx_name = wire[0];
        s->mbx_size = wire[1];
        s->mbx_type = wire[2];
        m.handle.store(static_cast<uint32_t>(r), std::memory_order_relaxed);
        m.words.store(wire[1] / 8, std::memory_order_relaxed);
        m.out_dirty.store(0, std::memory_order_relaxed);
        m.in_fresh.store(0, std::memory_order_relaxed);
        m.reading.store(0, std::memory_order_relaxed);
        m.port.store(port, std::memory_order_release);  // pairs with the step's acquire
    }
    return r;
}

long Client::ask(uint32_t port, Op op, const uint32_t* inner, uint32_t words,
                 std::vector<uint8_t>& out) {
    if (words > kMaxInnerWords) return ZUKA_EINVAL;
    std::unique_lock lock(mu_);
    Slot* s = slot_of(port);
    if (s == nullptr) return ZUKA_ESTALE;
    std::vector<uint8_t> bytes;
    Answer answer;
    answer.out_bytes = &bytes;
    const int64_t r = trip(lock, s->node, kCallTimeout, answer, [&](uint32_t request) {
        return make_request(op, client_id_, s->session, request, s->agent_port, 0, 0, inner, words,
                            nullptr, 0);
    });
    out = std::move(bytes);
    return r;
}

void Client::send_now(uint32_t node, const std::vector<uint8_t>& frame) {
    // Never waits: a full queue to a node that does not read drops the request, and its
    // requester's time-out tells.
    zmq_send(link(node).socket, frame.data(), frame.size(), ZMQ_DONTWAIT);
}

void Client::on_reply(const ReplyHeader& r, const uint8_t* data) {
    auto it = pending_.find(r.request);
    if (it == pending_.end()) return;  // given up, or never asked
    Pending p = it->second;
    auto l = links_.find(p.node);
    if (l != links_.end()) l->second.session = r.session;
    Slot* s = p.slot >= 0 ? &slots_[p.slot] : nullptr;
    if (s != nullptr && s->port != p.port) s = nullptr;  // released meanwhile
    Mirror* m = s != nullptr ? &g_mirrors[p.slot] : nullptr;
    const int64_t now = now_ns();
    switch (p.purpose) {
        case Purpose::MirrorSend:
            if (s != nullptr && s->send_request == r.request) {
                s->send_request = 0;
                if (r.result == ZUKA_ESTALE || r.result == ZUKA_EBADH) {
                    m->out_dirty.store(1, std::memory_order_relaxed);  // carried after reopening
                    mark_stale(*s, now);
                }
            }
            break;
        case Purpose::MirrorFetch:
            if (s != nullptr && s->fetch_request == r.request) {
                s->fetch_request = 0;
                const uint32_t words = m->words.load(std::memory_order_relaxed);
                if (r.result == 0 && r.data_bytes == 8 * words) {
                    uint64_t msg[kMirrorWords];
                    memcpy(msg, data, 8ull * words);
                    m->in.write(msg, words);
                    m->in_fresh.store(1, std::memory_order_release);
                } else if (r.result == ZUKA_ESTALE || r.result == ZUKA_EBADH) {
                    mark_stale(*s, now);
                }
            }
            break;
        case Purpose::ReopenPort:
            if (s != nullptr) {
                if (r.result > 0) {
                    s->agent_port = static_cast<uint32_t>(r.result);
                    s->session = r.session;
                    const uint32_t inner[3] = {s->mbx_name, s->mbx_size, s->mbx_type};
                    Pending q{Purpose::ReopenMailbox, p.slot, p.port};
                    q.deadline = now + kCallTimeout;
                    submit(s->node,
                           make_request(Op::Call, client_id_, s->session, 0, s->agent_port,
                                        ZS_TYPED_NAMED_MBX_INIT, 0, inner, 3, nullptr, 0),
                           q);
                } else {
                    s->reopen_busy = false;
                    s->next_reopen = now + kRetryPause;
                }
            }
            break;
        case Purpose::ReopenMailbox:
            if (s != nullptr) {
                s->reopen_busy = false;
                if (r.result > 0) {
                    s->remote_handle = static_cast<uint32_t>(r.result);
                    s->stale = false;
                    s->send_request = s->fetch_request = 0;
                } else {
                    s->next_reopen = now + kRetryPause;
                }
            }
            break;
        case Purpose::Heartbeat:
            break;
    }
    pending_.erase(it);
}

void Client::mark_stale(Slot& s, int64_t now) {
    if (!s.mirrored || s.stale) return;
    s.stale = true;
    s.reopen_busy = false;
    s.next_reopen = now;
}

void Client::keep_mirrors(int64_t now) {
    for (int i = 0; i < kSlots; ++i) {
        Slot& s = slots_[i];
        Mirror& m = g_mirrors[i];
        if (s.port == 0 || !s.mirrored) continue;
        if (s.stale) {
            if (!s.reopen_busy && now >= s.next_reopen) {
                s.reopen_busy = true;
                Pending p{Purpose::ReopenPort, i, s.port};
                p.deadline = now + kCallTimeout;
                submit(s.node,
                       make_request(Op::PortRequest, client_id_, 0, 0, 0, s.id, 0, nullptr, 0,
                                    nullptr, 0),
                       p);
            }
            continue;
        }
        const uint32_t words = m.words.load(std::memory_order_relaxed);
        if (s.send_request == 0 && m.out_dirty.load(std::memory_order_seq_cst) != 0) {
            m.out_dirty.store(0, std::memory_order_seq_cst);
            uint64_t msg[kMirrorWords];
            if (!m.out.read(msg, words)) {
                m.out_dirty.store(1, std::memory_order_relaxed);  // the step writes: next round
            } else {
                const uint32_t inner[3] = {s.remote_handle, 0, 8 * words};
                Pending p{Purpose::MirrorSend, i, s.port};
                p.deadline = now + kCallTimeout;
                s.send_request =
                    submit(s.node,
                           make_request(Op::Call, client_id_, s.session, 0, s.agent_port,
                                        ZS_MBX_OVRWR_SEND, kToNode23, inner, 3, msg, 8 * words),
                           p);
            }
        }
        if (s.fetch_request == 0 && m.reading.load(std::memory_order_relaxed) != 0 &&
            now >= s.next_fetch) {
            s.next_fetch = now + kMirrorPoll;
            const uint32_t inner[3] = {s.remote_handle, 0, 8 * words};
            Pending p{Purpose::MirrorFetch, i, s.port};
            p.deadline = now + kCallTimeout;
            s.fetch_request =
                submit(s.node,
                       make_request(Op::Call, client_id_, s.session, 0, s.agent_port,
                                    ZS_MBX_RECEIVE_IF, kToCaller23, inner, 3, nullptr, 0),
                       p);
        }
    }
}

void Client::run() {
    const int wake_fd = g_wake_fd.load(std::memory_order_acquire);
    std::vector<zmq_pollitem_t> items;
    std::vector<uint32_t> nodes;
    std::vector<uint8_t> buf;
    for (;;) {
        int timeout_ms = 100;
        {
            std::unique_lock lock(mu_);
            const int64_t now = now_ns();
            // Requests whose time is up are given up: a mirror's is sent again.
            for (auto it = pending_.begin(); it != pending_.end();) {
                const Pending& p = it->second;
                if (now < p.deadline) {
                    ++it;
                    continue;
                }
                Slot* s = p.slot >= 0 && slots_[p.slot].port == p.port ? &slots_[p.slot] : nullptr;
                if (s != nullptr) {
                    if (p.purpose == Purpose::MirrorSend && s->send_request == it->first) {
                        s->send_request = 0;
                        g_mirrors[p.slot].out_dirty.store(1, std::memory_order_relaxed);
                    }
                    if (p.purpose == Purpose::MirrorFetch && s->fetch_request == it->first)
                        s->fetch_request = 0;
                    if (p.purpose == Purpose::ReopenPort || p.purpose == Purpose::ReopenMailbox) {
                        s->reopen_busy = false;
                        s->next_reopen = now + kRetryPause;
                    }
                }
                it = pending_.erase(it);
            }
            keep_mirrors(now);
            // Heartbeats keep the ports of every node this program holds ports on.
            bool reading = false;
            for (int i = 0; i < kSlots; ++i) {
                Slot& s = slots_[i];
                if (s.port == 0) continue;
                reading |= s.mirrored && g_mirrors[i].reading.load(std::memory_order_relaxed);
                Link& l = link(s.node);
                if (now >= l.next_heartbeat) {
                    l.next_heartbeat = now + kHeartbeat;
                    Pending p{Purpose::Heartbeat};
                    p.deadline = now + kCallTimeout;
                    submit(s.node,
                           make_request(Op::Heartbeat, client_id_, 0, 0, 0, 0, 0, nullptr, 0,
                                        nullptr, 0),
                           p);
                }
                // A heartbeat's answer with another session: the agent restarted.
                if (l.session != 0 && l.session != s.session) mark_stale(s, now);
            }
            for (auto& [node, frame] : outbox_)
                send_now(node, frame);
            outbox_.clear();
            items.clear();
            nodes.clear();
            items.push_back({nullptr, wake_fd, ZMQ_POLLIN, 0});
            for (auto& [node, l] : links_) {
                items.push_back({l.socket, 0, ZMQ_POLLIN, 0});
                nodes.push_back(node);
            }
            if (reading) timeout_ms = 1;
        }
        // The step wakes this thread only when it is about to sleep; the second look closes
        // the race with a step that stored its message just before.
        g_asleep.store(true, std::memory_order_seq_cst);
        bool dirty = false;
        for (Mirror& m : g_mirrors)
            dirty |= m.port.load(std::memory_order_relaxed) != 0 &&
                     m.out_dirty.load(std::memory_order_seq_cst) != 0;
        zmq_poll(items.data(), static_cast<int>(items.size()), dirty ? 0 : timeout_ms);
        g_asleep.store(false, std::memory_order_seq_cst);
        if (items[0].revents & ZMQ_POLLIN) {
            uint64_t n;
            [[maybe_unused]] ssize_t r = read(wake_fd, &n, sizeof n);
        }
        std::unique_lock lock(mu_);
        for (size_t i = 1; i < items.size(); ++i) {
            if (!(items[i].revents & ZMQ_POLLIN)) continue;
            void* socket = items[i].socket;
            for (;;) {
                zmq_msg_t msg;
                zmq_msg_init(&msg);
                if (zmq_msg_recv(&msg, socket, ZMQ_DONTWAIT) < 0) {
                    zmq_msg_close(&msg);
                    break;
                }
                const size_t size = zmq_msg_size(&msg);
                ReplyHeader r{};
                if (size >= sizeof r && !zmq_msg_more(&msg)) {
                    memcpy(&r, zmq_msg_data(&msg), sizeof r);
                    if (r.magic == kReplyMagic && r.data_bytes == size - sizeof r &&
                        r.data_bytes <= kMaxTransfer)
                        on_reply(r, static_cast<const uint8_t*>(zmq_msg_data(&msg)) + sizeof r);
                }
                zmq_msg_close(&msg);
            }
        }
    }
}

}  // namespace

long request_port(uint32_t node, uint32_t id) {
    if (node == 0) return ZUKA_EINVAL;
    return client().request_port(node, id);
}

long release_port(uint32_t node, long port) {
    (void)node;  // the port alone names it: ports of this program are unique over its nodes
    return client().release_port(port);
}

long node_request(long port, Op op, const uint32_t* inner, uint32_t words,
                  std::vector<uint8_t>& out) {
    // Compared unsigned: a long of 32 bits holds no UINT32_MAX.
    if (port <= 0 || static_cast<unsigned long>(port) > UINT32_MAX) return ZUKA_ESTALE;
    return client().ask(static_cast<uint32_t>(port), op, inner, words, out);
}

long remote_call(unsigned long word, unsigned long transfer, long* inner, int size) {
    if (inner == nullptr || size <= 0 || size % static_cast<int>(sizeof(long)) != 0 ||
        size / sizeof(long) > kMaxInnerWords || (word >> 18) > UINT32_MAX || transfer > UINT32_MAX)
        return ZUKA_EINVAL;
    const uint32_t port = static_cast<uint32_t>(word >> 18);
    const uint32_t code = static_cast<uint32_t>(word & 0x3FFFFu);
    const uint32_t words = static_cast<uint32_t>(size / sizeof(long));
    // The step's road: the mirror of the port's mailbox, atomics only.
    if (port != 0 && words == 3 && (code == ZS_MBX_OVRWR_SEND || code == ZS_MBX_RECEIVE_IF)) {
        Mirror& m = g_mirrors[(port - 1) % kSlots];
        if (m.port.load(std::memory_order_acquire) == port &&
            m.handle.load(std::memory_order_relaxed) == static_cast<uint32_t>(inner[0])) {
            const uint32_t n = m.words.load(std::memory_order_relaxed);
            if (inner[1] == 0 || inner[2] != static_cast<long>(8 * n)) return ZUKA_EINVAL;
            if (code == ZS_MBX_OVRWR_SEND) {
                if (transfer != kToNode23) return ZUKA_EINVAL;
                m.out.write(reinterpret_cast<const void*>(inner[1]), n);
                m.out_dirty.store(1, std::memory_order_seq_cst);
                if (g_asleep.load(std::memory_order_seq_cst) &&
                    g_asleep.exchange(false, std::memory_order_seq_cst))
                    wake_network();
                return 0;
            }
            if (transfer != kToCaller23) return ZUKA_EINVAL;
            if (m.reading.load(std::memory_order_relaxed) == 0)
                m.reading.store(1, std::memory_order_relaxed);
            if (m.in_fresh.exchange(0, std::memory_order_acquire) == 0) return ZUKA_EWOULDBLOCK;
            if (!m.in.read(reinterpret_cast<void*>(inner[1]), n)) {
                m.in_fresh.store(1, std::memory_order_relaxed);  // being written: next step
                return ZUKA_EBUSY;
            }
            return 0;
        }
    }
    return client().call(port, code, static_cast<uint32_t>(transfer), inner, words);
}

}  // namespace zuka::net
