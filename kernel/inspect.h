// What the kernel tool and tests see of a domain beyond the services: its objects, the removal
// of what dead programs left, and the removal of a whole domain.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "kernel/timing.h"

namespace zuka::kernel {

struct ObjectInfo {
    uint32_t handle;
    uint32_t name;
    std::string kind;  // "task", "sem" or "mbx"
    int32_t owner_pid;
    bool owner_alive;
    // A stopped program (a signal, a debugger) that holds the object's lock or a mailbox's
    // writer claim, 0 none: it holds up every call that needs them until it goes on.
    int32_t busy_pid;
    // task
    int32_t priority;
    std::string state;
    bool hard;
    // A periodic task's timing record, copied whole; timing_busy when no consistent copy could be
    // taken (its writer stopped in the middle of an update).
    bool periodic;
    bool timing_busy;
    TimingSnapshot timing;
    // semaphore
    int32_t count;
    // mailbox
    uint32_t capacity;
    uint32_t held;
    uint32_t users;
    uint64_t sent;         // messages stored
    uint64_t refused;      // sends refused for lack of room: a scope's dropped samples
    uint64_t busy;         // ZUKA_EBUSY answers
    uint64_t overwritten;  // bytes dropped unread by overwrites
    int64_t last_write;    // CLOCK_MONOTONIC_COARSE ns of the last stored message, 0 none
    int32_t last_writer;   // the pid of the program that stored it
};

// A consistent copy of the timing record of the live task named `name`. Returns 0, or -1 when
// there is no such task (or no domain), -2 when no consistent copy came in a bounded number of
// tries (its writer is stopped or died in the middle of an update).
int task_timing(uint32_t name, TimingSnapshot* out, int32_t* owner_pid = nullptr);
// Asks the task for a fresh record at its next periodic wait; false when there is no such task.
bool reset_task_timing(uint32_t name);

// For benchmarks only: whether this process's periodic waits write their timing records (on by
// default), to measure what the record costs.
void record_timing(bool on);

// Copies the oldest whole message of `size` bytes of the mailbox without taking it: the
// mailbox's reader still gets it. 0, `size` when no whole message is there, or the error of
// rt_mbx_receive_if.
int64_t peek_mailbox(uint32_t handle, void* buf, int32_t size);

// What a tool that only looks says when the domain is not there: "no domain "X"; the domains
// here: ..." (this user's), or that no program has made one.
std::string no_domain_text(const char* domain);

// The domain's release margin in ns (0: off); false when the domain cannot be attached.
bool release_margin(int64_t* ns);
bool set_release_margin(int64_t ns);

// Declares this process a tool (zuka, rtmon): it may then take the few process and object slots
// that the kernel keeps for tools, so that a domain full of programs or objects can still be
// listed, cleaned up and its targets stopped. Call it first thing in main, before any kernel call.
void declare_tool();
bool is_tool();

// Declares this process a reader of domains that exist (a tool that only looks, or that needs a
// target): its attach never makes a domain, and one that does not exist is refused with the
// domains there are. Call it before any kernel call.
void declare_reader();

// Attaches this process to its domain; false when that cannot be done (the reason went to
// standard error), so a tool can tell "no such object" from "no domain to look in".
bool attached();

// Lists the live objects of this process's domain; false when the domain cannot be attached.
bool list_objects(std::vector<ObjectInfo>& out);

// Removes what dead programs left; returns how many dead programs this process removed, the ones
// found while it attached included, or -1.
int collect_garbage();
int reaped_at_attach();

// Checks every index, offset, size, count, owner, link and lock word of this process's domain;
// each problem found is one line in out. False when the domain cannot be attached.
bool check_domain(std::vector<std::string>& out);

// Removes a domain's shared memory (for tests and tools); 0 or a negative code.
int remove_domain(const char* domain);

enum class ResetResult { Removed, Missing, InUse, Failed };
struct ResetOutcome {
    ResetResult result = ResetResult::Failed;
    std::vector<pid_t> users;  // InUse: the programs that map the domain
    int error = 0;             // Failed: the errno
};

// Removes a domain, damaged or not, unless programs still map it. Reads nothing of the arena, so
// it works on a domain that no program can attach to any more.
ResetOutcome reset_domain(const char* domain);

}  // namespace zuka::kernel
