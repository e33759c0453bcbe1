// The registry of named objects: slot states, handles, names claimed without a lock of the whole
// domain, the objects' own locks, and the removal of what dead programs left behind.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kernel/inspect.h"
#include "kernel/internal.h"

namespace zuka::kernel {
namespace {

// The largest number that a name of six characters encodes to.
constexpr uint32_t kLargestName = 3518743762u;
// How long a call waits for an object's lock before it answers "busy".
constexpr int64_t kLockWaitNs = 2'000'000'000;
// How long a creator waits for another claimer of the same name to settle.
constexpr int kSettleTries = 2000;  // of 50 us

thread_local uint32_t t_task = 0;

uint32_t next_generation(uint32_t g) {
    return g >= kMaxGeneration ? 1 : g + 1;
}

// A name held by a slot, read so that the state and the name belong to one life of the slot.
bool holds_name(const ObjSlot& o, uint32_t name, SlotState* st) {
    uint32_t w = o.state.load(std::memory_order_seq_cst);
    *st = unpack_state(w);
    if (st->phase != Phase::Claiming && st->phase != Phase::Live) return false;
    if (o.name.load(std::memory_order_seq_cst) != name) return false;
    return o.state.load(std::memory_order_seq_cst) == w;
}

}  // namespace

Park g_park = Park::None;

void read_park_setting() {
    static const char* const kPoints[] = {"",          "mbx-write", "mbx-read",
                                          "task-lock", "sem-lock",  "heap-lock",
                                          "claim",     "reap",      "bulk-copy"};
    const char* want = getenv("ZUKA_TEST_PARK");
    if (want == nullptr) return;
    for (int i = 1; i < static_cast<int>(sizeof kPoints / sizeof kPoints[0]); ++i)
        if (strcmp(want, kPoints[i]) == 0) g_park = static_cast<Park>(i);
}

void park_here() {
    // Once: the test stops this process here and later lets it go on.
    g_park = Park::None;
    raise(SIGSTOP);
}

int64_t damaged(const char* what) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        fprintf(stderr, "zuka: the domain is damaged: %s; 'zuka check' tells more\n", what);
    return ZUKA_ECORRUPT;
}

bool valid_name(uint32_t name) {
    return name >= 3 && name <= kLargestName;
}

uint32_t handle_of(Arena* a, const ObjSlot* s) {
    return make_handle(slot_index(a, s), state_of(s).generation);
}

int owner_of(const ObjSlot* s) {
    uint32_t owner = state_of(s).owner;
    return owner < kMaxProcs ? static_cast<int>(owner) : -1;
}

ObjSlot* lookup_any(Arena* a, uint32_t handle) {
    const uint32_t generation = handle_generation(handle);
    if (handle == 0 || generation == 0 || generation > kMaxGeneration) return nullptr;
    ObjSlot* s = &a->objects[handle_index(handle)];
    SlotState st = state_of(s);
    if ((st.phase != Phase::Live && st.phase != Phase::Dying) || st.generation != generation)
        return nullptr;
    return s;
}

ObjSlot* find_by_name(Arena* a, uint32_t name) {
    if (!valid_name(name)) return nullptr;
    for (auto& o : a->objects) {
        SlotState st;
        if (holds_name(o, name, &st) && st.phase == Phase::Live) return &o;
    }
    return nullptr;
}

// Zeroes a slot's data for its new object, word by word and atomically: scans of other programs
// read the wait fields of every task slot without its lock (who waits on what), and one of them
// may still be reading this slot's old task while it is made anew. What such a scan reads there
// it checks again under the lock.
static void zero_data(ObjSlot& o) {
    static_assert(sizeof o.task % sizeof(uint32_t) == 0 && alignof(TaskData) >= sizeof(uint32_t));
    auto* words = reinterpret_cast<std::atomic<uint32_t>*>(static_cast<void*>(&o.task));
    for (size_t k = 0; k < sizeof o.task / sizeof(uint32_t); ++k)
        words[k].store(0, std::memory_order_relaxed);
}

ObjSlot* begin_object(Arena* a, Kind kind, uint32_t name) {
    const int me = my_proc();
    if (me < 0) return nullptr;
    // Programs pass over the first kToolObjects free slots: a full table still has room for the
    // task of a tool that stops a target.
    int kept = is_tool() ? 0 : kToolObjects;
    for (auto& o : a->objects) {
        uint32_t w = o.state.load(std::memory_order_acquire);
        SlotState st = unpack_state(w);
        if (st.phase != Phase::Free) continue;
        if (kept-- > 0) continue;
        const uint32_t generation = st.generation >= 1 && st.generation <= kMaxGeneration
                                        ? st.generation
                                        : 1;  // a damaged generation starts over
        const uint32_t building =
            pack_state({generation, static_cast<uint32_t>(me), Phase::Building, kind});
        if (!o.state.compare_exchange_strong(w, building, std::memory_order_acq_rel)) continue;
        zero_data(o);
        o.name.store(name, std::memory_order_relaxed);
        o.owner_pid.store(a->procs[me].pid.load(std::memory_order_relaxed),
                          std::memory_order_relaxed);
        o.owner_start = a->procs[me].start_time;
        return &o;
    }
    return nullptr;
}

Publish publish_object(Arena* a, ObjSlot* s, ObjSlot** winner) {
    *winner = nullptr;
    const SlotState mine = state_of(s);
    const uint32_t name = s->name.load(std::memory_order_relaxed);
    if (name != 0) {
        // Claim the name, then look for anyone else who holds or claims it. Both sides store
        // their claim before they look, so of two claimers at least one sees the other: a live
        // holder wins, and of two claimers the lower slot does. The lower one waits for a higher
        // claimer to settle, because that one may have looked before the lower claim was there.
        s->state.store(pack_state({mine.generation, mine.owner, Phase::Claiming, mine.kind}),
                       std::memory_order_seq_cst);
        park(Park::Claim);
        const int self = slot_index(a, s);
        for (int i = 0; i < kMaxObjects; ++i) {
            if (i == self) continue;
            const ObjSlot& o = a->objects[i];
            SlotState st;
            for (int tries = 0; holds_name(o, name, &st); ++tries) {
                if (st.phase == Phase::Live || i < self || tries >= kSettleTries) {
                    abandon_object(a, s);
                    // A lower claimer wins; the loser waits for it to be live, so that it can
                    // take the winner's object (or learn that it went).
                    for (int wait = 0; wait < kSettleTries && holds_name(o, name, &st); ++wait) {
                        if (st.phase == Phase::Live) {
                            *winner = &a->objects[i];
                            break;
                        }
                        usleep(50);
                    }
                    return Publish::Lost;
                }
                usleep(50);
            }
        }
    }
    s->state.store(pack_state({mine.generation, mine.owner, Phase::Live, mine.kind}),
                   std::memory_order_seq_cst);
    return Publish::Won;
}

void abandon_object(Arena*, ObjSlot* s) {
    release_slot(s);
}

bool begin_delete(ObjSlot* s, uint32_t handle) {
    uint32_t w = s->state.load(std::memory_order_acquire);
    SlotState st = unpack_state(w);
    if (st.phase != Phase::Live || st.generation != handle_generation(handle)) return false;
    return s->state.compare_exchange_strong(
        w, pack_state({st.generation, st.owner, Phase::Dying, st.kind}), std::memory_order_acq_rel);
}

void release_slot(ObjSlot* s) {
    SlotState st = state_of(s);
    s->name.store(0, std::memory_order_relaxed);
    // A new generation makes every handle of the old object stale.
    s->state.store(pack_state({next_generation(st.generation), kNoOwner, Phase::Free, Kind::Free}),
                   std::memory_order_release);
}

ObjLock::ObjLock(Arena* a, ObjSlot* s, LockWait wait) : s_(s) {
    int r;
    if (wait == LockWait::Try) {
        r = pthread_mutex_trylock(&s->lock);
        if (r == EBUSY) r = ETIMEDOUT;
    } else {
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += kLockWaitNs / 1000000000LL;
        r = pthread_mutex_timedlock(&s->lock, &deadline);
    }
    if (r == EOWNERDEAD) {
        // A program died inside this object's critical section: what it was changing may be
        // half done.
        a->repairs.fetch_add(1, std::memory_order_relaxed);
        repair_slot(a, s);
        pthread_mutex_consistent(&s->lock);
        r = 0;
    }
    if (r == ETIMEDOUT) {
        error_ = ZUKA_EBUSY;
    } else if (r != 0) {
        error_ = damaged("an object's lock cannot be taken");
    }
    if (error_ != 0) s_ = nullptr;
}

void ObjLock::unlock() {
    if (s_ != nullptr) pthread_mutex_unlock(&s_->lock);
    s_ = nullptr;
}

void repair_slot(Arena* a, ObjSlot* s) {
    SlotState st = state_of(s);
    if (st.kind == Kind::Task && (st.phase == Phase::Live || st.phase == Phase::Dying))
        rebuild_queue(a, s);
}

ObjSlot* current_task(Arena* a) {
    if (t_task == 0) return nullptr;
    ObjSlot* s = lookup(a, t_task, Kind::Task);
    if (s == nullptr || owner_of(s) != my_proc()) return nullptr;
    return s;
}

uint32_t current_task_handle() {
    return t_task;
}
void bind_current_task(uint32_t handle) {
    t_task = handle;
}

// A task that exists (live, or dying while its waiters learn it).
static bool is_task(const ObjSlot& o) {
    SlotState st = state_of(&o);
    return st.kind == Kind::Task && (st.phase == Phase::Live || st.phase == Phase::Dying);
}

// A queue link is trusted only when it names a task slot: a damaged link ends the walk.
static bool task_link(Arena* a, int32_t i) {
    return i >= 0 && i < kMaxObjects && is_task(a->objects[i]);
}

void enqueue_sender(Arena* a, ObjSlot* receiver, ObjSlot* sender) {
    sender->task.queued_on = handle_of(a, receiver);
    sender->task.arrival = a->arrival_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    int32_t self = slot_index(a, sender);
    int32_t* link = &receiver->task.queue_head;
    // Higher priority first (smaller number), then arrival.
    for (int n = 0; *link != kNone && n < kMaxObjects; ++n) {
        if (!task_link(a, *link)) {
            *link = kNone;
            break;
        }
        if (a->objects[*link].task.priority > sender->task.priority) break;
        link = &a->objects[*link].task.queue_next;
    }
    sender->task.queue_next = *link;
    *link = self;
}

void unlink_sender(Arena* a, ObjSlot* receiver, ObjSlot* sender) {
    sender->task.queued_on = 0;
    int32_t self = slot_index(a, sender);
    int32_t* link = &receiver->task.queue_head;
    for (int n = 0; *link != kNone && n < kMaxObjects; ++n) {
        if (!task_link(a, *link)) {
            *link = kNone;
            break;
        }
        if (*link == self) {
            *link = sender->task.queue_next;
            break;
        }
        link = &a->objects[*link].task.queue_next;
    }
    sender->task.queue_next = kNone;
}

void rebuild_queue(Arena* a, ObjSlot* receiver) {
    // A receiver's queue follows from its senders' states, so it can always be laid again.
    const uint32_t h = handle_of(a, receiver);
    receiver->task.queue_head = kNone;
    for (auto& o : a->objects) {
        if (!is_task(o) || &o == receiver) continue;
        TaskData& t = o.task;
        bool queued = t.state == TaskState::SendQueued || t.state == TaskState::RpcQueued;
        if (!queued || t.blocked_on != h) continue;
        uint64_t arrival = t.arrival;
        enqueue_sender(a, receiver, &o);
        t.arrival = arrival;
    }
}

bool destroy_task(Arena* a, ObjSlot* t, int64_t why, LockWait wait) {
    const uint32_t h = handle_of(a, t);
    // Its name is free from here on and no new partner can find it. A reaper may find it dying
    // already: an earlier reap that met a busy lock, or its program died while deleting it.
    if (!begin_delete(t, h)) {
        const SlotState st = state_of(t);
        if (wait != LockWait::Try || st.kind != Kind::Task || st.phase != Phase::Dying) return true;
    }
    bool complete = true;
    {
        ObjLock lock(a, t, wait);
        if (wait == LockWait::Try && lock.error() != 0) return false;
        // Everyone who waits on this task under its lock learns that it is gone: its queued
        // senders, the callers waiting for its return, and the task itself if it is blocked in a
        // receive or a suspension (deleted from another thread). Its own program goes on without
        // a lock that stays busy: the task must go.
        for (auto& o : a->objects) {
            if (!is_task(o) || o.task.blocked_on != h) continue;
            if (o.task.state == TaskState::Ready) continue;
            o.task.queued_on = 0;
            o.task.queue_next = kNone;
            mark_woken(&o, why);
            wake_now(&o);
        }
        t->task.queue_head = kNone;
    }
    // Receivers that take only this task's messages wait under their own locks.
    for (auto& o : a->objects) {
        if (&o == t || !is_task(o)) continue;
        if (o.task.state != TaskState::Receiving || o.task.filter != h) continue;
        ObjLock lock(a, &o, wait);
        if (lock.error() != 0) {
            complete = false;
            continue;
        }
        if (o.task.state == TaskState::Receiving && o.task.filter == h) {
            mark_woken(&o, why);
            lock.unlock();
            wake_now(&o);
        }
    }
    // Blocked on another object (a send, a semaphore) while deleted from another thread.
    const uint32_t on = t->task.blocked_on;
    if (on != 0 && on != h && t->task.state != TaskState::Ready) {
        if (ObjSlot* other = lookup_any(a, on)) {
            ObjLock lock(a, other, wait);
            if (lock.error() != 0) {
                complete = false;
            } else if (t->task.state != TaskState::Ready) {
                if (t->task.queued_on != 0) unlink_sender(a, other, t);
                mark_woken(t, why);
                lock.unlock();
                wake_now(t);
            }
        }
    }
    if (wait == LockWait::Try && !complete) return false;
    free_message(a, t->task.out);
    free_message(a, t->task.in);
    free_message(a, t->task.reply);
    release_slot(t);
    return true;
}

namespace {

// Removes what one dead program left, under its reaper claim. False when an object it used is
// held by another program (stopped, perhaps): that object, and the slot, wait for a later reap.
bool reap_proc(Arena* a, int p) {
    park(Park::Reap);
    bool done = true;
    for (auto& o : a->objects) {
        const SlotState st = state_of(&o);
        if ((st.phase == Phase::Building || st.phase == Phase::Claiming) &&
            st.owner == static_cast<uint32_t>(p)) {
            release_slot(&o);
            continue;
        }
        if (st.kind == Kind::Mbx) release_mbx_writer(a, &o, p);
        if (st.kind == Kind::Task && st.owner == static_cast<uint32_t>(p) &&
            (st.phase == Phase::Live || st.phase == Phase::Dying)) {
            done = destroy_task(a, &o, ZUKA_EDEAD, LockWait::Try) && done;
            continue;
        }
        if (st.phase == Phase::Dying && st.kind == Kind::Mbx) {
            try_finalize_mbx(a, &o);
            continue;
        }
        if (st.phase != Phase::Live) continue;
        if (st.kind == Kind::Sem) done = drop_sem_user(a, &o, p) && done;
        if (st.kind == Kind::Mbx) done = drop_mbx_user(a, &o, p) && done;
    }
    return done;
}

}  // namespace

int reap_dead(Arena* a) {
    int reaped = 0;
    for (int p = 0; p < kMaxProcs; ++p) {
        if (proc_state(a->procs[p].state.load(std::memory_order_relaxed)) == ProcState::Free)
            continue;
        uint32_t life = 0;
        if (!claim_dead_proc(a, p, &life)) continue;
        const bool done = reap_proc(a, p);
        release_dead_proc(a, p, life, done);
        reaped += done;
    }
    return reaped;
}

}  // namespace zuka::kernel
