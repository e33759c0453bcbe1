// What every benchmark of this folder measures with.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace bench {

inline int64_t now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The line bench/run collects: the median of the per-round ratios `r`, its goal, their spread.
inline void ratio_line(const std::string& name, const std::vector<double>& r,
                       const std::string& goal) {
    printf("ratio %s %.2f goal %s min %.2f max %.2f\n", name.c_str(), median(r), goal.c_str(),
           *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()));
}

// The processors this program may run on, in order (at least one).
inline std::vector<int> usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < 32; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
    if (cpus.empty()) cpus.push_back(0);
    return cpus;
}

// The first `n` of them, or all when there are fewer: the processors a benchmark of one thread
// runs on in turn.
inline std::vector<int> first_cpus(size_t n) {
    std::vector<int> cpus = usable_cpus();
    if (cpus.size() > n) cpus.resize(n);
    return cpus;
}

// Thread or process pid (0: the calling thread) to processor `cpu`.
inline void pin(pid_t pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(pid, sizeof set, &set);
}

// Every thread of process pid to the processors of `cpus`: a task the kernel made takes the CPU
// mask it was made with, so a program is placed again once its tasks exist.
inline void pin_threads(pid_t pid, const cpu_set_t& cpus) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.') sched_setaffinity(atoi(e->d_name), sizeof cpus, &cpus);
    closedir(d);
}

inline void pin_threads(pid_t pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pin_threads(pid, set);
}

// User and system CPU seconds that process pid has used so far; -1 when it cannot be read.
inline double cpu_seconds(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    char buf[1024];
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char* p = strrchr(buf, ')');  // the command may hold spaces
    unsigned long utime = 0, stime = 0;
    if (p == nullptr ||
        sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace bench
