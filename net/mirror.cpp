// The mirrors: the mailbox a program obtains through a port (service 77) gets a local copy of one
// message each way, so a hard real-time step never waits on the network.
//
// A mirror has two one-message buffers, each a sequence lock of one writer: the step writes the
// outgoing one and the network thread the incoming one. When the node's agent restarts (its
// session changes) or forgets the program's port (it took the program for dead), the network
// thread obtains a new port and the same mailbox by name again, and the mirror goes on; the step
// sees no difference but the values that were not carried meanwhile.
#include "net/client_internal.h"
#include "zuka/clock.h"
#include "zuka/gate.h"
#include "zuka/zuka.h"

namespace zuka::net::detail {

Mirror g_mirrors[kSlots];

namespace {

// A thread that waits for periods (a model's step) wakes the network thread once a step, when it
// is about to sleep, instead of at the first send that finds it asleep: the step makes no system
// call for the network, and the values of one step leave together. Any other thread wakes it at
// once.
thread_local bool t_periodic = false;
thread_local bool t_wake_owed = false;

void wake_if_asleep() {
    if (g_asleep.load(std::memory_order_seq_cst) &&
        g_asleep.exchange(false, std::memory_order_seq_cst))
        wake_network();
}

}  // namespace

void wake_after_step() {
    t_periodic = true;
    if (!t_wake_owed) return;
    t_wake_owed = false;
    // The network thread looks at every dirty mirror after it says it sleeps; what a send stored
    // before this look is either seen there or finds it asleep here.
    wake_if_asleep();
}

// The step's road: atomics only, and at most one write to the network thread's eventfd (at the
// end of a periodic task's step, see wake_after_step).
bool mirror_call(uint32_t port, uint32_t code, unsigned long transfer, const long* inner,
                 uint32_t words, long* result) {
    if (port == 0 || words != 3 || (code != ZS_MBX_OVRWR_SEND && code != ZS_MBX_RECEIVE_IF))
        return false;
    Mirror& m = g_mirrors[(port - 1) % kSlots];
    if (m.port.load(std::memory_order_acquire) != port ||
        m.handle.load(std::memory_order_relaxed) != static_cast<uint32_t>(inner[0]))
        return false;
    const uint32_t n = m.words.load(std::memory_order_relaxed);
    if (inner[1] == 0 || inner[2] != static_cast<long>(8 * n)) {
        *result = ZUKA_EINVAL;
        return true;
    }
    if (code == ZS_MBX_OVRWR_SEND) {
        if (transfer != kToNode23) {
            *result = ZUKA_EINVAL;
            return true;
        }
        m.out.write(reinterpret_cast<const void*>(inner[1]), n);
        m.out_dirty.store(1, std::memory_order_seq_cst);
        if (t_periodic)
            t_wake_owed = true;
        else
            wake_if_asleep();
        *result = 0;
        return true;
    }
    if (transfer != kToCaller23) {
        *result = ZUKA_EINVAL;
        return true;
    }
    // The first read starts the network thread's fetching at once, not at the end of its wait.
    if (m.reading.load(std::memory_order_relaxed) == 0) {
        m.reading.store(1, std::memory_order_seq_cst);
        wake_if_asleep();
    }
    if (m.in_fresh.exchange(0, std::memory_order_acquire) == 0) {
        *result = ZUKA_EWOULDBLOCK;
        return true;
    }
    if (!m.in.read(reinterpret_cast<void*>(inner[1]), n)) {
        m.in_fresh.store(1, std::memory_order_relaxed);  // being written: next step
        *result = ZUKA_EBUSY;
        return true;
    }
    *result = 0;
    return true;
}

// With the mutex held: the mailbox {name, size, type} that the node gave as `handle` through the
// port becomes the port's mirror. A message already waiting on the node is fetched once before
// set-up returns (at most kCallTimeout), so the first input call gives it as a local receive
// would; the step cannot reach the mirror before set-up returns, so this thread is the incoming
// buffer's only writer meanwhile.
void Client::start_mirror(std::unique_lock<std::mutex>& lock, uint32_t port, const uint32_t* wire,
                          uint32_t handle) {
    Slot* s = slot_of(port);
    if (s == nullptr || s->mirrored) return;
    Mirror& m = g_mirrors[(port - 1) % kSlots];
    const uint32_t words = wire[1] / 8;
    s->mirrored = true;
    s->remote_handle = handle;
    s->mbx_name = wire[0];
    s->mbx_size = wire[1];
    s->mbx_type = wire[2];
    m.handle.store(handle, std::memory_order_relaxed);
    m.words.store(words, std::memory_order_relaxed);
    m.out_dirty.store(0, std::memory_order_relaxed);
    m.in_fresh.store(0, std::memory_order_relaxed);
    m.reading.store(0, std::memory_order_relaxed);

    const uint32_t inner[3] = {handle, 0, 8 * words};
    std::vector<uint8_t> message;
    Answer answer;
    answer.out_bytes = &message;
    const int64_t r = trip(lock, s->node, kCallTimeout, answer, [&](uint32_t request) {
        return make_request(Op::Call, client_id_, s->session, request, s->agent_port,
                            ZS_MBX_RECEIVE_IF, kToCaller23, inner, 3, nullptr, 0);
    });
    lock.lock();
    s = slot_of(port);
    if (s == nullptr || !s->mirrored) return;
    if (r == 0 && message.size() == 8ull * words) {
        m.in.write(message.data(), words);
        m.in_fresh.store(1, std::memory_order_relaxed);  // published with the port below
    }
    m.port.store(port, std::memory_order_release);  // pairs with the step's acquire
}

// With the mutex held: waits until what the step last sent through the port is on the node (the
// network thread's overwrite-send of it answered), at most kFlushTimeout. The calls that follow on
// the caller's own socket (delete, the port's release) would otherwise overtake the message on
// the network thread's link, and the node would never see the last value.
void Client::flush_mirror(std::unique_lock<std::mutex>& lock, uint32_t port) {
    Mirror& m = g_mirrors[(port - 1) % kSlots];
    const auto on_its_way = [&] {
        const Slot* s = slot_of(port);
        return s != nullptr && s->mirrored &&
               (s->send_request != 0 || m.out_dirty.load(std::memory_order_seq_cst) != 0);
    };
    const int64_t deadline = now_ns() + kFlushTimeout;
    while (on_its_way()) {
        const int64_t left = deadline - now_ns();
        if (left <= 0) return;
        wake_network();
        sent_.wait_for(lock, std::chrono::nanoseconds(left));
    }
}

// With the mutex held: the program gives the mailbox up, so the network thread neither carries
// nor fetches for it any more, nor obtains it again when the node forgot it.
void Client::stop_mirror(Slot& s) {
    g_mirrors[(s.port - 1) % kSlots].port.store(0, std::memory_order_release);
    s.mirrored = false;
    s.stale = false;
    s.send_request = s.fetch_request = 0;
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

}  // namespace zuka::net::detail
