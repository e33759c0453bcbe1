// What the kernel's units share: the attached arena, object states and locks, handles, the heap,
// waiting and waking.
#pragma once

#include <stdint.h>
#include <time.h>

#include "kernel/arena.h"
#include "zuka/clock.h"
#include "zuka/zuka.h"

namespace zuka::kernel {

// The arena of this process's domain, attached (and this process registered) on first use;
// null when the domain cannot be attached (the reason went to standard error once). Every call
// asks for it, so the attached case is one load here.
extern std::atomic<Arena*> g_ready;
extern std::atomic<int> g_my_proc;
// This program's pid, kept beside its slot so that a hot path needs no system call for it.
extern std::atomic<int32_t> g_my_pid;
Arena* arena_slow();
inline Arena* arena() {
    Arena* a = g_ready.load(std::memory_order_acquire);
    return a != nullptr ? a : arena_slow();
}
// This process's slot.
inline int my_proc() {
    return g_my_proc.load(std::memory_order_relaxed);
}

// A damaged arena: says what was found once per process (on standard error) and gives the
// result every service returns for it.
int64_t damaged(const char* what);

// Handles: the slot index in the low bits, the slot's generation above it.
inline uint32_t make_handle(int index, uint32_t generation) {
    return (generation << kIndexBits) | static_cast<uint32_t>(index);
}
inline int handle_index(uint32_t h) {
    return static_cast<int>(h & ((1u << kIndexBits) - 1));
}
inline uint32_t handle_generation(uint32_t h) {
    return h >> kIndexBits;
}
inline int slot_index(Arena* a, const ObjSlot* s) {
    return static_cast<int>(s - a->objects);
}
inline SlotState state_of(const ObjSlot* s) {
    return unpack_state(s->state.load(std::memory_order_acquire));
}
// The handle of a slot as its state word says now.
uint32_t handle_of(Arena* a, const ObjSlot* s);

// Live objects by handle and by name; null for anything else (free, dying, stale, other kind).
inline ObjSlot* lookup(Arena* a, uint32_t handle, Kind kind) {
    const uint32_t generation = handle_generation(handle);
    if (generation == 0 || generation > kMaxGeneration) return nullptr;
    ObjSlot* s = &a->objects[handle_index(handle)];
    const SlotState st = state_of(s);
    if (st.phase != Phase::Live || st.kind != kind || st.generation != generation) return nullptr;
    return s;
}
// Also a dying object, for the waiters that must still learn it is gone.
ObjSlot* lookup_any(Arena* a, uint32_t handle);
ObjSlot* find_by_name(Arena* a, uint32_t name);
bool valid_name(uint32_t name);
// The process slot of an object's owner, or -1 when the state word names none that exists.
int owner_of(const ObjSlot* s);

// Creating an object: claim a free slot (its data zeroed, the mailbox positions kept), fill it,
// then publish it under its name. Publishing settles any race with another program claiming the
// same name: the loser's slot goes back and it learns the winner, if that one is live already.
ObjSlot* begin_object(Arena* a, Kind kind, uint32_t name);  // null when the table is full
enum class Publish { Won, Lost };
Publish publish_object(Arena* a, ObjSlot* s, ObjSlot** winner);
void abandon_object(Arena* a, ObjSlot* s);
// Deleting: the first to move a live object to Dying deletes it; then release_slot frees it.
bool begin_delete(ObjSlot* s, uint32_t handle);
void release_slot(ObjSlot* s);

// How long a lock is waited for: up to the bound, after which the call answers "busy"; or not at
// all, for those that only look at an object or clean up after the dead and come back later.
enum class LockWait { Bounded, Try };

// An object's own lock. A lock found with its owner dead is repaired (per kind) before use; one
// held beyond the bound gives ZUKA_EBUSY, so no call waits forever on a stopped program.
class ObjLock {
  public:
    ObjLock(Arena* a, ObjSlot* s, LockWait wait = LockWait::Bounded);
    ~ObjLock() { unlock(); }
    int64_t error() const { return error_; }  // 0 when held
    void unlock();
    ObjLock(const ObjLock&) = delete;
    ObjLock& operator=(const ObjLock&) = delete;

  private:
    ObjSlot* s_;
    int64_t error_ = 0;
};
void repair_slot(Arena* a, ObjSlot* s);  // after its lock's owner died inside it

// Runs op(a, slot, lock) under the lock of the live object of that kind named by the handle,
// checked again once the lock is held; the error result when there is none or the lock is busy.
template <class Op>
int64_t with_locked(uint32_t h, Kind kind, Op op) {
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    ObjSlot* s = lookup(a, h, kind);
    if (s == nullptr) return ZUKA_EBADH;
    ObjLock lock(a, s);
    if (lock.error() != 0) return lock.error();
    if (lookup(a, h, kind) != s) return ZUKA_EBADH;
    return op(a, s, lock);
}

// Dead programs. A program whose lease is found with its owner dead has died; the first to find
// it claims its reaping (true, with the slot's life), which it ends with release_dead_proc:
// `done` frees the slot, else the claim goes back for another reaper to finish.
bool claim_dead_proc(Arena* a, int proc, uint32_t* life);
void release_dead_proc(Arena* a, int proc, uint32_t life, bool done);

// Programs that died: their tasks go, their references are dropped, their claims released. Each
// dead program is reaped by one program at a time, and a reaper never waits: an object whose lock
// another program holds is left for a later reap, and with it the rest of that dead program.
int reap_dead(Arena* a);  // dead programs removed
// How a task is destroyed: by its own program (waits for locks up to their bound, and goes on
// without one that stays busy), or by a reaper (tries each lock once; false when it must come
// back because one was busy).
bool destroy_task(Arena* a, ObjSlot* t, int64_t why, LockWait wait = LockWait::Bounded);
bool drop_sem_user(Arena* a, ObjSlot* s, int proc);  // false: its lock was busy
bool drop_mbx_user(Arena* a, ObjSlot* s, int proc);
void release_mbx_writer(Arena* a, ObjSlot* s, int proc);
bool try_finalize_mbx(Arena* a, ObjSlot* s);

// The calling thread's task, null when it is none.
ObjSlot* current_task(Arena* a);
uint32_t current_task_handle();
void bind_current_task(uint32_t handle);

inline uint8_t* at(Arena* a, uint64_t offset) {
    return reinterpret_cast<uint8_t*>(a) + offset;
}
// Arena heap: offsets from the start of the arena, 0 for none. It has a lock of its own.
void heap_init(Arena* a);
// Every used chunk carries the tag of what it is for: a mailbox's buffer its slot, a message
// kMessageTag. A damaged offset that names another object's chunk is refused, never written.
constexpr uint32_t kMessageTag = 0x80000000u;
inline uint32_t buffer_tag(Arena* a, const ObjSlot* s) {
    return static_cast<uint32_t>(slot_index(a, s)) + 1;
}
uint64_t heap_alloc(Arena* a, uint64_t bytes, uint32_t tag);
void heap_free(Arena* a, uint64_t offset);
// A chunk of the heap: its header, then its room.
struct Chunk {
    uint64_t size;  // header included
    uint32_t used;  // 0 free, else the tag of its user
    uint32_t magic;
};
constexpr uint32_t kChunkMagic = 0x43484E4Bu;
constexpr uint64_t kChunkAlign = 16;
inline bool heap_layout_sane(const Arena* a) {
    return a->heap_offset >= sizeof(Arena) && a->heap_offset < a->header.size &&
           a->heap_size <= a->header.size - a->heap_offset &&
           a->heap_size / kHeapShards >= 2 * kChunkAlign;
}
// The bytes of one shard; shard i begins i of them after the heap's start.
inline uint64_t heap_shard_size(const Arena* a) {
    return (a->heap_size / kHeapShards) & ~(kChunkAlign - 1);
}
// The header of the chunk whose room begins at offset, when the offset lies in a shard and the
// header is sane there; null otherwise.
inline Chunk* heap_chunk(Arena* a, uint64_t offset) {
    if (!heap_layout_sane(a) || offset < a->heap_offset + sizeof(Chunk)) return nullptr;
    const uint64_t size = heap_shard_size(a);
    const uint64_t header = offset - sizeof(Chunk);
    const uint64_t index = (header - a->heap_offset) / size;
    if (index >= static_cast<uint64_t>(kHeapShards)) return nullptr;
    const uint64_t end = a->heap_offset + (index + 1) * size;
    Chunk* c = reinterpret_cast<Chunk*>(at(a, header));
    if (c->magic != kChunkMagic || c->size < kChunkAlign || c->size > end - header) return nullptr;
    return c;
}
// A used chunk of that tag whose room holds the bytes. Checked without a lock: a chunk's header
// changes only while it is free, and the owner of a used chunk is the one asking.
inline bool heap_holds(Arena* a, uint64_t offset, uint64_t bytes, uint32_t tag) {
    Chunk* c = heap_chunk(a, offset);
    return c != nullptr &&
           std::atomic_ref<uint32_t>(c->used).load(std::memory_order_acquire) == tag &&
           bytes <= c->size - sizeof(Chunk);
}
// Walks every shard's chain; shards whose lock another holds are passed over and counted.
bool heap_check(Arena* a, bool repair, int* busy_shards = nullptr);
uint64_t heap_in_use(Arena* a);

// Time: now_ns() of zuka/clock.h.
constexpr int64_t kForever = INT64_MAX;
inline int64_t deadline_after(int64_t delay) {
    if (delay <= 0) return now_ns();
    int64_t n = now_ns();
    return delay > kForever - n ? kForever : n + delay;
}

// Waiting. The waiter sets its state and `blocked_on` and reads its wake word under the lock of
// the object it waits on, then calls this without the lock. The waker writes the waiter's
// `result` under that lock and then bumps the wake word, so the waiter learns why it woke from
// its own slot. On the deadline `withdraw` runs under that lock again (unless a waker came
// first) and the result is ZUKA_ETIMEDOUT.
using Withdraw = void (*)(Arena*, ObjSlot*);
// A wait on a partner task (watch_partner) looks every 30 ms whether a dead program's tasks are
// to be removed, so that a partner that died wakes it.
int64_t wait_woken(Arena* a, ObjSlot* self, uint32_t seq, int64_t deadline, Withdraw withdraw,
                   bool watch_partner = false);
// Called under the lock; the futex wake itself happens in wake_now, after the unlock.
void mark_woken(ObjSlot* t, int64_t result);
void wake_now(ObjSlot* t);
// The idle wait of a task's own thread: until its wake count moves from `seq`, its state leaves
// Idle (an rpc was started for it), or the deadline.
void wait_idle(ObjSlot* self, uint32_t seq, int64_t deadline);
// Counts a wake without ending any wait: only an idle wait returns for it.
void kick(ObjSlot* t);

// Message queues of a receiver, under the receiver's lock.
void enqueue_sender(Arena* a, ObjSlot* receiver, ObjSlot* sender);
void unlink_sender(Arena* a, ObjSlot* receiver, ObjSlot* sender);
void rebuild_queue(Arena* a, ObjSlot* receiver);
void free_message(Arena* a, Message& m);

// Points where a test may have this process stop itself (ZUKA_TEST_PARK names one), to show that
// a program stopped there holds up no other program.
enum class Park : int {
    None = 0,
    MbxWrite,  // a writer in the middle of a mailbox copy, holding the writer claim
    MbxRead,   // a reader in the middle of a mailbox copy
    TaskLock,  // holding a task's lock in a send
    SemLock,   // holding a semaphore's lock in a signal
    HeapLock,  // holding the heap's lock in an allocation
    Claim,     // a name claimed and not yet settled
    Reap,      // reaping the dead
    BulkCopy,  // copying a large extended message into the heap
};
extern Park g_park;
void read_park_setting();
void park_here();
inline void park(Park p) {
    if (__builtin_expect(g_park == p, 0)) park_here();
}

// A consistent copy of a task's timing record (one writer, many readers); false when none came in
// a bounded number of tries.
bool read_timing(const TimingRecord& r, TimingSnapshot* out);

// Services, one per catalogue entry; each takes the argument block and returns the result.
using Service = int64_t (*)(const long* b);

}  // namespace zuka::kernel
