// Inside the caller's side of the remote-node services: what the calling threads (caller.cpp),
// the mirrors (mirror.cpp) and the network thread (network_thread.cpp) share. One Client per
// program; its mutex guards the slots, the links and the requests in flight. The step touches
// only the mirrors, which are atomics.
#pragma once

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "net/client.h"
#include "net/keys.h"
#include "net/wire.h"

namespace zuka::net::detail {

constexpr int kSlots = 64;
// The call word carries the port above 18 bits of service code: on the 32-bit machine 14 bits,
// so a port stays below 2^14 on either width.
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

extern Mirror g_mirrors[kSlots];

// Wakes the network thread out of its wait, from any thread (the step included: one write to an
// eventfd that never blocks).
void wake_network();
// Set while the network thread waits; the step wakes it only then.
extern std::atomic<bool> g_asleep;
// The eventfd that wake_network writes and the network thread waits on, -1 before the client.
extern std::atomic<int> g_wake_fd;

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

struct Link {
    void* socket = nullptr;
    uint64_t session = 0;  // the agent's, as its last answer said
    int64_t next_heartbeat = 0;
};

std::vector<uint8_t> make_request(Op op, uint64_t client, uint64_t session, uint32_t request,
                                  uint32_t port, uint32_t service, uint32_t transfer,
                                  const uint32_t* inner, uint32_t words, const void* data,
                                  uint32_t bytes);

// At the start of a periodic task's wait for its release: wakes the network thread for what the
// task's step sent, when it sleeps; from then on this thread's sends leave that wake to here.
void wake_after_step();

// The step's road to a mirrored mailbox: overwrite-send and receive-if without the network.
// True when the call was the mirror's, with its result in `result`.
bool mirror_call(uint32_t port, uint32_t code, unsigned long transfer, const long* inner,
                 uint32_t words, long* result);

class Client {
  public:
    Client();

    // The calling threads' side (caller.cpp): each call one trip on the thread's own socket.
    long request_port(uint32_t node, uint32_t id);
    long release_port(long port);
    long call(uint32_t port, uint32_t code, uint32_t transfer, const long* inner, uint32_t words);
    long ask(uint32_t port, Op op, const uint32_t* inner, uint32_t words,
             std::vector<uint8_t>& out);

  private:
    // caller.cpp
    void* open_socket(uint32_t node, bool caller);
    void* caller_socket(uint32_t node);
    static int64_t exchange(void* socket, uint32_t request, const std::vector<uint8_t>& frame,
                            int64_t timeout, Answer& answer);
    template <class Make>
    int64_t trip(std::unique_lock<std::mutex>& lock, uint32_t node, int64_t timeout, Answer& answer,
                 Make make);
    bool keys_for(uint32_t node);

    // mirror.cpp
    void start_mirror(std::unique_lock<std::mutex>& lock, uint32_t port, const uint32_t* wire,
                      uint32_t handle);
    void flush_mirror(std::unique_lock<std::mutex>& lock, uint32_t port);
    void stop_mirror(Slot& s);
    void keep_mirrors(int64_t now);
    void mark_stale(Slot& s, int64_t now);

    // network_thread.cpp
    void run();
    void give_up_late(int64_t now);
    void keep_heartbeats(int64_t now);
    void on_reply(const ReplyHeader& r, const uint8_t* data);
    void send_now(uint32_t node, const std::vector<uint8_t>& frame);
    Link& link(uint32_t node);

    // client.cpp
    uint32_t next_request();
    uint32_t submit(uint32_t node, std::vector<uint8_t> frame, Pending p);
    Slot* slot_of(uint32_t port);

    uint64_t client_id_ = 0;
    int net_port_ = 7130;
    std::mutex mu_;
    // Told when a mirror's outgoing message has been answered or given up, for flush_mirror.
    std::condition_variable sent_;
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

Client& client();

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

}  // namespace zuka::net::detail
