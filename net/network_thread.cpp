// The network thread of a program: it owns the sockets of the links to the nodes, sends the
// heartbeats, carries the mirrors' messages both ways and obtains their ports again. It waits on
// the links and on an eventfd that callers and the step write to wake it.
#include <unistd.h>
#include <zmq.h>

#include "net/client_internal.h"
#include "zuka/clock.h"
#include "zuka/gate.h"
#include "zuka/zuka.h"

namespace zuka::net::detail {

std::atomic<bool> g_asleep{false};
std::atomic<int> g_wake_fd{-1};

void wake_network() {
    const int fd = g_wake_fd.load(std::memory_order_acquire);
    if (fd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t r = write(fd, &one, sizeof one);  // non-blocking eventfd
    }
}

Link& Client::link(uint32_t node) {
    Link& l = links_[node];
    if (l.socket == nullptr) l.socket = open_socket(node, false);
    return l;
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
                sent_.notify_all();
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

// Requests whose time is up are given up: a mirror's is sent again.
void Client::give_up_late(int64_t now) {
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
                sent_.notify_all();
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
}

// Heartbeats keep the ports of every node this program holds ports on.
void Client::keep_heartbeats(int64_t now) {
    for (int i = 0; i < kSlots; ++i) {
        Slot& s = slots_[i];
        if (s.port == 0) continue;
        Link& l = link(s.node);
        if (now >= l.next_heartbeat) {
            l.next_heartbeat = now + kHeartbeat;
            Pending p{Purpose::Heartbeat};
            p.deadline = now + kCallTimeout;
            submit(s.node,
                   make_request(Op::Heartbeat, client_id_, 0, 0, 0, 0, 0, nullptr, 0, nullptr, 0),
                   p);
        }
        // A heartbeat's answer with another session: the agent restarted.
        if (l.session != 0 && l.session != s.session) mark_stale(s, now);
    }
}

void Client::run() {
    const int wake_fd = g_wake_fd.load(std::memory_order_acquire);
    std::vector<zmq_pollitem_t> items;
    for (;;) {
        // Nothing to do but heartbeats: a wake-up comes from a caller or a step. A mirror that
        // the step reads is fetched every kMirrorPoll.
        int timeout_ms = 100;
        // The mirrors whose newest message can go now: one whose last send is still on its way
        // waits for that answer, which wakes this thread, so its new message does not make the
        // thread spin meanwhile.
        bool can_send[kSlots] = {};
        {
            std::unique_lock lock(mu_);
            const int64_t now = now_ns();
            give_up_late(now);
            keep_mirrors(now);
            keep_heartbeats(now);
            for (auto& [node, frame] : outbox_)
                send_now(node, frame);
            outbox_.clear();
            items.clear();
            items.push_back({nullptr, wake_fd, ZMQ_POLLIN, 0});
            for (auto& [node, l] : links_)
                items.push_back({l.socket, 0, ZMQ_POLLIN, 0});
            for (int i = 0; i < kSlots; ++i)
                can_send[i] = slots_[i].port != 0 && slots_[i].mirrored && !slots_[i].stale &&
                              slots_[i].send_request == 0;
        }
        // The step wakes this thread only when it is about to sleep; the second look closes
        // the race with a step that stored its message, or read for the first time, just before.
        g_asleep.store(true, std::memory_order_seq_cst);
        bool dirty = false;
        for (int i = 0; i < kSlots; ++i) {
            Mirror& m = g_mirrors[i];
            if (m.port.load(std::memory_order_relaxed) == 0) continue;
            dirty |= can_send[i] && m.out_dirty.load(std::memory_order_seq_cst) != 0;
            if (m.reading.load(std::memory_order_seq_cst) != 0) timeout_ms = 1;
        }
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

}  // namespace zuka::net::detail
