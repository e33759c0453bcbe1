// Counting semaphores. The kernel remembers which programs use a semaphore and how many counts
// each has taken, so that the counts of a program that dies come back, and a semaphore that no
// living program uses goes.
#include "kernel/internal.h"
#include "kernel/services.h"

namespace zuka::kernel {
namespace {

void mark_user(SemData& s) {
    if (s.refs[my_proc()] == 0) s.refs[my_proc()] = 1;
}

// Hands counts to waiting tasks, highest priority first, then the longest waiting.
void give_counts_to_waiters(Arena* a, ObjSlot* sem, uint32_t h) {
    while (sem->sem.count > 0) {
        ObjSlot* best = nullptr;
        for (auto& o : a->objects) {
            if (o.kind != Kind::Task || o.task.state != TaskState::SemWait ||
                o.task.waiting_on != h)
                continue;
            if (best == nullptr || o.task.priority < best->task.priority ||
                (o.task.priority == best->task.priority && o.task.arrival < best->task.arrival))
                best = &o;
        }
        if (best == nullptr) return;
        --sem->sem.count;
        if (best->owner >= 0) ++sem->sem.held[best->owner];
        mark_woken(best, 1);
        wake_now(best);
    }
}

void withdraw_sem_wait(Arena*, ObjSlot* self) {
    self->task.waiting_on = 0;
}

}  // namespace

void destroy_sem(Arena* a, ObjSlot* s) {
    const uint32_t h = handle_of(a, s);
    for (auto& o : a->objects) {
        if (o.kind == Kind::Task && o.task.state == TaskState::SemWait && o.task.waiting_on == h) {
            mark_woken(&o, ZUKA_EDEAD);
            wake_now(&o);
        }
    }
    release_slot(s);
}

// A member leaves: it takes one count while others remain; the last one deletes the semaphore.
// Returns 1 or 0 as rt_named_sem_leave does.
static int64_t leave(Arena* a, ObjSlot* s, int proc) {
    SemData& d = s->sem;
    d.member[proc] = 0;
    d.held[proc] = 0;
    if (d.count > 0) {
        --d.count;
        d.refs[proc] = 0;
        for (uint16_t r : d.refs)
            if (r != 0) return 1;
    }
    destroy_sem(a, s);
    return 0;
}

void drop_sem_user(Arena* a, ObjSlot* s, int proc) {
    SemData& d = s->sem;
    // A member that died leaves as it would have at its end: the count stays the number of
    // living members minus one.
    if (d.member[proc] != 0) {
        leave(a, s, proc);
        return;
    }
    if (d.refs[proc] == 0 && d.held[proc] == 0) return;
    if (d.held[proc] > 0) d.count += d.held[proc];
    d.refs[proc] = 0;
    d.held[proc] = 0;
    give_counts_to_waiters(a, s, handle_of(a, s));
    for (uint16_t r : d.refs)
        if (r != 0) return;
    destroy_sem(a, s);
}

int64_t svc_sem_init(const long* b) {
    const uint32_t name = arg_u32(b, 0);
    const int32_t value = arg_i32(b, 1);
    const int32_t type = arg_i32(b, 2);
    Arena* a = arena();
    if (a == nullptr || (name != 0 && !valid_name(name)) || value < 0 || type != ZUKA_SEM_COUNTING)
        return 0;
    Locked lock(a);
    reap_dead(a);
    if (name != 0 && find_by_name(a, name) != nullptr) return 0;
    ObjSlot* s = new_object(a, Kind::Sem, name);
    if (s == nullptr) return 0;
    s->sem.count = value;
    s->sem.type = type;
    mark_user(s->sem);
    return handle_of(a, s);
}

int64_t svc_sem_join(const long* b) {
    const uint32_t name = arg_u32(b, 0);
    int* created = arg_ptr<int>(b, 1);
    Arena* a = arena();
    if (a == nullptr || !valid_name(name)) return 0;
    Locked lock(a);
    reap_dead(a);
    ObjSlot* s = find_by_name(a, name);
    const bool made = s == nullptr;
    if (s != nullptr) {
        if (s->kind != Kind::Sem || s->sem.member[my_proc()] != 0 || s->sem.count == INT32_MAX)
            return 0;
        ++s->sem.count;
        give_counts_to_waiters(a, s, handle_of(a, s));
    } else {
        s = new_object(a, Kind::Sem, name);
        if (s == nullptr) return 0;
        s->sem.count = 0;
        s->sem.type = ZUKA_SEM_COUNTING;
    }
    if (created != nullptr) *created = made ? 1 : 0;
    mark_user(s->sem);
    s->sem.member[my_proc()] = 1;
    return handle_of(a, s);
}

int64_t svc_sem_leave(const long* b) {
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    Locked lock(a);
    reap_dead(a);
    ObjSlot* s = lookup(a, arg_u32(b, 0), Kind::Sem);
    if (s == nullptr) return ZUKA_EBADH;
    if (s->sem.member[my_proc()] == 0) return ZUKA_EINVAL;  // it never joined
    return leave(a, s, my_proc());
}

int64_t svc_sem_delete(const long* b) {
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    Locked lock(a);
    reap_dead(a);
    ObjSlot* s = lookup(a, arg_u32(b, 0), Kind::Sem);
    if (s == nullptr) return ZUKA_EBADH;
    destroy_sem(a, s);
    return 0;
}

int64_t svc_sem_signal(const long* b) {
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    Locked lock(a);
    const uint32_t h = arg_u32(b, 0);
    ObjSlot* s = lookup(a, h, Kind::Sem);
    if (s == nullptr) return ZUKA_EBADH;
    SemData& d = s->sem;
    if (d.count == INT32_MAX) return ZUKA_EINVAL;
    mark_user(d);
    // Counts are owed per program as takes minus gives: a program that joins with a signal and
    // leaves with a take owes nothing when it ends.
    if (d.held[my_proc()] > INT16_MIN) --d.held[my_proc()];
    ++d.count;
    give_counts_to_waiters(a, s, h);
    return 0;
}

int64_t svc_sem_wait_if(const long* b) {
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    Locked lock(a);
    ObjSlot* s = lookup(a, arg_u32(b, 0), Kind::Sem);
    if (s == nullptr) return ZUKA_EBADH;
    SemData& d = s->sem;
    mark_user(d);
    if (d.count <= 0) return 0;
    const int32_t before = d.count--;
    if (d.held[my_proc()] < INT16_MAX) ++d.held[my_proc()];
    return before;
}

int64_t svc_sem_wait_timed(const long* b) {
    const uint32_t h = arg_u32(b, 0);
    const int64_t deadline = deadline_after(arg_i64(b, 1));
    Arena* a = arena();
    if (a == nullptr) return ZUKA_EIO;
    Locked lock(a);
    ObjSlot* s = lookup(a, h, Kind::Sem);
    if (s == nullptr) return ZUKA_EBADH;
    SemData& d = s->sem;
    mark_user(d);
    if (d.count > 0) {
        --d.count;
        if (d.held[my_proc()] < INT16_MAX) ++d.held[my_proc()];
        return 1;
    }
    ObjSlot* self = current_task(a);
    if (self == nullptr) return ZUKA_ENOTASK;
    self->task.state = TaskState::SemWait;
    self->task.waiting_on = h;
    self->task.arrival = ++a->arrival_counter;
    const uint32_t seq = self->task.wake.load(std::memory_order_relaxed);
    lock.unlock();
    return wait_woken(a, self, seq, deadline, withdraw_sem_wait);
}

}  // namespace zuka::kernel
