// The registry of named objects: slots, handles, names, and the removal of what dead programs
// left behind.
#include <string.h>
#include <unistd.h>

#include "kernel/inspect.h"
#include "kernel/internal.h"

namespace zuka::kernel {
namespace {

// The largest number that a name of six characters encodes to.
constexpr uint32_t kLargestName = 3518743762u;

thread_local uint32_t t_task = 0;

}  // namespace

bool valid_name(uint32_t name) {
    return name >= 3 && name <= kLargestName;
}

ObjSlot* lookup(Arena* a, uint32_t handle, Kind kind) {
    uint32_t generation = handle >> kIndexBits;
    if (handle == 0 || generation == 0) return nullptr;
    ObjSlot* s = &a->objects[handle_index(handle)];
    if (s->kind != kind || s->generation != generation) return nullptr;
    return s;
}

uint32_t handle_of(Arena* a, const ObjSlot* s) {
    return make_handle(static_cast<int>(s - a->objects), s->generation);
}

ObjSlot* find_by_name(Arena* a, uint32_t name) {
    if (!valid_name(name)) return nullptr;
    for (auto& o : a->objects) {
        if (o.kind != Kind::Free && o.name == name) return &o;
    }
    return nullptr;
}

ObjSlot* new_object(Arena* a, Kind kind, uint32_t name) {
    // Programs pass over the first kToolObjects free slots: a full table still has room for the
    // task of a tool that stops a target.
    int kept = is_tool() ? 0 : kToolObjects;
    for (auto& o : a->objects) {
        if (o.kind != Kind::Free) continue;
        if (kept-- > 0) continue;
        uint32_t generation = o.generation;
        memset(static_cast<void*>(&o), 0, sizeof o);
        o.generation = generation;
        o.kind = kind;
        o.name = name;
        o.owner = my_proc();
        o.owner_pid = a->procs[o.owner].pid;
        o.owner_start = a->procs[o.owner].start_time;
        return &o;
    }
    return nullptr;
}

void release_slot(ObjSlot* s) {
    s->kind = Kind::Free;
    s->name = 0;
    // A new generation makes every handle of the old object stale.
    s->generation = s->generation >= kMaxGeneration ? 1 : s->generation + 1;
}

ObjSlot* current_task(Arena* a) {
    if (t_task == 0) return nullptr;
    ObjSlot* s = lookup(a, t_task, Kind::Task);
    if (s == nullptr || s->owner != my_proc()) return nullptr;
    return s;
}

uint32_t current_task_handle() {
    return t_task;
}
void bind_current_task(uint32_t handle) {
    t_task = handle;
}

void enqueue_sender(Arena* a, ObjSlot* receiver, ObjSlot* sender) {
    sender->task.queued_on = handle_of(a, receiver);
    sender->task.arrival = ++a->arrival_counter;
    int32_t self = static_cast<int32_t>(sender - a->objects);
    int32_t* link = &receiver->task.queue_head;
    // Higher priority first (smaller number), then arrival.
    while (*link != kNone && a->objects[*link].task.priority <= sender->task.priority)
        link = &a->objects[*link].task.queue_next;
    sender->task.queue_next = *link;
    *link = self;
}

void unlink_sender(Arena* a, ObjSlot* sender) {
    ObjSlot* receiver = lookup(a, sender->task.queued_on, Kind::Task);
    sender->task.queued_on = 0;
    if (receiver == nullptr) return;
    int32_t self = static_cast<int32_t>(sender - a->objects);
    for (int32_t* link = &receiver->task.queue_head; *link != kNone;
         link = &a->objects[*link].task.queue_next) {
        if (*link == self) {
            *link = sender->task.queue_next;
            break;
        }
    }
    sender->task.queue_next = kNone;
}

void rebuild_queues(Arena* a) {
    // The queues follow from each sender's state, so they can always be laid again.
    for (auto& o : a->objects) {
        if (o.kind != Kind::Task) continue;
        o.task.queue_head = kNone;
        o.task.queue_next = kNone;
    }
    for (auto& o : a->objects) {
        if (o.kind != Kind::Task) continue;
        bool queued = o.task.state == TaskState::SendQueued || o.task.state == TaskState::RpcQueued;
        ObjSlot* receiver = queued ? lookup(a, o.task.queued_on, Kind::Task) : nullptr;
        if (receiver == nullptr) {
            if (queued) mark_woken(&o, ZUKA_EDEAD);
            continue;
        }
        uint64_t arrival = o.task.arrival;
        enqueue_sender(a, receiver, &o);
        o.task.arrival = arrival;
    }
}

void destroy_task(Arena* a, ObjSlot* t, int64_t why) {
    const uint32_t h = handle_of(a, t);
    if (t->task.state == TaskState::SendQueued || t->task.state == TaskState::RpcQueued)
        unlink_sender(a, t);
    // Everyone who waits on this task learns that it is gone.
    for (auto& o : a->objects) {
        if (o.kind != Kind::Task || &o == t) continue;
        TaskData& w = o.task;
        bool waits_here = (w.state == TaskState::Receiving && w.filter == h) ||
                          (w.state == TaskState::RpcReply && w.partner == h) ||
                          ((w.state == TaskState::SendQueued || w.state == TaskState::RpcQueued) &&
                           w.queued_on == h);
        if (!waits_here) continue;
        w.queued_on = 0;
        w.queue_next = kNone;
        mark_woken(&o, why);
        wake_now(&o);
    }
    if (t->task.state != TaskState::Ready) {
        // Deleted from another thread while blocked: its own wait ends too.
        mark_woken(t, why);
        wake_now(t);
    }
    for (uint64_t* chunk : {&t->task.out.chunk, &t->task.in.chunk, &t->task.reply.chunk}) {
        heap_free(a, *chunk);
        *chunk = 0;
    }
    release_slot(t);
}

int reap_dead(Arena* a) {
    int reaped = 0;
    for (int p = 0; p < kMaxProcs; ++p) {
        bool reclaimed = false;
        if (!proc_is_dead(a, p, &reclaimed)) continue;
        for (auto& o : a->objects) {
            switch (o.kind) {
                case Kind::Task:
                    if (o.owner == p) destroy_task(a, &o, ZUKA_EDEAD);
                    break;
                case Kind::Sem:
                    drop_sem_user(a, &o, p);
                    break;
                case Kind::Mbx:
                    drop_mbx_user(a, &o, p);
                    break;
                case Kind::Free:
                    break;
            }
        }
        free_proc(a, p, reclaimed);
        ++reaped;
    }
    return reaped;
}

}  // namespace zuka::kernel
