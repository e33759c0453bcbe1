#include "kernel/inspect.h"

#include <stdio.h>
#include <unistd.h>

#include "kernel/internal.h"

namespace zuka::kernel {
namespace {

const char* state_text(TaskState s) {
    switch (s) {
        case TaskState::Ready:
            return "ready";
        case TaskState::Suspended:
            return "suspended";
        case TaskState::Receiving:
            return "receiving";
        case TaskState::SendQueued:
            return "sending";
        case TaskState::RpcQueued:
            return "rpc";
        case TaskState::RpcReply:
            return "rpc-reply";
        case TaskState::SemWait:
            return "sem-wait";
        case TaskState::Idle:
            return "idle";
    }
    return "?";
}

// The process of a thread when that thread is stopped (a signal, a debugger), from /proc; 0 when
// it runs or is gone.
int32_t stopped_process(int32_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(tid));
    FILE* f = fopen(path, "r");
    if (f == nullptr) return 0;
    char line[256];
    int32_t pid = 0;
    char state = '?';
    while (fgets(line, sizeof line, f) != nullptr) {
        if (sscanf(line, "State: %c", &state) == 1) continue;
        if (sscanf(line, "Tgid: %d", &pid) == 1) break;
    }
    fclose(f);
    return state == 'T' || state == 't' ? pid : 0;
}

// A stopped program that holds an object: the thread named by its lock word, or a mailbox's
// writer. A look that takes nothing, so a listing never waits on the holder; a holder that runs
// gives the object back in a moment and is not shown.
int32_t stopped_holder(Arena* a, const ObjSlot& o, Kind kind) {
    const int word = __atomic_load_n(&o.lock.__data.__lock, __ATOMIC_RELAXED);
    const int32_t tid = word & 0x3FFFFFFF;  // the owner-died and waiters bits stand above
    if (tid != 0) return stopped_process(tid);
    if (kind == Kind::Mbx) {
        const uint32_t w = o.mbx.writer.load(std::memory_order_relaxed);
        const uint32_t slot = (w & 0xFF) - 1;
        if (w != 0 && w != kWriterFinal && slot < static_cast<uint32_t>(kMaxProcs))
            return stopped_process(a->procs[slot].pid.load(std::memory_order_relaxed));
    }
    return 0;
}

ObjSlot* find_task(Arena* a, uint32_t name) {
    ObjSlot* s = find_by_name(a, name);
    return s != nullptr && state_of(s).kind == Kind::Task ? s : nullptr;
}

}  // namespace

// A consistent copy of one record: the sequence read before and after the copy is the same even
// number. Bounded: a writer stopped in the middle leaves the count odd for ever.
bool read_timing(const TimingRecord& r, TimingSnapshot* out) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
        // Acquire: pairs with the writer's release store of the even count (record_wait).
        const uint32_t before = r.seq.load(std::memory_order_acquire);
        if (before & 1) {
            if (attempt > 100) usleep(50);
            continue;
        }
        out->period = r.period.load(std::memory_order_relaxed);
        out->steps = r.steps.load(std::memory_order_relaxed);
        out->late_last = r.late_last.load(std::memory_order_relaxed);
        out->late_min = r.late_min.load(std::memory_order_relaxed);
        out->late_max = r.late_max.load(std::memory_order_relaxed);
        out->late_sum = r.late_sum.load(std::memory_order_relaxed);
        out->exec_count = r.exec_count.load(std::memory_order_relaxed);
        out->exec_last = r.exec_last.load(std::memory_order_relaxed);
        out->exec_max = r.exec_max.load(std::memory_order_relaxed);
        out->exec_sum = r.exec_sum.load(std::memory_order_relaxed);
        out->overruns = r.overruns.load(std::memory_order_relaxed);
        out->skipped = r.skipped.load(std::memory_order_relaxed);
        out->worst_step = r.worst_step.load(std::memory_order_relaxed);
        out->worst_at = r.worst_at.load(std::memory_order_relaxed);
        out->overrun_step = r.overrun_step.load(std::memory_order_relaxed);
        out->overrun_at = r.overrun_at.load(std::memory_order_relaxed);
        for (int b = 0; b < kTimingBins; ++b)
            out->hist[b] = r.late_hist[b].load(std::memory_order_relaxed);
        // Acquire fence: the copy is done before the count is read again; pairs with the
        // writer's release fence after it made the count odd.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (r.seq.load(std::memory_order_relaxed) == before) return true;
    }
    return false;
}

int task_timing(uint32_t name, TimingSnapshot* out, int32_t* owner_pid) {
    Arena* a = arena();
    if (a == nullptr || !valid_name(name)) return -1;
    ObjSlot* s = find_task(a, name);
    if (s == nullptr) return -1;
    if (owner_pid != nullptr) *owner_pid = s->owner_pid.load(std::memory_order_relaxed);
    return read_timing(s->task.timing, out) ? 0 : -2;
}

bool reset_task_timing(uint32_t name) {
    Arena* a = arena();
    if (a == nullptr || !valid_name(name)) return false;
    ObjSlot* s = find_task(a, name);
    if (s == nullptr) return false;
    // Release: pairs with the acquire load of the task's thread in its next periodic wait.
    s->task.timing.reset_asked.fetch_add(1, std::memory_order_release);
    return true;
}

extern std::atomic<bool> g_timing_record;
void record_timing(bool on) {
    g_timing_record.store(on, std::memory_order_relaxed);  // see svc_task_wait_period
}

bool release_margin(int64_t* ns) {
    Arena* a = arena();
    if (a == nullptr) return false;
    // Relaxed: a setting, read relaxed by the periodic wait too.
    *ns = a->release_margin.load(std::memory_order_relaxed);
    return true;
}

bool set_release_margin(int64_t ns) {
    Arena* a = arena();
    if (a == nullptr || ns < 0) return false;
    a->release_margin.store(ns, std::memory_order_relaxed);  // see release_margin
    return true;
}

bool list_objects(std::vector<ObjectInfo>& out) {
    Arena* a = arena();
    if (a == nullptr) return false;
    reap_dead(a);
    out.clear();
    // Read without any lock: a listing is a snapshot of each object, never of the domain.
    for (auto& o : a->objects) {
        const SlotState st = state_of(&o);
        if (st.phase != Phase::Live) continue;
        ObjectInfo info{};
        info.handle = handle_of(a, &o);
        info.name = o.name.load(std::memory_order_relaxed);
        info.owner_pid = o.owner_pid.load(std::memory_order_relaxed);
        info.owner_alive = false;
        info.busy_pid = stopped_holder(a, o, st.kind);
        if (st.owner < kMaxProcs) {
            const ProcSlot& p = a->procs[st.owner];
            info.owner_alive =
                proc_state(p.state.load(std::memory_order_acquire)) == ProcState::Alive &&
                p.pid.load(std::memory_order_relaxed) == info.owner_pid &&
                p.start_time == o.owner_start;
        }
        switch (st.kind) {
            case Kind::Task:
                info.kind = "task";
                info.priority = o.task.priority;
                // A periodic task spends its time in the periodic wait, which takes no lock and
                // so leaves its state at ready.
                info.state = o.task.state == TaskState::Ready && o.task.period > 0
                                 ? "periodic"
                                 : state_text(o.task.state);
                info.hard = o.task.hard.load(std::memory_order_relaxed) != 0;
                info.periodic = o.task.period > 0;
                if (info.periodic) info.timing_busy = !read_timing(o.task.timing, &info.timing);
                break;
            case Kind::Sem:
                info.kind = "sem";
                info.count = o.sem.count.load(std::memory_order_relaxed);
                for (uint16_t r : o.sem.refs)
                    info.users += r != 0;
                break;
            case Kind::Mbx: {
                info.kind = "mbx";
                info.capacity = o.mbx.capacity;
                const uint64_t held =
                    o.tail.load(std::memory_order_acquire) - o.head.load(std::memory_order_acquire);
                info.held = held > info.capacity ? info.capacity : static_cast<uint32_t>(held);
                for (uint16_t r : o.mbx.refs)
                    info.users += r;
                info.sent = o.mbx.sent.load(std::memory_order_relaxed);
                info.refused = o.mbx.refused.load(std::memory_order_relaxed);
                info.busy = o.mbx.busy.load(std::memory_order_relaxed);
                info.overwritten = o.mbx.overwritten.load(std::memory_order_relaxed);
                info.last_write = o.mbx.last_write.load(std::memory_order_relaxed);
                info.last_writer = o.mbx.last_writer.load(std::memory_order_relaxed);
                break;
            }
            case Kind::Free:
            default:
                continue;
        }
        out.push_back(std::move(info));
    }
    return true;
}

}  // namespace zuka::kernel
