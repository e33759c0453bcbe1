// Counting semaphores. A take-if takes a count with one compare-and-swap and never waits; every
// other operation holds the semaphore's own lock. The kernel remembers which programs use a
// semaphore, how many counts each took, and which joined it as members, so that what a program
// that dies leaves behind comes right.
#include "kernel/internal.h"
#include "kernel/services.h"

namespace zuka::kernel {
namespace {

// Each program marks only its own entry, so a take-if marks it without the lock.
void mark_user(SemData& s) {
    std::atomic_ref<uint16_t> ref(s.refs[my_proc()]);
    if (ref.load(std::memory_order_relaxed) == 0) ref.store(1, std::memory_order_relaxed);
}

bool try_take(SemData& d, int32_t* before) {
    int32_t c = d.count.load(std::memory_order_acquire);
    while (c > 0) {
        if (d.count.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel)) {
            *before = c;
            return true;
        }
    }
    return false;
}

void note_taken(SemData& d, int proc, int delta) {
    if (proc < 0) return;
    int16_t v = d.held[proc].load(std::memory_order_relaxed);
    while ((delta > 0 && v < INT16_MAX) || (delta < 0 && v > INT16_MIN)) {
        if (d.held[proc].compare_exchange_weak(v, static_cast<int16_t>(v + delta),
                                               std::memory_order_relaxed))
            return;
    }
}

// Hands counts to waiting tasks, highest priority first, then the longest waiting. Under the
// semaphore's lock, which guards its waiters' wait fields.
void give_counts_to_waiters(Arena* a, ObjSlot* sem, uint32_t h) {
    for (;;) {
        ObjSlot* best = nullptr;
        for (auto& o : a->objects) {
            SlotState st = state_of(&o);
            if (st.kind != Kind::Task || st.phase != Phase::Live) continue;
            if (o.task.state != TaskState::SemWait || o.task.blocked_on != h) continue;
            if (best == nullptr || o.task.priority < best->task.priority ||
                (o.task.priority == best->task.priority && o.task.arrival < best->task.arrival))
                best = &o;
        }
        int32_t before = 0;
        if (best == nullptr || !try_take(sem->sem, &before)) return;
        note_taken(sem->sem, owner_of(best), 1);
        mark_woken(best, 1);
        wake_now(best);
    }
}

void withdraw_sem_wait(Arena*, ObjSlot*) {}

// Deletes a semaphore whose lock the caller holds: its waiters learn that it is gone.
void destroy_locked(Arena* a, ObjSlot* s, uint32_t h) {
    if (!begin_delete(s, h)) return;
    for (auto& o : a->objects) {
        if (state_of(&o).kind == Kind::Task && o.task.state == TaskState::SemWait &&
            o.task.blocked_on == h) {
            mark_woken(&o, ZUKA_EDEAD);
            wake_now(&o);
        }
    }
}

// A member leaves: it takes one count while others remain; the last one deletes the semaphore.
// Returns 1 or 0 as rt_named_sem_leave does.
int64_t leave_locked(Arena* a, ObjSlot* s, uint32_t h, int proc) {
    SemData& d = s->sem;
    d.member[proc] = 0;
    d.held[proc].store(0, std::memory_order_relaxed);
    d.refs[proc] = 0;
    int32_t before = 0;
    if (try_take(d, &before)) {
        for (uint16_t r : d.refs)
            if (r != 0) return 1;
    }
    destroy_locked(a, s, h);
    return 0;
}

// Runs op under the lock of the live semaphore named by the handle.
template <class Op>
int64_t with_sem(uint32_t h, Op op) {
    // A semaphore deleted under its lock is freed once the lock is given back.
    return with_locked(h, Kind::Sem, [&op](Arena* a, ObjSlot* s, ObjLock& lock) -> int64_t {
        int64_t r = op(a, s, lock);
        if (state_of(s).phase == Phase::Dying) {
            lock.unlock();
            release_slot(s);
        }
        return r;
    });
}

}  // namespace

bool drop_sem_user(Arena* a, ObjSlot* s, int proc) {
    const uint32_t h = handle_of(a, s);
    SemData& d = s->sem;
    // Most semaphores never saw the dead program: they are passed over without their lock, so a
    // program stopped inside a call on one of them holds up no reaping of anyone else. A dead
    // program's entries change no more, but for a reaper; plain loads read them.
    if (std::atomic_ref<uint8_t>(d.member[proc]).load(std::memory_order_relaxed) == 0 &&
        std::atomic_ref<uint16_t>(d.refs[proc]).load(std::memory_order_relaxed) == 0 &&
        d.held[proc].load(std::memory_order_relaxed) == 0)
        return true;
    {
        ObjLock lock(a, s, LockWait::Try);
        if (lock.error() == ZUKA_EBUSY) return false;
        if (lock.error() != 0 || lookup(a, h, Kind::Sem) != s) return true;
        if (d.member[proc] != 0) {
            // A member that died leaves as it would have at its end: the count stays the
            // number of living members minus one.
            leave_locked(a, s, h, proc);
        } else {
            const int16_t held = d.held[proc].load(std::memory_order_relaxed);
            if (d.refs[proc] == 0 && held == 0) return true;
            // The counts it took and never gave back come back to the living.
            if (held > 0) d.count.fetch_add(held, std::memory_order_acq_rel);
            d.refs[proc] = 0;
            d.held[proc].store(0, std::memory_order_relaxed);
            give_counts_to_waiters(a, s, h);
            bool used = false;
            for (uint16_t r : d.refs)
                used = used || r != 0;
            if (!used) destroy_locked(a, s, h);
        }
    }
    if (state_of(s).phase == Phase::Dying) release_slot(s);
    return true;
}

int64_t svc_sem_init(const long* b) {
    const uint32_t name = arg_u32(b, 0);
    const int32_t value = arg_i32(b, 1);
    const int32_t type = arg_i32(b, 2);
    Arena* a = arena();
    if (a == nullptr || (name != 0 && !valid_name(name)) || value < 0 || type != ZUKA_SEM_COUNTING)
        return 0;
    reap_dead(a);
    if (name != 0 && find_by_name(a, name) != nullptr) return 0;
    ObjSlot* s = begin_object(a, Kind::Sem, name);
    if (s == nullptr) return 0;
    s->sem.count.store(value, std::memory_order_relaxed);
    s->sem.type = type;
    mark_user(s->sem);
    ObjSlot* winner = nullptr;
    return publish_object(a, s, &winner) == Publish::Won ? handle_of(a, s) : 0;
}

int64_t svc_sem_join(const long* b) {
    const uint32_t name = arg_u32(b, 0);
    int* created = arg_ptr<int>(b, 1);
    Arena* a = arena();
    if (a == nullptr || !valid_name(name)) return 0;
    reap_dead(a);
    for (int attempt = 0; attempt < 8; ++attempt) {
        ObjSlot* s = find_by_name(a, name);
        if (s == nullptr) {
            s = begin_object(a, Kind::Sem, name);
            if (s == nullptr) return 0;
            s->sem.type = ZUKA_SEM_COUNTING;
            mark_user(s->sem);
            s->sem.member[my_proc()] = 1;
            ObjSlot* winner = nullptr;
            if (publish_object(a, s, &winner) == Publish::Won) {
                if (created != nullptr) *created = 1;
                return handle_of(a, s);
            }
            continue;  // another program created it at the same instant: join that one
        }
        if (state_of(s).kind != Kind::Sem) return 0;
        const uint32_t h = handle_of(a, s);
        int64_t r = with_sem(h, [](Arena* a, ObjSlot* s, ObjLock&) -> int64_t {
            SemData& d = s->sem;
            if (d.member[my_proc()] != 0 || d.count.load() == INT32_MAX) return 0;
            d.count.fetch_add(1, std::memory_order_acq_rel);
            mark_user(d);
            d.member[my_proc()] = 1;
            give_counts_to_waiters(a, s, handle_of(a, s));
            return handle_of(a, s);
        });
        if (r == ZUKA_EBADH) continue;  // it went meanwhile
        if (r > 0 && created != nullptr) *created = 0;
        return r > 0 ? r : 0;
    }
    return 0;
}

int64_t svc_sem_leave(const long* b) {
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    reap_dead(a);
    const uint32_t h = arg_u32(b, 0);
    return with_sem(h, [h](Arena* a, ObjSlot* s, ObjLock&) -> int64_t {
        if (s->sem.member[my_proc()] == 0) return ZUKA_EINVAL;  // it never joined
        return leave_locked(a, s, h, my_proc());
    });
}

int64_t svc_sem_delete(const long* b) {
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    reap_dead(a);
    const uint32_t h = arg_u32(b, 0);
    return with_sem(h, [h](Arena* a, ObjSlot* s, ObjLock&) -> int64_t {
        destroy_locked(a, s, h);
        return 0;
    });
}

int64_t svc_sem_signal(const long* b) {
    const uint32_t h = arg_u32(b, 0);
    return with_sem(h, [h](Arena* a, ObjSlot* s, ObjLock&) -> int64_t {
        SemData& d = s->sem;
        park(Park::SemLock);
        if (d.count.load(std::memory_order_relaxed) == INT32_MAX) return ZUKA_EINVAL;
        mark_user(d);
        // Counts are owed per program as takes minus gives: a program that gives back what it
        // took owes nothing when it ends.
        note_taken(d, my_proc(), -1);
        d.count.fetch_add(1, std::memory_order_acq_rel);
        give_counts_to_waiters(a, s, h);
        return 0;
    });
}

int64_t svc_sem_wait_if(const long* b) {
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    ObjSlot* s = lookup(a, arg_u32(b, 0), Kind::Sem);
    if (s == nullptr) return ZUKA_EBADH;
    SemData& d = s->sem;
    mark_user(d);
    int32_t before = 0;
    if (!try_take(d, &before)) return 0;
    note_taken(d, my_proc(), 1);
    return before;
}

int64_t svc_sem_wait_timed(const long* b) {
    const uint32_t h = arg_u32(b, 0);
    const int64_t deadline = deadline_after(arg_i64(b, 1));
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    ObjSlot* self = current_task(a);
    ObjSlot* s = lookup(a, h, Kind::Sem);
    if (s == nullptr) return ZUKA_EBADH;
    ObjLock lock(a, s);
    if (lock.error() != 0) return lock.error();
    if (lookup(a, h, Kind::Sem) != s) return ZUKA_EBADH;
    SemData& d = s->sem;
    mark_user(d);
    int32_t before = 0;
    if (try_take(d, &before)) {
        note_taken(d, my_proc(), 1);
        return 1;
    }
    if (self == nullptr) return ZUKA_ENOTASK;
    self->task.state = TaskState::SemWait;
    self->task.blocked_on = h;
    self->task.arrival = a->arrival_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint32_t seq = self->task.wake.load(std::memory_order_relaxed);
    lock.unlock();
    int64_t r = wait_woken(a, self, seq, deadline, withdraw_sem_wait);
    self->task.blocked_on = 0;
    return r;
}

}  // namespace zuka::kernel
