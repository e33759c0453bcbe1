// The domain arena: one shared-memory object per domain that every program of the domain maps.
// It holds plain data only (no pointers, no vtables, no std containers): offsets and handles, so
// that every process reads the same thing at a different address.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace zuka::kernel {

constexpr uint64_t kMagic = 0x314D4F44414B555AULL;  // "ZUKADOM1"
constexpr uint32_t kLayoutVersion = 3;
constexpr int kMaxProcs = 64;
constexpr int kMaxObjects = 1024;
// Kept for tools (zuka, rtmon): a domain full of programs or objects can still be listed, cleaned
// up, and its targets stopped. Programs get the process and object slots beyond these.
constexpr int kToolProcs = 4;
constexpr int kToolObjects = 4;
constexpr int kIndexBits = 10;  // kMaxObjects == 1 << kIndexBits
constexpr uint32_t kMaxGeneration = (1u << (31 - kIndexBits)) - 1;  // handles stay below 2^31
constexpr size_t kHeapBytes = 24u << 20;
constexpr int kMaxMessage = 8 << 20;  // the largest extended message or mailbox
constexpr int32_t kNone = -1;         // an empty index link

enum class Kind : uint32_t { Free = 0, Task = 1, Sem = 2, Mbx = 3 };

enum class ProcState : uint32_t { Free = 0, Attaching = 1, Alive = 2 };

// One attached program. Its lease mutex is held for the program's whole life by a thread of its
// own; a trylock that finds the owner dead is how the others learn that the program is gone.
struct ProcSlot {
    pthread_mutex_t lease;
    ProcState state;
    int32_t pid;
    uint64_t start_time;  // clock ticks since boot, from /proc: tells a reused pid apart
    uint32_t tool;        // 1: a tool, which may take the slots kept for tools
};

enum class TaskState : uint32_t {
    Ready = 0,
    Suspended,
    Receiving,   // blocked in a receive; `filter` names the sender it takes, 0 any
    SendQueued,  // a plain send waiting in the receiver's queue
    RpcQueued,   // an rpc waiting in the receiver's queue
    RpcReply,    // an rpc taken by its receiver, waiting for the return
    SemWait,     // blocked on the semaphore `waiting_on`
};

// What a message carries: one word inline, or an extended message in a heap chunk.
struct Message {
    int64_t word;
    uint64_t chunk;  // heap offset of the bytes of an extended message, 0 for a word
    int32_t size;    // bytes of an extended message
    uint32_t ext;    // 1: extended
};

struct TaskData {
    int32_t priority;  // 0 is the highest
    uint32_t cpus;
    uint32_t hard;  // 1 while hard real time
    uint32_t fpu;
    int32_t tid;
    TaskState state;
    std::atomic<uint32_t> wake;  // futex word: every waker bumps it after writing `result`
    int32_t suspend_depth;       // > 0 suspended; -1 keeps a resume that came first
    int64_t result;              // written by the waker: why the wait ended
    uint32_t partner;            // the task this one waits on, 0 none
    uint32_t filter;             // Receiving: the only sender taken, 0 any
    uint32_t refused;            // the task whose next extended message is refused, 0 none
    uint32_t waiting_on;         // SemWait: the semaphore
    // Queue of tasks waiting to send to this one, by priority, then arrival.
    int32_t queue_head;
    int32_t queue_next;  // link while this task waits in a receiver's queue
    uint32_t queued_on;  // the receiver whose queue holds this task
    uint64_t arrival;
    Message out;        // the message this task sends
    Message in;         // the message handed to this task by a sender
    Message reply;      // the reply handed to this task by rt_return(x)
    int32_t reply_max;  // room for the reply of the rpc in progress
    // Periodic release.
    int64_t next_release;
    int64_t period;
};

struct SemData {
    int32_t count;
    int32_t type;
    uint16_t refs[kMaxProcs];   // programs that created or used it
    int16_t held[kMaxProcs];    // counts each program took minus those it gave
    uint8_t member[kMaxProcs];  // programs that joined it (rt_named_sem_join) and have not left
};

struct MbxData {
    uint64_t buffer;  // heap offset
    uint32_t capacity;
    uint32_t head;   // offset of the oldest byte
    uint32_t count;  // bytes held
    int32_t type;
    uint16_t refs[kMaxProcs];  // named inits of each program not yet deleted
};

struct ObjSlot {
    Kind kind;
    uint32_t generation;  // bumped at every deletion; part of the handle
    uint32_t name;        // 0: anonymous
    int32_t owner;        // process slot that created it
    int32_t owner_pid;
    uint64_t owner_start;
    union {
        TaskData task;
        SemData sem;
        MbxData mbx;
    };
};

enum class TimerMode : uint32_t { Oneshot = 0, Periodic = 1 };

struct TimerState {
    uint32_t running;
    TimerMode mode;
    int64_t tick;  // periodic mode: the tick, counts
    int64_t started_at;
};

struct ArenaHeader {
    std::atomic<uint64_t> magic;  // written last by the creator
    uint32_t layout_version;
    int32_t creator_pid;
    uint64_t size;
};

struct Arena {
    ArenaHeader header;
    pthread_mutex_t lock;  // guards everything below
    uint64_t arrival_counter;
    uint64_t repairs;  // times the lock was found with its owner dead
    TimerState timer;
    ProcSlot procs[kMaxProcs];
    ObjSlot objects[kMaxObjects];
    uint64_t heap_offset;  // from the start of the arena
    uint64_t heap_size;
};

constexpr size_t arena_bytes() {
    return ((sizeof(Arena) + 4095) & ~size_t{4095}) + kHeapBytes;
}

}  // namespace zuka::kernel
