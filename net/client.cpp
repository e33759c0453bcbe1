// The caller's side of the remote-node services: one Client per program, its ports and the
// public calls that the kernel's remote services and the tools reach.
//
// A caller (set-up, a tool) talks to a node through a socket of its own thread (caller.cpp); the
// network thread (network_thread.cpp) owns the other sockets: it sends heartbeats, keeps the
// mirrors (mirror.cpp) and obtains their ports again.
#include "net/client.h"

#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>
#include <zmq.h>

#include <stddef.h>

#include "net/client_internal.h"
#include "zuka/clock.h"
#include "zuka/gate.h"
#include "zuka/zuka.h"

namespace zuka::net {
namespace detail {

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

uint32_t Client::next_request() {
    const uint32_t request = next_request_;
    next_request_ = next_request_ == UINT32_MAX ? 1 : next_request_ + 1;
    return request;
}

// Queues a request of the network thread; it goes out at the thread's next round.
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

}  // namespace detail

long request_port(uint32_t node, uint32_t id) {
    if (node == 0) return ZUKA_EINVAL;
    return detail::client().request_port(node, id);
}

long release_port(uint32_t node, long port) {
    (void)node;  // the port alone names it: ports of this program are unique over its nodes
    return detail::client().release_port(port);
}

long node_request(long port, Op op, const uint32_t* inner, uint32_t words,
                  std::vector<uint8_t>& out) {
    // Compared unsigned: a long of 32 bits holds no UINT32_MAX.
    if (port <= 0 || static_cast<unsigned long>(port) > UINT32_MAX) return ZUKA_ESTALE;
    return detail::client().ask(static_cast<uint32_t>(port), op, inner, words, out);
}

void before_period_sleep() {
    detail::wake_after_step();
}

long remote_call(unsigned long word, unsigned long transfer, long* inner, int size) {
    if (inner == nullptr || size <= 0 || size % static_cast<int>(sizeof(long)) != 0 ||
        size / sizeof(long) > kMaxInnerWords || (word >> 18) > UINT32_MAX || transfer > UINT32_MAX)
        return ZUKA_EINVAL;
    const uint32_t port = static_cast<uint32_t>(word >> 18);
    const uint32_t code = static_cast<uint32_t>(word & 0x3FFFFu);
    const uint32_t words = static_cast<uint32_t>(size / sizeof(long));
    long result = 0;
    if (detail::mirror_call(port, code, transfer, inner, words, &result)) return result;
    return detail::client().call(port, code, static_cast<uint32_t>(transfer), inner, words);
}

}  // namespace zuka::net
