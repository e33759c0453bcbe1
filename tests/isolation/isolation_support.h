// What the isolation tests share: the state of a process, and whether this machine tells a dead
// program from a living one.
#pragma once

#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace zuka::testing {

// The state letter of a process from /proc (T when stopped).
inline char process_state(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (f == nullptr) return '?';
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char* p = strrchr(buf, ')');
    return p != nullptr && p[1] == ' ' ? p[2] : '?';
}

// The kernel learns that a program died from its lease, a robust lock that Linux marks when its
// holder's thread ends. An emulator that keeps no robust lock lists (qemu's user mode) never
// marks it: there no dead program is ever noticed.
inline bool dead_programs_noticed() {
    void* head = nullptr;
    size_t len = 0;
    return syscall(SYS_get_robust_list, 0, &head, &len) == 0;
}

}  // namespace zuka::testing
