// Named mailboxes: byte queues of a fixed capacity in the arena heap. Sends and receives move
// whole messages or nothing; the overwrite-send makes room by dropping the oldest bytes, so the
// newest message is always stored.
//
// The data operations are the hot paths of a hard real-time step, and none of them waits on
// another program. Readers take no lock at all: they copy, check that no overwrite moved under
// them (the sequence stays even and unchanged) and commit by moving `head` with one
// compare-and-swap. Writers of one mailbox exclude each other with a claim they try for a
// bounded time before they answer "busy"; an append never disturbs a reader, and an overwrite
// that drops old bytes makes the sequence odd while it does.
#include <string.h>
#include <unistd.h>

#include "kernel/inspect.h"
#include "kernel/internal.h"
#include "kernel/services.h"

namespace zuka::kernel {
namespace {

constexpr int kClaimTries = 200;
constexpr int kReadTries = 64;

// The claim value of this thread: its program's slot + 1 in the low byte, so the reaper knows
// whose it is, and a number of the thread above, so a thread that lost its claim to a reaper
// never releases the next holder's.
uint32_t writer_token() {
    static std::atomic<uint32_t> threads{0};
    thread_local uint32_t token = 0;
    if (token == 0) token = (threads.fetch_add(1, std::memory_order_relaxed) + 1) << 8;
    return token | static_cast<uint32_t>(my_proc() + 1);
}

// Most messages of a step are a few doubles: those move without a call into the C library.
inline void copy_bytes(uint8_t* to, const uint8_t* from, uint32_t n) {
    if (n > 64) {
        memcpy(to, from, n);
        return;
    }
    for (; n >= 8; n -= 8, to += 8, from += 8)
        memcpy(to, from, 8);
    for (; n > 0; --n)
        *to++ = *from++;
}

void put_bytes(uint8_t* buf, uint32_t capacity, uint64_t pos, const uint8_t* src, uint32_t n) {
    const uint32_t at = static_cast<uint32_t>(pos % capacity);
    const uint32_t first = capacity - at < n ? capacity - at : n;
    copy_bytes(buf + at, src, first);
    park(Park::MbxWrite);
    if (first < n) copy_bytes(buf, src + first, n - first);
}

void take_bytes(const uint8_t* buf, uint32_t capacity, uint64_t pos, uint8_t* dst, uint32_t n) {
    const uint32_t at = static_cast<uint32_t>(pos % capacity);
    const uint32_t first = capacity - at < n ? capacity - at : n;
    copy_bytes(dst, buf + at, first);
    park(Park::MbxRead);
    if (first < n) copy_bytes(dst + first, buf, n - first);
}

// A mailbox as one call sees it: its buffer and capacity read once and checked against the heap,
// so that a slot that changes its life during the call never sends a copy outside that buffer.
struct View {
    ObjSlot* slot;
    uint8_t* buffer;
    uint32_t capacity;
};

// A mailbox buffer this thread found to be the mailbox's own heap chunk.
struct Checked {
    uint32_t handle;  // 0: none
    uint32_t capacity;
    uint64_t buffer;
};
constexpr int kCheckedSlots = 64;
thread_local Checked t_checked[kCheckedSlots];

// Checks the block and finds the live mailbox; 0 or the error result.
[[gnu::always_inline]] inline int64_t open_block(Arena* a, const long* b, View* view, uint32_t* n,
                                                 uint8_t** buf) {
    if (a == nullptr) return ZUKA_EIO;
    const uint32_t handle = arg_u32(b, 0);
    ObjSlot* s = lookup(a, handle, Kind::Mbx);
    if (s == nullptr) return ZUKA_EBADH;
    const int32_t size = arg_i32(b, 2);
    *buf = arg_ptr<uint8_t>(b, 1);
    const uint64_t buffer = s->mbx.buffer;
    const uint32_t capacity = s->mbx.capacity;
    if (size <= 0 || static_cast<uint32_t>(size) > capacity || *buf == nullptr) return ZUKA_EINVAL;
    // The buffer must be this mailbox's own heap chunk, whatever the arena says: a damaged offset
    // or capacity is refused before a byte moves. The thread keeps what it found last for each
    // slot, so that a mailbox used at every step is looked up in the heap once: a chunk stays
    // the mailbox's until the mailbox goes, which changes its handle, and any other offset or
    // capacity in the slot is checked again.
    Checked& c = t_checked[handle_index(handle) % kCheckedSlots];
    if (c.handle != handle || c.buffer != buffer || c.capacity != capacity) {
        if (capacity > static_cast<uint32_t>(kMaxMessage) ||
            !heap_holds(a, buffer, capacity, buffer_tag(a, s)))
            return damaged("a mailbox's buffer is no heap chunk of its capacity");
        c = {handle, capacity, buffer};
    }
    *view = {s, at(a, buffer), capacity};
    *n = static_cast<uint32_t>(size);
    return 0;
}

// One more of a count that only the holder of the writer claim moves: a relaxed load and store,
// no locked instruction on the hot path. The claim's acquire and release order them between
// writers.
inline void bump(std::atomic<uint64_t>& count, uint64_t by = 1) {
    count.store(count.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// A ZUKA_EBUSY answer, from anyone: relaxed, a count only.
inline int64_t busy(ObjSlot* s) {
    s->mbx.busy.fetch_add(1, std::memory_order_relaxed);
    return ZUKA_EBUSY;
}

// The coarse clock costs a fraction of the precise one and is good enough to say when a mailbox
// was last written.
inline int64_t coarse_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

[[gnu::always_inline]] inline int64_t claim_writer(Arena* a, ObjSlot* s, uint32_t handle,
                                                   uint32_t token) {
    for (int i = 0; i < kClaimTries; ++i) {
        uint32_t expected = 0;
        if (s->mbx.writer.compare_exchange_weak(expected, token, std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
            // Deleted between the lookup and the claim: the claim is not ours to use.
            if (lookup(a, handle, Kind::Mbx) != s) {
                s->mbx.writer.compare_exchange_strong(token, 0, std::memory_order_release);
                return ZUKA_EBADH;
            }
            return 0;
        }
        if (expected == kWriterFinal) return ZUKA_EBADH;
        cpu_relax();
    }
    return busy(s);  // another writer holds it: a stopped one, or a long copy
}

int64_t write_message(const long* b, bool overwrite) {
    Arena* a = arena();
    View v{};
    uint32_t n = 0;
    uint8_t* src = nullptr;
    if (int64_t r = open_block(a, b, &v, &n, &src); r != 0) return r;
    ObjSlot* s = v.slot;
    const uint32_t token = writer_token();
    if (int64_t r = claim_writer(a, s, arg_u32(b, 0), token); r != 0) return r;
    const uint32_t capacity = v.capacity;
    uint8_t* buf = v.buffer;
    const uint64_t t = s->tail.load(std::memory_order_relaxed);  // only writers move it
    uint64_t h = s->head.load(std::memory_order_acquire);
    int64_t result = 0;
    if (t - h > capacity) {
        result = damaged("a mailbox holds more than its capacity");
    } else if (capacity - (t - h) >= n) {
        // Room enough: the bytes go where no reader looks until the tail moves.
        put_bytes(buf, capacity, t, src, n);
        s->tail.store(t + n, std::memory_order_release);
    } else if (!overwrite) {
        result = n;  // no room for all of it: nothing is stored
        bump(s->mbx.refused);
    } else {
        // Drop the oldest bytes. Readers that copy meanwhile see the odd sequence and retry.
        const uint64_t seq = s->seq.load(std::memory_order_relaxed);
        s->seq.store(seq + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);  // pairs with the readers' fence
        uint64_t dropped = 0;
        while (capacity - (t - h) < n) {
            if (s->head.compare_exchange_weak(h, t + n - capacity, std::memory_order_acq_rel)) {
                dropped = t + n - capacity - h;
                break;
            }
        }
        put_bytes(buf, capacity, t, src, n);
        s->tail.store(t + n, std::memory_order_release);
        s->seq.store(seq + 2, std::memory_order_release);
        bump(s->mbx.overwritten, dropped);
    }
    if (result == 0) {
        bump(s->mbx.sent);
        // Relaxed: a tool's reading, ordered with nothing. The pid was kept at attach, not
        // asked of the system.
        s->mbx.last_write.store(coarse_now(), std::memory_order_relaxed);
        s->mbx.last_writer.store(g_my_pid.load(std::memory_order_relaxed),
                                 std::memory_order_relaxed);
    }
    s->mbx.writer.store(0, std::memory_order_release);
    return result;
}

}  // namespace

void release_mbx_writer(Arena*, ObjSlot* s, int proc) {
    uint32_t w = s->mbx.writer.load(std::memory_order_acquire);
    if (w == 0 || w == kWriterFinal || (w & 0xFF) != static_cast<uint32_t>(proc + 1)) return;
    // Its writer died. Bytes it put beyond the tail were never published; an overwrite it left
    // half done has torn the content, so that content goes.
    const uint64_t seq = s->seq.load(std::memory_order_relaxed);
    if (seq & 1) {
        s->head.store(s->tail.load(std::memory_order_relaxed), std::memory_order_relaxed);
        s->seq.store(seq + 1, std::memory_order_release);
    }
    s->mbx.writer.compare_exchange_strong(w, 0, std::memory_order_release);
}

bool try_finalize_mbx(Arena* a, ObjSlot* s) {
    if (state_of(s).phase != Phase::Dying) return false;
    uint32_t expected = 0;
    if (!s->mbx.writer.compare_exchange_strong(expected, kWriterFinal, std::memory_order_acq_rel))
        return false;  // a writer still copies: the next reap frees it
    heap_free(a, s->mbx.buffer);
    s->mbx.buffer = 0;
    // Readers that copied from the old buffer fail their check on the changed sequence.
    s->seq.store((s->seq.load(std::memory_order_relaxed) | 1) + 1, std::memory_order_release);
    s->head.store(s->tail.load(std::memory_order_relaxed), std::memory_order_release);
    release_slot(s);
    return true;
}

bool drop_mbx_user(Arena* a, ObjSlot* s, int proc) {
    const uint32_t h = handle_of(a, s);
    // A mailbox the dead program never opened is passed over without its lock.
    if (std::atomic_ref<uint16_t>(s->mbx.refs[proc]).load(std::memory_order_relaxed) == 0)
        return true;
    {
        ObjLock lock(a, s, LockWait::Try);
        if (lock.error() == ZUKA_EBUSY) return false;
        if (lock.error() != 0 || lookup(a, h, Kind::Mbx) != s) return true;
        MbxData& m = s->mbx;
        if (m.refs[proc] == 0) return true;
        m.refs[proc] = 0;
        for (uint16_t r : m.refs)
            if (r != 0) return true;
        begin_delete(s, h);
    }
    try_finalize_mbx(a, s);
    return true;
}

namespace {

// One more use of a live mailbox by this program; the handle, or 0.
int64_t add_user(Arena* a, ObjSlot* s, int32_t size) {
    const uint32_t h = handle_of(a, s);
    ObjLock lock(a, s);
    if (lock.error() != 0 || lookup(a, h, Kind::Mbx) != s) return 0;
    // The same name and capacity give every program the same mailbox; a mailbox of another
    // capacity under that name could never carry this program's messages.
    if (s->mbx.capacity != static_cast<uint32_t>(size)) return -1;
    if (s->mbx.refs[my_proc()] == UINT16_MAX) return -1;
    ++s->mbx.refs[my_proc()];
    return h;
}

int64_t mbx_open(const long* b, bool exclusive) {
    const uint32_t name = arg_u32(b, 0);
    const int32_t size = arg_i32(b, 1);
    const int32_t type = arg_i32(b, 2);
    Arena* a = arena();
    if (a == nullptr || !valid_name(name) || size <= 0 || size > kMaxMessage || type < 0 ||
        type > 7)
        return 0;
    reap_dead(a);
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (ObjSlot* s = find_by_name(a, name)) {
            if (exclusive || state_of(s).kind != Kind::Mbx) return 0;
            int64_t h = add_user(a, s, size);
            if (h != 0) return h > 0 ? h : 0;
            continue;  // it went meanwhile
        }
        ObjSlot* s = begin_object(a, Kind::Mbx, name);
        if (s == nullptr) return 0;
        const uint64_t buffer = heap_alloc(a, static_cast<uint64_t>(size), buffer_tag(a, s));
        if (buffer == 0) {
            abandon_object(a, s);
            return 0;
        }
        s->mbx.buffer = buffer;
        s->mbx.capacity = static_cast<uint32_t>(size);
        s->mbx.type = type;
        s->mbx.refs[my_proc()] = 1;
        s->head.store(s->tail.load(std::memory_order_relaxed), std::memory_order_relaxed);
        ObjSlot* winner = nullptr;
        if (publish_object(a, s, &winner) == Publish::Won) return handle_of(a, s);
        heap_free(a, buffer);  // another program created it at the same instant
        if (exclusive) return 0;
        if (winner != nullptr && state_of(winner).kind == Kind::Mbx) {
            int64_t h = add_user(a, winner, size);
            if (h != 0) return h > 0 ? h : 0;
        }
    }
    return 0;
}

}  // namespace

int64_t svc_mbx_init(const long* b) {
    return mbx_open(b, false);
}

int64_t svc_mbx_create(const long* b) {
    return mbx_open(b, true);
}

int64_t svc_mbx_delete(const long* b) {
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    reap_dead(a);
    const uint32_t h = arg_u32(b, 0);
    ObjSlot* s = lookup(a, h, Kind::Mbx);
    if (s == nullptr) return ZUKA_EBADH;
    {
        ObjLock lock(a, s);
        if (lock.error() != 0) return lock.error();
        if (lookup(a, h, Kind::Mbx) != s) return ZUKA_EBADH;
        MbxData& m = s->mbx;
        // Only a program that opened the mailbox gives up a use of it.
        if (m.refs[my_proc()] == 0) return ZUKA_EBADH;
        if (--m.refs[my_proc()] > 0) return 0;
        for (uint16_t r : m.refs)
            if (r != 0) return 0;
        begin_delete(s, h);
    }
    try_finalize_mbx(a, s);  // else the writer that copies now leaves it to the next reap
    return 0;
}

int64_t svc_mbx_send_if(const long* b) {
    return write_message(b, false);
}

int64_t svc_mbx_ovrwr_send(const long* b) {
    return write_message(b, true);
}

namespace {

// Copies the oldest whole message of n bytes, and takes it (moves the head past it) when `take`;
// a look leaves it for the mailbox's reader.
int64_t read_message(const long* b, bool take) {
    Arena* a = arena();
    View v{};
    uint32_t n = 0;
    uint8_t* dst = nullptr;
    if (int64_t r = open_block(a, b, &v, &n, &dst); r != 0) return r;
    ObjSlot* s = v.slot;
    const uint32_t capacity = v.capacity;
    const uint8_t* buf = v.buffer;
    for (int i = 0; i < kReadTries; ++i) {
        const uint64_t seq = s->seq.load(std::memory_order_acquire);
        if (seq & 1) {  // an overwrite is under way
            cpu_relax();
            continue;
        }
        uint64_t h = s->head.load(std::memory_order_acquire);
        const uint64_t t = s->tail.load(std::memory_order_acquire);
        if (t - h > capacity) continue;  // the head moved between the two loads
        if (t - h < n) return n;         // no whole message: nothing is taken
        take_bytes(buf, capacity, h, dst, n);
        std::atomic_thread_fence(std::memory_order_acquire);  // pairs with the writers' fence
        if (s->seq.load(std::memory_order_relaxed) != seq) continue;
        // The head moves on only if nobody else took these bytes or dropped them meanwhile; a
        // look only checks that they were still there when the copy ended.
        if (!take) {
            if (s->head.load(std::memory_order_acquire) == h) return 0;
        } else if (s->head.compare_exchange_strong(h, h + n, std::memory_order_acq_rel)) {
            return 0;
        }
    }
    return busy(s);
}

}  // namespace

int64_t svc_mbx_receive_if(const long* b) {
    return read_message(b, true);
}

int64_t peek_mailbox(uint32_t handle, void* buf, int32_t size) {
    const long b[3] = {static_cast<long>(handle), reinterpret_cast<long>(buf), size};
    return read_message(b, false);
}

int64_t svc_mbx_info(const long* b) {
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    ObjSlot* s = lookup(a, arg_u32(b, 0), Kind::Mbx);
    if (s == nullptr) return ZUKA_EBADH;
    const uint64_t held =
        s->tail.load(std::memory_order_acquire) - s->head.load(std::memory_order_acquire);
    if (int* capacity = arg_ptr<int>(b, 1)) *capacity = static_cast<int>(s->mbx.capacity);
    if (int* out = arg_ptr<int>(b, 2))
        *out = static_cast<int>(held > s->mbx.capacity ? s->mbx.capacity : held);
    return 0;
}

}  // namespace zuka::kernel
