// The calling threads' side: a block's set-up and end, a tool. Each calling thread talks to a
// node through a socket of its own: it sends its request and waits for the answer with that
// request's id, at most its time-out, so a call costs one trip over the network and no hand-over
// between threads. An answer with another id is the late answer of a call given up earlier, and
// is dropped.
#include <arpa/inet.h>
#include <stdio.h>
#include <zmq.h>

#include <algorithm>
#include <string>

#include "net/client_internal.h"
#include "zuka/clock.h"
#include "zuka/gate.h"
#include "zuka/zuka.h"

namespace zuka::net::detail {
namespace {

// The sockets of one calling thread, one a node; closed when the thread ends.
struct CallerSockets {
    std::map<uint32_t, void*> by_node;
    ~CallerSockets() {
        for (auto& [node, socket] : by_node)
            zmq_close(socket);
    }
};
thread_local CallerSockets t_sockets;

}  // namespace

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

// Under the mutex: the keys are read under it.
void* Client::caller_socket(uint32_t node) {
    void*& s = t_sockets.by_node[node];
    if (s == nullptr) s = open_socket(node, true);
    return s;
}

// Sends the frame and waits for the answer to its request, at most `timeout`, without the mutex.
int64_t Client::exchange(void* socket, uint32_t request, const std::vector<uint8_t>& frame,
                         int64_t timeout, Answer& answer) {
    const int64_t deadline = now_ns() + timeout;
    const auto left_ms = [&]() -> int {
        const int64_t left = deadline - now_ns();
        if (left <= 0) return 0;
        return static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 3'600'000));
    };
    // The request goes out at once where the connection takes it; only a full or missing
    // connection waits. No connection yet (or none any more): the request waits here, not in a
    // queue.
    while (zmq_send(socket, frame.data(), frame.size(), ZMQ_DONTWAIT) < 0) {
        if (zmq_errno() != EAGAIN && zmq_errno() != EINTR) return ZUKA_ENONODE;
        const int ms = left_ms();
        if (ms == 0) return ZUKA_ETIMEDOUT;
        zmq_pollitem_t item{socket, 0, ZMQ_POLLOUT, 0};
        zmq_poll(&item, 1, ms);
    }
    // The answer is waited for inside the receive itself, with the time left as its time-out:
    // a separate poll before each receive costs the waiting thread several system calls more.
    for (;;) {
        const int ms = left_ms();
        if (ms == 0) return ZUKA_ETIMEDOUT;
        zmq_setsockopt(socket, ZMQ_RCVTIMEO, &ms, sizeof ms);
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        if (zmq_msg_recv(&msg, socket, 0) < 0) {
            zmq_msg_close(&msg);
            if (zmq_errno() != EAGAIN && zmq_errno() != EINTR) return ZUKA_ENONODE;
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
    flush_mirror(lock, static_cast<uint32_t>(port));
    s = slot_of(static_cast<uint32_t>(port));
    if (s == nullptr) return ZUKA_ESTALE;
    if (s->mirrored) stop_mirror(*s);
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
    // The program knows its mirrored mailbox by the handle of the first session. What the step
    // sent to it reaches the node before any other call on it does.
    Mirror& m = g_mirrors[(s->port - 1) % kSlots];
    if (s->mirrored && words >= 1 && code != ZS_TYPED_NAMED_MBX_INIT &&
        wire[0] == m.handle.load(std::memory_order_relaxed)) {
        flush_mirror(lock, port);
        s = slot_of(port);
        if (s == nullptr) return ZUKA_ESTALE;
        const bool stale = s->stale;
        wire[0] = s->remote_handle;
        if (code == ZS_NAMED_MBX_DELETE) stop_mirror(*s);
        if (stale) return ZUKA_ESTALE;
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
    // A one-message mailbox of whole 8-byte words obtained through the port becomes a mirror.
    if (code == ZS_TYPED_NAMED_MBX_INIT && r > 0 && words == 3 && inner[1] > 0 &&
        inner[1] % 8 == 0 && inner[1] <= static_cast<long>(8 * kMirrorWords)) {
        lock.lock();
        start_mirror(lock, port, wire, static_cast<uint32_t>(r));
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

}  // namespace zuka::net::detail
