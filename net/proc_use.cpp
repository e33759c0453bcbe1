#include "net/proc_use.h"

#include <stdio.h>
#include <string.h>

namespace zuka::net {

ProcUse proc_use(int32_t pid) {
    ProcUse u;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (f == nullptr) return u;
    char line[1024];
    const bool read = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    // "pid (comm) state ..." where comm may hold blanks and parentheses: it ends at the last ')'.
    const char* open = read ? strchr(line, '(') : nullptr;
    const char* close = read ? strrchr(line, ')') : nullptr;
    if (open == nullptr || close == nullptr || close < open) return u;
    unsigned long long utime = 0, stime = 0, started = 0;
    // From the state (field 3) on: utime and stime are fields 14 and 15, starttime field 22.
    if (sscanf(close + 2,
               "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d %*d %*d %llu",
               &utime, &stime, &started) != 3)
        return u;
    u.name.assign(open + 1, close);
    u.ticks = utime + stime;
    u.started = started;
    return u;
}

int64_t uptime_ns() {
    FILE* f = fopen("/proc/uptime", "r");
    double up = 0;
    if (f != nullptr) {
        if (fscanf(f, "%lf", &up) != 1) up = 0;
        fclose(f);
    }
    return static_cast<int64_t>(up * 1e9);
}

}  // namespace zuka::net
