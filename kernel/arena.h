// The domain arena: one shared-memory object per domain that every program of the domain maps.
// It holds plain data only (no pointers, no vtables, no std containers): offsets and handles, so
// that every process reads the same thing at a different address.
//
// Nothing here is guarded by one lock of the whole domain. Each object carries its own state word
// and its own lock, so a program stopped (SIGSTOP, a debugger) inside a call on one object cannot
// stop calls on the others, and the calls of a hard real-time step (mailbox data, time, periodic
// wait, semaphore take-if) take no lock at all.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "kernel/timing.h"

namespace zuka::kernel {

constexpr uint64_t kMagic = 0x314D4F44414B555AULL;  // "ZUKADOM1"
// Raised with every change to what the arena holds: a program attaches only to a domain of its own
// layout, so programs built from two installs of different layouts never share one. The build can
// name another, which only the tests do, to have a program of a foreign layout at hand.
#ifndef ZUKA_ARENA_LAYOUT
#define ZUKA_ARENA_LAYOUT 5
#endif
constexpr uint32_t kLayoutVersion = ZUKA_ARENA_LAYOUT;
// The header records the layout with the word width of the programs that made the domain in its
// top byte: a 32-bit and a 64-bit program lay the arena out differently (the locks, the pointers
// of the argument blocks), so neither attaches to the other's domain. The header itself is the
// same in both widths.
constexpr uint32_t kWordBits = sizeof(void*) * 8;
constexpr uint32_t kLayoutTag = kLayoutVersion | (kWordBits << 24);
constexpr int kMaxProcs = 64;
constexpr int kMaxObjects = 1024;
// Kept for tools (zuka, rtmon): a domain full of programs or objects can still be listed, cleaned
// up, and its targets stopped. Programs get the process and object slots beyond these.
constexpr int kToolProcs = 4;
constexpr int kToolObjects = 4;
constexpr int kIndexBits = 10;  // kMaxObjects == 1 << kIndexBits
constexpr int kGenerationBits = 18;
constexpr uint32_t kMaxGeneration = (1u << kGenerationBits) - 1;  // handles stay below 2^28
constexpr int kMaxMessage = 8 << 20;  // the largest extended message or mailbox
// The heap is cut into shards, each a chain of chunks under a lock of its own: a program stopped
// while it holds one shard's lock leaves the others to everyone else. Each shard holds the
// largest message with room to spare.
constexpr int kHeapShards = 4;
constexpr size_t kHeapShardBytes = (9u << 20);
constexpr size_t kHeapBytes = kHeapShards * kHeapShardBytes;
// Extended messages up to this size travel inside the task slots and need no heap: the host
// protocol's records and text fields never wait on the heap's lock.
constexpr int kInlineMessage = 1280;
constexpr int32_t kNone = -1;  // an empty index link

enum class Kind : uint32_t { Free = 0, Task = 1, Sem = 2, Mbx = 3 };

// The life of an object slot. A creator claims a Free slot (Building), publishes the name it
// wants (Claiming), settles a race with any other claimer of that name, and makes the object
// Live. Deletion makes it Dying (its name is free at once); the slot is Free again once nothing
// can touch the object any more.
enum class Phase : uint32_t { Free = 0, Building = 1, Claiming = 2, Live = 3, Dying = 4 };

constexpr uint32_t kNoOwner = 127;

// The state word of a slot: generation, owning program, phase and kind in one atomic word, so a
// reader learns all four from one load.
struct SlotState {
    uint32_t generation;
    uint32_t owner;  // process slot of the creator, kNoOwner for none
    Phase phase;
    Kind kind;
};
constexpr uint32_t pack_state(const SlotState& s) {
    return (s.generation << 14) | ((s.owner & 127u) << 7) |
           ((static_cast<uint32_t>(s.phase) & 7u) << 4) | (static_cast<uint32_t>(s.kind) & 15u);
}
constexpr SlotState unpack_state(uint32_t w) {
    return {w >> 14, (w >> 7) & 127u, static_cast<Phase>((w >> 4) & 7u),
            static_cast<Kind>(w & 15u)};
}

enum class ProcState : uint32_t { Free = 0, Attaching = 1, Alive = 2, Reaping = 3 };
// A program slot's state word: the state in the low byte, and above it the slot's life, counted
// up each time a program takes the slot. Every change of state is a compare-and-swap of the
// whole word, so a look at an earlier life (a reaper that read the word, then lost the
// processor) can never change a later one.
constexpr uint32_t proc_word(ProcState s, uint32_t life) {
    return (life << 8) | static_cast<uint32_t>(s);
}
constexpr ProcState proc_state(uint32_t word) {
    return static_cast<ProcState>(word & 0xFFu);
}
constexpr uint32_t proc_life(uint32_t word) {
    return word >> 8;
}

// One attached program. Its lease mutex is held for the program's whole life by a thread of its
// own; a trylock that finds the owner dead is how the others learn that the program is gone.
struct ProcSlot {
    pthread_mutex_t lease;
    std::atomic<uint32_t> state;  // proc_word: state and life
    std::atomic<int32_t> pid;     // 0 until the attaching program wrote it
    uint64_t start_time;          // clock ticks since boot, from /proc: tells a reused pid apart
    uint32_t tool;                // 1: a tool, which may take the slots kept for tools
    // Reaping: the pid of the program that removes what this dead one left, 0 none. A reaper
    // that is stopped holds up only this slot; one that died is taken over.
    std::atomic<int32_t> reaper;
};

enum class TaskState : uint32_t {
    Ready = 0,
    Suspended,
    Receiving,   // blocked in a receive; `filter` names the sender it takes, 0 any
    SendQueued,  // a plain send waiting in the receiver's queue
    RpcQueued,   // an rpc waiting in the receiver's queue
    RpcReply,    // an rpc taken by its receiver, waiting for the return
    SemWait,     // blocked on the semaphore `blocked_on`
    // Waiting idle in rt_task_idle: another thread of its program may start an rpc for it
    // (rt_rpc_for), which its own thread then finishes (rt_rpc_finish).
    Idle,
};

// What a message carries: one word, or an extended message held inline or in a heap chunk.
struct Message {
    int64_t word;
    uint64_t chunk;  // heap offset of the bytes of a large extended message, 0 otherwise
    int32_t size;    // bytes of an extended message
    uint32_t ext;    // 1: extended
    uint8_t bytes[kInlineMessage];
};

// Release lateness is counted in a log-scale histogram (kernel/timing.h): 8 linear bins of 32 ns
// below 256 ns, then 8 bins for each power of two up to 2^33 ns (8.6 s); the last bin takes
// everything beyond. Each bin is at most 12.5 % wide, which is what a p99 or p99.9 needs.
constexpr int kLateBins = kTimingBins;

// A periodic task's timing, written only by the task's own thread inside its periodic wait and
// read by tools through the sequence counter `seq` (one writer, many readers): the writer makes
// it odd, updates, makes it even again. Every field a reader copies is a relaxed atomic, so a
// copy that races the writer is thrown away by the sequence check instead of being a data race.
// Times are nanoseconds of CLOCK_MONOTONIC.
struct TimingRecord {
    std::atomic<uint32_t> seq;
    // A tool that wants a fresh record bumps this word; the writer clears the record at its next
    // wait when it differs from `reset_seen`, so the record keeps its one writer.
    std::atomic<uint32_t> reset_asked;
    uint32_t reset_seen;  // the task's thread only
    uint32_t unused;
    int64_t last_wake;  // the task's thread only: when its last wait returned, 0 for none
    std::atomic<int64_t> period;
    std::atomic<uint64_t> steps;  // waits recorded since the schedule began or the last reset
    std::atomic<int64_t> late_last;
    std::atomic<int64_t> late_min;
    std::atomic<int64_t> late_max;
    std::atomic<int64_t> late_sum;
    std::atomic<uint64_t> exec_count;  // periods whose execution time is known (all but the first)
    std::atomic<int64_t> exec_last;
    std::atomic<int64_t> exec_max;
    std::atomic<int64_t> exec_sum;
    // A wait entered at or after its release is an overrun: the release came while the task
    // still ran. The releases beyond that one which had passed as well are skipped ones: the
    // task runs them back to back, late.
    std::atomic<uint64_t> overruns;
    std::atomic<uint64_t> skipped;
    std::atomic<uint64_t> worst_step;    // the step (1 the first) of the largest lateness
    std::atomic<int64_t> worst_at;       // and its release time
    std::atomic<uint64_t> overrun_step;  // the step of the last overrun, 0 none
    std::atomic<int64_t> overrun_at;     // and its release time
    std::atomic<uint64_t> late_hist[kLateBins];
};

// A task's fields. Its own thread writes the scheduling fields. While it is blocked, its wait
// fields (state, partner, filter, result, the queue links) belong to the lock of the object it
// waits on, named by `blocked_on`: the receiver's for a send or rpc, its own for a receive or a
// suspension, the semaphore's for a semaphore wait.
struct TaskData {
    int32_t priority;  // 0 is the highest
    uint32_t cpus;
    std::atomic<uint32_t> hard;  // 1 while hard real time
    uint32_t fpu;
    int32_t tid;
    // The wait fields below are also read by scans of other programs (who waits on what), so they
    // are atomic words; their changes still happen under the lock that guards the wait.
    std::atomic<TaskState> state;
    std::atomic<uint32_t> wake;  // futex word: wakes count by 2 after `result`; bit 0 a sleeper
    std::atomic<int32_t> suspend_depth;  // > 0 suspended; -1 keeps a resume that came first
    int64_t result;                      // written by the waker: why the wait ended
    std::atomic<uint32_t> blocked_on;    // the object whose lock guards this task's wait
    uint32_t partner;                    // the task this one waits on, 0 none
    std::atomic<uint32_t> filter;        // Receiving: the only sender taken, 0 any
    // Senders whose exchange this task gave up: each one's next extended message is refused.
    uint32_t refused[4];
    uint32_t refused_next;
    // Queue of tasks waiting to send to this one, by priority, then arrival.
    int32_t queue_head;
    int32_t queue_next;  // link while this task waits in a receiver's queue
    uint32_t queued_on;  // the receiver whose queue holds this task
    uint64_t arrival;
    int32_t reply_max;  // room for the reply of the rpc in progress
    // Periodic release: written by the task's own thread only.
    int64_t next_release;
    int64_t period;
    TimingRecord timing;
    Message out;    // the message this task sends
    Message in;     // the message handed to this task by a sender
    Message reply;  // the reply handed to this task by rt_return(x)
};

struct SemData {
    std::atomic<int32_t> count;  // taken without a lock by take-if
    int32_t type;
    uint16_t refs[kMaxProcs];              // programs that created or used it (slot lock)
    std::atomic<int16_t> held[kMaxProcs];  // counts each program took minus those it gave
    uint8_t member[kMaxProcs];             // programs that joined it and have not left
};

constexpr uint32_t kWriterFinal = 0xFFFFFFFFu;  // the writer claim of a mailbox being freed

struct MbxData {
    uint64_t buffer;  // heap offset; with capacity fixed at creation
    uint32_t capacity;
    int32_t type;
    // The writer claim: 0 free, the writing program's slot + 1, or kWriterFinal. Writers of one
    // mailbox exclude each other with it (a bounded try, then "busy"); readers never take it.
    std::atomic<uint32_t> writer;
    uint16_t refs[kMaxProcs];  // named inits of each program not yet deleted (slot lock)
    // Counts for the tools, all relaxed: nobody orders anything by them. The holder of the writer
    // claim is the only one to move sent, refused and overwritten, so it stores without a locked
    // read-modify-write; busy answers come from anyone and add.
    std::atomic<uint64_t> sent;         // messages stored
    std::atomic<uint64_t> refused;      // send-if with no room for the message: nothing stored
    std::atomic<uint64_t> busy;         // ZUKA_EBUSY answers to writers and readers
    std::atomic<uint64_t> overwritten;  // bytes an overwrite-send dropped unread
    std::atomic<int64_t> last_write;    // CLOCK_MONOTONIC_COARSE of the last stored message
    std::atomic<int32_t> last_writer;   // the pid of the program that stored it
};

struct ObjSlot {
    std::atomic<uint32_t> state;  // SlotState
    std::atomic<uint32_t> name;   // 0: anonymous
    std::atomic<int32_t> owner_pid;
    uint64_t owner_start;
    pthread_mutex_t lock;  // the object's own lock: robust, never held on a hard real-time path
    // A mailbox's positions: bytes given and taken since the slot's first mailbox, and a sequence
    // that is odd while an overwrite reshapes the content. They go on counting across the slot's
    // lives, so a reader that looked at an older mailbox here can never commit into a newer one.
    std::atomic<uint64_t> seq;
    std::atomic<uint64_t> head;
    std::atomic<uint64_t> tail;
    union {
        TaskData task;
        SemData sem;
        MbxData mbx;
    };
};

enum class TimerMode : uint32_t { Oneshot = 0, Periodic = 1 };

struct TimerState {
    std::atomic<uint32_t> running;  // 0 stopped, 1 starting, 2 running
    std::atomic<uint32_t> mode;     // TimerMode, for the next start
    std::atomic<int64_t> tick;      // periodic mode: the tick, counts
    std::atomic<int64_t> started_at;
};

struct ArenaHeader {
    std::atomic<uint64_t> magic;  // written last by the creator
    uint32_t layout_version;
    int32_t creator_pid;
    uint64_t size;
};

struct Arena {
    ArenaHeader header;
    std::atomic<uint64_t> arrival_counter;
    std::atomic<uint64_t> repairs;  // locks found with their owner dead, and made whole
    // The periodic wait sleeps to this many ns before each release and watches the clock for the
    // rest; 0 (the default) sleeps to the release itself. Set by `zuka set release-margin`.
    std::atomic<int64_t> release_margin;
    pthread_mutex_t heap_locks[kHeapShards];  // one a shard, robust like the objects' locks
    TimerState timer;
    ProcSlot procs[kMaxProcs];
    ObjSlot objects[kMaxObjects];
    uint64_t heap_offset;  // from the start of the arena
    uint64_t heap_size;    // all shards, each a kHeapShards-th of it
};

// Creation zeroes a slot's data as a task's, the largest of the three.
static_assert(sizeof(MbxData) <= sizeof(TaskData) && sizeof(SemData) <= sizeof(TaskData));

constexpr size_t arena_bytes() {
    return ((sizeof(Arena) + 4095) & ~size_t{4095}) + kHeapBytes;
}

}  // namespace zuka::kernel
