// The consistency of a domain, as `zuka check` reports it: every index, offset, size, count,
// owner, link and lock word of the arena, read without trusting any of them.
#include <errno.h>
#include <signal.h>
#include <stdio.h>

#include <set>
#include <string>
#include <vector>

#include "kernel/inspect.h"
#include "kernel/internal.h"

namespace zuka::kernel {
namespace {

// Walks the mapped arena and turns each contradiction it finds into a line of text. check_domain
// drives the walk: header, heap, heap locks, program slots, then object slots, where a live task
// or mailbox goes on to check_task or check_mbx. Findings gather in one vector, and describe gives
// those about objects their prefix. The set of mailbox buffers is carried from slot to slot, which
// is how a chunk claimed twice shows up. A link is tested for range before it serves as an index;
// new checks must keep that order.
std::string describe(Arena* a, const ObjSlot& o) {
    char text[8] = {};
    num2nam(o.name.load(std::memory_order_relaxed), text);
    char buf[64];
    // The space goes in only with a name: "slot 12 ABC", but plain "slot 12" when the text is
    // empty.
    snprintf(buf, sizeof buf, "slot %d%s%s", slot_index(a, &o), text[0] != '\0' ? " " : "", text);
    return buf;
}

// The thread that a robust mutex names as its owner exists, or the lock is free. A lock word
// that names a thread nobody runs holds up everyone who takes it until the wait gives up.
bool lock_word_sane(const pthread_mutex_t& m) {
    const int word = m.__data.__lock;
    const int tid = word & 0x3FFFFFFF;  // the owner-died and waiters bits stand above
    // A set owner-died bit passes: the next locker of a robust mutex is told of the death and can
    // repair the state.
    if (tid == 0 || (word & 0x40000000) != 0) return true;
    // Signal 0 delivers nothing and only tests existence. EPERM still means the thread exists, so
    // ESRCH alone counts as gone.
    return kill(tid, 0) == 0 || errno != ESRCH;
}

void check_task(Arena* a, const ObjSlot& o, std::vector<std::string>& out) {
    const TaskData& t = o.task;
    const std::string who = describe(a, o);
    if (t.priority < 0) out.push_back(who + ": negative priority");
    if (static_cast<uint32_t>(t.state.load()) > static_cast<uint32_t>(TaskState::Idle))
        out.push_back(who + ": unknown task state");
    // Slots already visited. With links 3, 7, 3 the second insert of 3 fails and ends a walk that
    // would otherwise never stop.
    std::set<int32_t> seen;
    for (int32_t i = t.queue_head; i != kNone;) {
        if (i < 0 || i >= kMaxObjects) {
            out.push_back(who + ": sender queue link out of the object table");
            break;
        }
        // The slot's data is a union, so queue_next means something only in a task; the kind is
        // tested before the link is read.
        if (state_of(&a->objects[i]).kind != Kind::Task) {
            out.push_back(who + ": sender queue links to an object that is no task");
            break;
        }
        if (!seen.insert(i).second) {
            out.push_back(who + ": sender queue runs in a circle");
            break;
        }
        i = a->objects[i].task.queue_next;
    }
    if (t.period > 0) {
        TimingSnapshot snap;
        if (!read_timing(t.timing, &snap)) {
            out.push_back(who + ": timing record left in the middle of an update");
        } else {
            uint64_t counted = 0;
            for (uint64_t c : snap.hist)
                counted += c;
            // Each recorded wait belongs in one bin: bins of 3 and 2 agree with 5 steps, not with
            // 6.
            if (counted != snap.steps)
                out.push_back(who + ": lateness histogram counts differ from the step count");
            if (snap.late_min < 0 || snap.late_min > snap.late_max || snap.exec_max < 0 ||
                snap.exec_count > snap.steps || snap.worst_step > snap.steps ||
                snap.overrun_step > snap.steps || snap.overruns > snap.steps)
                out.push_back(who + ": timing record out of order");
        }
    }
    for (const Message* m : {&t.out, &t.in, &t.reply}) {
        // The negative test comes first, so the cast to unsigned below never sees a negative size.
        // Without a chunk the bytes must fit inline: size 2000 with chunk 0 is reported, as the
        // limit is 1280.
        if (m->size < 0 || m->size > kMaxMessage || (m->chunk == 0 && m->size > kInlineMessage) ||
            (m->chunk != 0 &&
             !heap_holds(a, m->chunk, static_cast<uint64_t>(m->size), kMessageTag)))
            out.push_back(who + ": a message's size or bytes lie outside its room");
    }
}

void check_mbx(Arena* a, const ObjSlot& o, std::vector<std::string>& out,
               std::set<uint64_t>& buffers) {
    const MbxData& m = o.mbx;
    const std::string who = describe(a, o);
    // The order of this chain matters: the heap is asked only about a capacity in range, and only
    // a buffer that passed is entered in the set.
    if (m.capacity == 0 || m.capacity > static_cast<uint32_t>(kMaxMessage))
        out.push_back(who + ": mailbox capacity out of range");
    else if (!heap_holds(a, m.buffer, m.capacity, buffer_tag(a, &o)))
        out.push_back(who + ": mailbox buffer is no heap chunk of its capacity");
    else if (!buffers.insert(m.buffer).second)
        out.push_back(who + ": mailbox buffer shared with another mailbox");
    // Unsigned subtraction also catches a head beyond the tail: tail 100 and head 101 give 2^64 -
    // 1, far above any capacity.
    const uint64_t held = o.tail.load() - o.head.load();
    if (held > m.capacity) out.push_back(who + ": mailbox holds more bytes than its capacity");
    const uint32_t w = m.writer.load();
    // Only the low byte is judged, as slot + 1: 1 to 64 pass, while 65 or a word of 0x100 is
    // reported.
    if (w != 0 && w != kWriterFinal && ((w & 0xFF) == 0 || (w & 0xFF) > kMaxProcs))
        out.push_back(who + ": mailbox writer claim names no program");
    if (m.last_writer.load() < 0) out.push_back(who + ": mailbox last writer is no process id");
}

}  // namespace

// False means only that there is no arena, and then `out` keeps its old content. Damage still
// returns true, so a caller must look at `out`, which is empty when nothing was found.
bool check_domain(std::vector<std::string>& out) {
    Arena* a = arena();
    if (a == nullptr) return false;
    out.clear();
    if (a->header.layout_version != kLayoutTag || a->header.size != arena_bytes())
        out.push_back("header: layout or size differ from this program's");
    if (!heap_check(a, false)) out.push_back("heap: a chunk header is damaged");
    for (int i = 0; i < kHeapShards; ++i)
        if (!lock_word_sane(a->heap_locks[i]))
            out.push_back("heap: the lock of shard " + std::to_string(i) +
                          " names a thread that is gone");
    for (int p = 0; p < kMaxProcs; ++p) {
        const ProcState st = proc_state(a->procs[p].state.load());
        // A pid of 0 is a finding only for Alive, since an attaching program may not have written
        // its own yet.
        if (st > ProcState::Reaping)
            out.push_back("program slot " + std::to_string(p) + ": unknown state");
        else if (st == ProcState::Alive && a->procs[p].pid.load() <= 0)
            out.push_back("program slot " + std::to_string(p) + ": alive without a process id");
    }
    std::set<uint64_t> buffers;
    for (auto& o : a->objects) {
        const SlotState st = state_of(&o);
        const std::string who = describe(a, o);
        // The packed fields have room for phases up to 7 and kinds up to 15, so undefined values
        // can occur; nothing else in such a slot is examined.
        if (st.phase > Phase::Dying || st.kind > Kind::Mbx) {
            out.push_back(who + ": unknown state word");
            continue;
        }
        if (st.generation == 0 || st.generation > kMaxGeneration)
            out.push_back(who + ": generation out of range");
        if (!lock_word_sane(o.lock)) out.push_back(who + ": its lock names a thread that is gone");
        // Generation and lock are checked in every known phase; the name, owner and data only once
        // the object is Live, as they may be unsettled before and after.
        if (st.phase != Phase::Live) continue;
        if (st.owner >= kMaxProcs) out.push_back(who + ": owner names no program slot");
        const uint32_t name = o.name.load();
        if (name != 0 && !valid_name(name)) out.push_back(who + ": name out of range");
        switch (st.kind) {
            case Kind::Task:
                check_task(a, o, out);
                break;
            case Kind::Sem:
                if (o.sem.count.load() < 0) out.push_back(who + ": negative semaphore count");
                break;
            case Kind::Mbx:
                check_mbx(a, o, out, buffers);
                break;
            case Kind::Free:
                out.push_back(who + ": live without a kind");
                break;
        }
    }
    return true;
}

}  // namespace zuka::kernel
