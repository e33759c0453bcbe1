// What the kernel's units share: the attached arena, the lock, handles, the heap, waiting.
#pragma once

#include <stdint.h>
#include <time.h>

#include "kernel/arena.h"
#include "zuka/zuka.h"

namespace zuka::kernel {

// The arena of this process's domain, attached (and this process registered) on first use;
// null when the domain cannot be attached (the reason went to standard error once).
Arena* arena();
int my_proc();  // this process's slot

// The arena lock. A lock found with its owner dead is made consistent and repaired before use.
class Locked {
  public:
    explicit Locked(Arena* a);
    ~Locked() { unlock(); }
    void unlock();  // early, before blocking or waking
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    Arena* a_;
    bool held_ = true;
};
void repair_after_owner_death(Arena* a);

// Handles: the slot index in the low bits, the slot's generation above it.
inline uint32_t make_handle(int index, uint32_t generation) {
    return (generation << kIndexBits) | static_cast<uint32_t>(index);
}
inline int handle_index(uint32_t h) {
    return static_cast<int>(h & ((1u << kIndexBits) - 1));
}
ObjSlot* lookup(Arena* a, uint32_t handle, Kind kind);  // null unless live and of that kind
uint32_t handle_of(Arena* a, const ObjSlot* s);
ObjSlot* find_by_name(Arena* a, uint32_t name);
bool valid_name(uint32_t name);
ObjSlot* new_object(Arena* a, Kind kind, uint32_t name);  // null when the table is full
void release_slot(ObjSlot* s);

// Process leases: a program whose lease is found with its owner dead has died.
bool proc_is_dead(Arena* a, int proc, bool* reclaimed);
void free_proc(Arena* a, int proc, bool reclaimed);

// Programs that died: their tasks go, their references are dropped.
int reap_dead(Arena* a);  // the number of dead programs removed
void destroy_task(Arena* a, ObjSlot* t, int64_t why);
void drop_sem_user(Arena* a, ObjSlot* s, int proc);
void drop_mbx_user(Arena* a, ObjSlot* s, int proc);
void destroy_sem(Arena* a, ObjSlot* s);

// The calling thread's task, null when it is none.
ObjSlot* current_task(Arena* a);
uint32_t current_task_handle();
void bind_current_task(uint32_t handle);

// Arena heap: offsets from the start of the arena, 0 for none.
void heap_init(Arena* a);
uint64_t heap_alloc(Arena* a, uint64_t bytes);
void heap_free(Arena* a, uint64_t offset);
inline uint8_t* at(Arena* a, uint64_t offset) {
    return reinterpret_cast<uint8_t*>(a) + offset;
}
bool heap_check(Arena* a);

// Time.
inline int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
constexpr int64_t kForever = INT64_MAX;
inline int64_t deadline_after(int64_t delay) {
    if (delay <= 0) return now_ns();
    int64_t n = now_ns();
    return delay > kForever - n ? kForever : n + delay;
}

// Waiting. The waiter sets its state and reads its wake word under the lock, then calls this
// without the lock. The waker writes the waiter's `result` under the lock and then bumps the wake
// word, so the waiter learns why it woke from its own slot. On the deadline `withdraw` runs under
// the lock (unless a waker came first) and the result is ZUKA_ETIMEDOUT.
using Withdraw = void (*)(Arena*, ObjSlot*);
int64_t wait_woken(Arena* a, ObjSlot* self, uint32_t seq, int64_t deadline, Withdraw withdraw);
// Called under the lock; the futex wake itself happens in wake_now, after the unlock.
void mark_woken(ObjSlot* t, int64_t result);
void wake_now(ObjSlot* t);

// Message queues of a receiver.
void enqueue_sender(Arena* a, ObjSlot* receiver, ObjSlot* sender);
void unlink_sender(Arena* a, ObjSlot* sender);
void rebuild_queues(Arena* a);

// Services, one per catalogue entry; each takes the argument block and returns the result.
using Service = int64_t (*)(const long* b);

}  // namespace zuka::kernel
