#include "kernel/inspect.h"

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
    }
    return "?";
}

}  // namespace

bool list_objects(std::vector<ObjectInfo>& out) {
    Arena* a = arena();
    if (a == nullptr) return false;
    reap_dead(a, true);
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
        if (st.owner < kMaxProcs) {
            const ProcSlot& p = a->procs[st.owner];
            info.owner_alive = p.state.load(std::memory_order_acquire) ==
                                   static_cast<uint32_t>(ProcState::Alive) &&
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
