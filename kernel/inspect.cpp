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
    Locked lock(a);
    reap_dead(a);
    out.clear();
    for (auto& o : a->objects) {
        if (o.kind == Kind::Free) continue;
        ObjectInfo info{};
        info.handle = handle_of(a, &o);
        info.name = o.name;
        info.owner_pid = o.owner_pid;
        const ProcSlot& p = a->procs[o.owner];
        info.owner_alive =
            p.state == ProcState::Alive && p.pid == o.owner_pid && p.start_time == o.owner_start;
        switch (o.kind) {
            case Kind::Task:
                info.kind = "task";
                info.priority = o.task.priority;
                // A periodic task spends its time in the periodic wait, which takes no lock and
                // so leaves its state at ready.
                info.state = o.task.state == TaskState::Ready && o.task.period > 0
                                 ? "periodic"
                                 : state_text(o.task.state);
                info.hard = o.task.hard != 0;
                break;
            case Kind::Sem:
                info.kind = "sem";
                info.count = o.sem.count;
                for (uint16_t r : o.sem.refs)
                    info.users += r != 0;
                break;
            case Kind::Mbx:
                info.kind = "mbx";
                info.capacity = o.mbx.capacity;
                info.held = o.mbx.count;
                for (uint16_t r : o.mbx.refs)
                    info.users += r;
                break;
            case Kind::Free:
                break;
        }
        out.push_back(std::move(info));
    }
    return true;
}

}  // namespace zuka::kernel
