// What the kernel tool and tests see of a domain beyond the services: its objects, and the
// removal of what dead programs left.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace zuka::kernel {

struct ObjectInfo {
    uint32_t handle;
    uint32_t name;
    std::string kind;  // "task", "sem" or "mbx"
    int32_t owner_pid;
    bool owner_alive;
    // task
    int32_t priority;
    std::string state;
    bool hard;
    // semaphore
    int32_t count;
    // mailbox
    uint32_t capacity;
    uint32_t held;
    uint32_t users;
};

// Lists the live objects of this process's domain; false when the domain cannot be attached.
bool list_objects(std::vector<ObjectInfo>& out);

// Removes what dead programs left; returns how many programs were found dead (also those this
// process removed while it attached), or -1.
int collect_garbage();
int reaped_at_attach();

// Checks every index, offset, size, count, owner, link and lock word of this process's domain;
// each problem found is one line in out. False when the domain cannot be attached.
bool check_domain(std::vector<std::string>& out);

// Removes a domain's shared memory (for tests and tools); 0 or a negative code.
int remove_domain(const char* domain);

}  // namespace zuka::kernel
