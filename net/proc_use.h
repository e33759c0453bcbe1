// What /proc of this node tells of a program: the agent sends it to `zuka --node ADDR top`, and
// `zuka top` reads it on its own node.
#pragma once

#include <stdint.h>

#include <string>

namespace zuka::net {

struct ProcUse {
    std::string name;                // the command name; empty when the program is gone
    unsigned long long ticks = 0;    // user and system time, in clock ticks
    unsigned long long started = 0;  // clock ticks after boot
};

ProcUse proc_use(int32_t pid);

// Nanoseconds since boot, as /proc/uptime tells them; 0 when it cannot be read.
int64_t uptime_ns();

}  // namespace zuka::net
