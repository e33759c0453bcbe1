// Attaching a domain: create its arena exclusively or open the one that exists, check its layout,
// and register this process with a lease that outlives nothing but the process itself.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "kernel/domain_file.h"
#include "kernel/domain_name.h"
#include "kernel/inspect.h"
#include "kernel/internal.h"

namespace zuka::kernel {

std::string no_domain_text(const char* domain) {
    std::vector<std::string> found;
    if (DIR* dir = opendir("/dev/shm")) {
        while (const dirent* e = readdir(dir)) {
            struct stat st {};
            const std::string name = e->d_name;
            if (name.rfind("zuka-", 0) != 0 ||
                fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode) || st.st_uid != getuid())
                continue;
            found.push_back(name.substr(5));
        }
        closedir(dir);
    }
    std::sort(found.begin(), found.end());
    std::string list;
    for (const std::string& f : found)
        list += (list.empty() ? "" : ", ") + f;
    if (found.empty())
        return "no domain \"" + std::string(domain) +
               "\": no program has made one here (a target makes its domain when it starts)";
    return "no domain \"" + std::string(domain) + "\"; the domains here: " + list +
           " (ZUKA_DOMAIN names one)";
}

namespace {

// "4 (64-bit)": a header's layout as a person reads it; a tag of no width is shown bare.
std::string layout_text(uint32_t tag) {
    std::string text = std::to_string(tag & 0xFFFFFFu);
    if (const uint32_t bits = tag >> 24; bits != 0) text += " (" + std::to_string(bits) + "-bit)";
    return text;
}

constexpr int kReadyWaitMs = 2000;

struct Local {
    Arena* arena = nullptr;
    int proc = -1;
    bool failed = false;  // attaching failed once: say it once, then answer with errors
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};
Local g_local;
std::atomic<bool> g_tool{false};
std::atomic<bool> g_reader{false};
std::atomic<int> g_reaped_at_attach{0};  // dead programs this process removed while attaching

uint64_t read_start_time(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (f == nullptr) return 0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // The command name may hold blanks and parentheses: the fields start after the last ')'.
    char* p = strrchr(buf, ')');
    if (p == nullptr) return 0;
    unsigned long long start = 0;
    int field = 2;
    for (char* tok = strtok(p + 1, " "); tok != nullptr; tok = strtok(nullptr, " ")) {
        if (++field == 22) {
            start = strtoull(tok, nullptr, 10);
            break;
        }
    }
    return start;
}

void init_robust(pthread_mutex_t* m) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
}

void init_arena(Arena* a, size_t size) {
    a->header.layout_version = kLayoutTag;
    a->header.size = size;
    // Every lock is made once, here, and lives as long as the arena: a slot's next object takes
    // over its lock, so a caller still waiting on it from an older life wakes to a changed state.
    for (auto& m : a->heap_locks)
        init_robust(&m);
    for (auto& p : a->procs) {
        p.state.store(proc_word(ProcState::Free, 0), std::memory_order_relaxed);
        p.pid.store(0, std::memory_order_relaxed);
        p.reaper.store(0, std::memory_order_relaxed);
        // Made once, like the objects' locks: a reaper that looked at an earlier life may still
        // try it while a new program takes the slot, so it is never made anew under anyone.
        init_robust(&p.lease);
    }
    for (auto& o : a->objects) {
        o.state.store(pack_state({1, kNoOwner, Phase::Free, Kind::Free}),
                      std::memory_order_relaxed);
        init_robust(&o.lock);
    }
    a->heap_offset = (sizeof(Arena) + 4095) & ~uint64_t{4095};
    a->heap_size = size - a->heap_offset;
    heap_init(a);
    a->header.magic.store(kMagic, std::memory_order_release);
}

// What an attaching program saw of a domain's header while it waited for the creator.
struct HeaderSeen {
    bool ready = false;
    uint64_t magic = 0;
    pid_t creator = 0;
    uint32_t version = 0;
    uint64_t size = 0;       // as the header says
    uint64_t file_size = 0;  // as the file is
};

// Waits for the magic word, which the creator writes last. A word that is neither zero (the
// creator is still filling the arena) nor the magic is damage, which no wait mends.
HeaderSeen wait_for_header(int fd) {
    HeaderSeen seen;
    ArenaHeader* h = nullptr;
    for (int ms = 0; ms < kReadyWaitMs; ++ms) {
        struct stat st {};
        if (fstat(fd, &st) == 0) seen.file_size = static_cast<uint64_t>(st.st_size);
        if (h == nullptr && seen.file_size >= sizeof(ArenaHeader)) {
            void* m = mmap(nullptr, sizeof(ArenaHeader), PROT_READ, MAP_SHARED, fd, 0);
            if (m != MAP_FAILED) h = static_cast<ArenaHeader*>(m);
        }
        if (h != nullptr) {
            seen.magic = h->magic.load(std::memory_order_acquire);
            if (seen.magic != 0) break;
        }
        usleep(1000);
    }
    if (h != nullptr) {
        seen.ready = seen.magic == kMagic;
        seen.creator = h->creator_pid;
        seen.version = h->layout_version;
        seen.size = h->size;
        munmap(h, sizeof(ArenaHeader));
    }
    return seen;
}

bool process_lives(pid_t pid) {
    return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH);
}

// A creator that died before it wrote the magic word, in a domain that no program maps: nothing
// in it was ever used, so it may be made anew.
bool left_half_made(const HeaderSeen& seen, int fd) {
    return seen.magic == 0 && !process_lives(seen.creator) && programs_mapping(fd).empty();
}

// Says why a domain whose header is not ready cannot be used. It is never removed here: programs
// that still run in it would be cut off from each other.
void report_unusable(const char* domain, const HeaderSeen& seen, int fd) {
    if (seen.magic == 0 && process_lives(seen.creator)) {
        fprintf(stderr,
                "zuka: domain \"%s\" is not ready: process %d created it and has not finished; "
                "if that process hangs, end it, then remove the domain with 'zuka reset'\n",
                domain, static_cast<int>(seen.creator));
        return;
    }
    char what[96];
    if (seen.magic != 0) {
        snprintf(what, sizeof what, "has a damaged header (magic word 0x%016llx)",
                 static_cast<unsigned long long>(seen.magic));
    } else {
        snprintf(what, sizeof what, "was never finished by its creator (process %d, ended)",
                 static_cast<int>(seen.creator));
    }
    const std::vector<pid_t> users = programs_mapping(fd);
    if (users.empty()) {
        fprintf(stderr, "zuka: domain \"%s\" %s: remove it with 'zuka reset' to start anew\n",
                domain, what);
    } else {
        fprintf(stderr,
                "zuka: domain \"%s\" %s, and programs %s still use it, so it is left as it is: "
                "end them, then remove it with 'zuka reset'\n",
                domain, what, pid_list(users).c_str());
    }
}

Arena* create_domain(const char* domain, const char* shm, int fd, size_t size) {
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        fprintf(stderr, "zuka: cannot size domain \"%s\": %s\n", domain, strerror(errno));
        close(fd);
        shm_unlink(shm);  // undo the half-finished creation
        return nullptr;
    }
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) {
        fprintf(stderr, "zuka: cannot map domain \"%s\": %s\n", domain, strerror(errno));
        shm_unlink(shm);
        return nullptr;
    }
    Arena* a = static_cast<Arena*>(m);
    a->header.creator_pid = getpid();
    init_arena(a, size);
    return a;
}

// A reader found no domain of that name: say so, with the domains this user has.
void report_no_domain(const char* domain) {
    fprintf(stderr, "zuka: %s\n", no_domain_text(domain).c_str());
}

Arena* map_domain(const char* domain) {
    char shm[96];
    if (!domain_shm_name(domain, shm, sizeof shm)) {
        fprintf(stderr,
                "zuka: invalid domain name \"%s\" (ZUKA_DOMAIN: 1 to %zu letters, digits, '.', "
                "'_', '-', not starting with '.')\n",
                domain, kMaxDomainName);
        return nullptr;
    }
    const size_t size = arena_bytes();
    // A reader (a tool that only looks) never makes a domain: a typo in ZUKA_DOMAIN must not
    // leave one behind.
    const bool reader = g_reader.load(std::memory_order_relaxed);
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = reader ? -1 : shm_open(shm, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) return create_domain(domain, shm, fd, size);
        if (!reader && errno != EEXIST) {
            fprintf(stderr, "zuka: cannot create domain \"%s\": %s\n", domain, strerror(errno));
            return nullptr;
        }
        fd = shm_open(shm, O_RDWR, 0);
        if (fd < 0) {
            if (errno == ENOENT && reader) {
                report_no_domain(domain);
                return nullptr;
            }
            if (errno == ENOENT) continue;  // removed between the two opens
            fprintf(stderr, "zuka: cannot open domain \"%s\": %s\n", domain, strerror(errno));
            return nullptr;
        }
        // Whoever made the file first decides what is in it: check who that was before a byte
        // of it is read.
        if (!domain_file_trusted(domain, fd)) {
            close(fd);
            return nullptr;
        }
        const HeaderSeen seen = wait_for_header(fd);
        if (!seen.ready) {
            if (attempt == 0 && left_half_made(seen, fd)) {
                int r = unlink_if_same(shm, fd);
                if (r == 0 || r == ENOENT) {
                    close(fd);
                    continue;
                }
            }
            report_unusable(domain, seen, fd);
            close(fd);
            return nullptr;
        }
        if (seen.version != kLayoutTag || seen.size != size || seen.file_size < size) {
            fprintf(stderr,
                    "zuka: domain \"%s\" has layout %s of %llu bytes; this program needs layout "
                    "%s of %zu bytes\n",
                    domain, layout_text(seen.version).c_str(),
                    static_cast<unsigned long long>(seen.size), layout_text(kLayoutTag).c_str(),
                    size);
            close(fd);
            return nullptr;
        }
        void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (m == MAP_FAILED) {
            fprintf(stderr, "zuka: cannot map domain \"%s\": %s\n", domain, strerror(errno));
            return nullptr;
        }
        return static_cast<Arena*>(m);
    }
    fprintf(stderr, "zuka: cannot attach domain \"%s\"\n", domain);
    return nullptr;
}

struct LeaseStart {
    Arena* arena;
    int proc;
    sem_t locked;
};

void* lease_thread(void* arg) {
    auto* start = static_cast<LeaseStart*>(arg);
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    pthread_mutex_t* lease = &start->arena->procs[start->proc].lease;
    // A reaper that looks at an earlier life of this slot holds the lease for a moment. One that
    // died holding it leaves it to be made consistent; a damaged one is made anew.
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 2;
    int r = pthread_mutex_timedlock(lease, &until);
    if (r == EOWNERDEAD) {
        pthread_mutex_consistent(lease);
    } else if (r != 0) {
        init_robust(lease);
        pthread_mutex_lock(lease);
    }
    sem_post(&start->locked);
    // Hold the lease until the process ends; with every signal blocked nothing wakes this.
    for (;;)
        pause();
    return nullptr;
}

bool start_lease(Arena* a, int proc) {
    LeaseStart start{a, proc, {}};
    sem_init(&start.locked, 0, 0);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    // The lease needs no real-time priority, whatever the thread that attaches runs at.
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    sched_param normal{};
    pthread_attr_setschedparam(&attr, &normal);
    pthread_t th;
    bool ok = pthread_create(&th, &attr, lease_thread, &start) == 0;
    pthread_attr_destroy(&attr);
    if (ok) {
        while (sem_wait(&start.locked) != 0 && errno == EINTR) {
        }
    }
    sem_destroy(&start.locked);
    return ok;
}

// Removes what dead processes left and returns how many of them were programs. Tools end without
// leaving the domain (their slot is reclaimed like a dead program's), so counting them would
// make every `zuka gc` report the zuka that ran before it.
int reap_dead_programs(Arena* a) {
    uint32_t before[kMaxProcs];
    for (int i = 0; i < kMaxProcs; ++i)
        before[i] = a->procs[i].state.load(std::memory_order_acquire);
    bool program[kMaxProcs];
    for (int i = 0; i < kMaxProcs; ++i)
        program[i] = proc_state(before[i]) != ProcState::Free && a->procs[i].tool == 0;
    reap_dead(a);
    int reaped = 0;
    for (int i = 0; i < kMaxProcs; ++i) {
        const uint32_t now = a->procs[i].state.load(std::memory_order_acquire);
        reaped += program[i] &&
                  (proc_state(now) == ProcState::Free || proc_life(now) != proc_life(before[i]));
    }
    return reaped;
}

// Claims a free process slot for this process. Programs leave kToolProcs slots to tools whatever
// the tools take, so zuka and rtmon still attach to a domain full of programs. Two programs that
// count at the same instant may both take one of the last slots: the tools keep the rest.
int claim_proc_slot(Arena* a) {
    int programs = 0;
    for (int i = 0; i < kMaxProcs; ++i) {
        const ProcSlot& p = a->procs[i];
        if (proc_state(p.state.load(std::memory_order_acquire)) != ProcState::Free && p.tool == 0)
            ++programs;
    }
    if (!is_tool() && programs >= kMaxProcs - kToolProcs) {
        fprintf(stderr,
                "zuka: too many programs in this domain (at most %d; %d more slots are kept for "
                "zuka and rtmon)\n",
                kMaxProcs - kToolProcs, kToolProcs);
        return -1;
    }
    for (int i = 0; i < kMaxProcs; ++i) {
        uint32_t w = a->procs[i].state.load(std::memory_order_acquire);
        if (proc_state(w) != ProcState::Free) continue;
        // A new life: 24 bits of it, so a stale look would have to wait 16 million takings of
        // this one slot to be mistaken for the present.
        const uint32_t next = proc_word(ProcState::Attaching, (proc_life(w) + 1) & 0xFFFFFFu);
        if (a->procs[i].state.compare_exchange_strong(w, next, std::memory_order_acq_rel)) return i;
    }
    fprintf(stderr, "zuka: too many programs and tools in this domain (at most %d)\n", kMaxProcs);
    return -1;
}

int register_process(Arena* a) {
    int proc = -1;
    // Counted for `zuka gc`: the dead it finds were mostly removed here, by its own attach.
    g_reaped_at_attach.fetch_add(reap_dead_programs(a), std::memory_order_relaxed);
    proc = claim_proc_slot(a);
    if (proc < 0) return -1;
    ProcSlot& p = a->procs[proc];
    const uint32_t life = proc_life(p.state.load(std::memory_order_relaxed));
    p.reaper.store(0, std::memory_order_relaxed);
    p.tool = is_tool() ? 1 : 0;
    p.start_time = read_start_time(getpid());
    p.pid.store(getpid(), std::memory_order_release);
    if (!start_lease(a, proc)) {
        p.pid.store(0, std::memory_order_relaxed);
        p.state.store(proc_word(ProcState::Free, life), std::memory_order_release);
        fprintf(stderr, "zuka: cannot start the lease thread\n");
        return -1;
    }
    p.state.store(proc_word(ProcState::Alive, life), std::memory_order_release);
    return proc;
}

void after_fork_in_child() {
    // The child is a program of its own: it registers anew on its first call, and no thread of
    // it is a task yet.
    g_ready.store(nullptr, std::memory_order_relaxed);
    g_local.proc = -1;
    g_my_proc.store(-1, std::memory_order_relaxed);
    g_my_pid.store(0, std::memory_order_relaxed);
    g_reaped_at_attach.store(0, std::memory_order_relaxed);
    pthread_mutex_init(&g_local.mutex, nullptr);
    bind_current_task(0);
}

Arena* attach_slow() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { pthread_atfork(nullptr, nullptr, after_fork_in_child); });
    pthread_mutex_lock(&g_local.mutex);
    Arena* result = nullptr;
    if (!g_local.failed) {
        // Read first: a test may stop this program in the reaping its attach does.
        read_park_setting();
        if (g_local.arena == nullptr) g_local.arena = map_domain(domain_from_environment());
        if (g_local.arena != nullptr && g_local.proc < 0)
            g_local.proc = register_process(g_local.arena);
        if (g_local.arena != nullptr && g_local.proc >= 0) {
            g_my_proc.store(g_local.proc, std::memory_order_relaxed);
            g_my_pid.store(getpid(), std::memory_order_relaxed);
            result = g_local.arena;
            g_ready.store(result, std::memory_order_release);
        } else {
            g_local.failed = true;
        }
    }
    pthread_mutex_unlock(&g_local.mutex);
    return result;
}

}  // namespace

std::atomic<Arena*> g_ready{nullptr};
std::atomic<int> g_my_proc{-1};
std::atomic<int32_t> g_my_pid{0};

Arena* arena_slow() {
    Arena* a = g_ready.load(std::memory_order_acquire);
    return a != nullptr ? a : attach_slow();
}

int my_proc_slow() {
    return g_local.proc;
}

void declare_tool() {
    g_tool.store(true, std::memory_order_relaxed);
}

bool is_tool() {
    return g_tool.load(std::memory_order_relaxed);
}

void declare_reader() {
    g_reader.store(true, std::memory_order_relaxed);
}

bool attached() {
    return arena() != nullptr;
}

int collect_garbage() {
    Arena* a = arena();
    if (a == nullptr) return -1;
    return reap_dead_programs(a) + g_reaped_at_attach.exchange(0, std::memory_order_relaxed);
}

namespace {

bool process_gone(int32_t pid) {
    return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

int32_t my_pid_now() {
    const int32_t pid = g_my_pid.load(std::memory_order_relaxed);
    return pid > 0 ? pid : static_cast<int32_t>(getpid());
}

}  // namespace

bool claim_dead_proc(Arena* a, int proc, uint32_t* life) {
    ProcSlot& p = a->procs[proc];
    uint32_t w = p.state.load(std::memory_order_acquire);
    *life = proc_life(w);
    switch (proc_state(w)) {
        case ProcState::Attaching: {
            // An attaching program has no lease and no objects yet: its pid tells (0 until it
            // wrote it), and its slot goes back at once. The pid goes first, and only the dead
            // one's: every slot is free with pid 0, so the next program to take it is never
            // judged by the pid of the one before.
            int32_t pid = p.pid.load(std::memory_order_acquire);
            if (process_gone(pid) &&
                p.pid.compare_exchange_strong(pid, 0, std::memory_order_acq_rel))
                p.state.compare_exchange_strong(w, proc_word(ProcState::Free, *life),
                                                std::memory_order_acq_rel);
            return false;
        }
        case ProcState::Reaping: {
            // Left half done by a reaper that met a busy object, or whose reaper died: taken
            // over, if it is still that life once the claim is ours.
            const int32_t me = my_pid_now();
            int32_t holder = p.reaper.load(std::memory_order_acquire);
            if (holder == me) return false;  // another thread of this process reaps it
            if (holder != 0 && !process_gone(holder)) return false;
            if (!p.reaper.compare_exchange_strong(holder, me, std::memory_order_acq_rel))
                return false;
            if (p.state.load(std::memory_order_acquire) == w) return true;
            p.reaper.compare_exchange_strong(holder = me, 0, std::memory_order_acq_rel);
            return false;
        }
        case ProcState::Alive: {
            // The lease is held by the program's own thread for its whole life: a trylock that
            // gets it finds the program dead, and only one trylock gets it.
            int r = pthread_mutex_trylock(&p.lease);
            if (r == EOWNERDEAD) pthread_mutex_consistent(&p.lease);
            if (r != 0 && r != EOWNERDEAD) return false;
            // Still the life that was looked at: the claim is ours. From here the reaper claim,
            // not the lease, says who reaps, and the lease is given back at once.
            const bool claimed = p.state.compare_exchange_strong(
                w, proc_word(ProcState::Reaping, *life), std::memory_order_acq_rel);
            if (claimed) p.reaper.store(my_pid_now(), std::memory_order_release);
            pthread_mutex_unlock(&p.lease);
            return claimed;
        }
        default:
            return false;
    }
}

void release_dead_proc(Arena* a, int proc, uint32_t life, bool done) {
    ProcSlot& p = a->procs[proc];
    if (done) {
        // The slot goes back before the claim does: a reaper that takes the claim afterwards
        // finds another state (or another life) and lets go.
        p.pid.store(0, std::memory_order_relaxed);
        p.state.store(proc_word(ProcState::Free, life), std::memory_order_release);
    }
    // Not done: something it left is held by a stopped program, and the next reaper goes on.
    int32_t me = my_pid_now();
    p.reaper.compare_exchange_strong(me, 0, std::memory_order_acq_rel);
}

int remove_domain(const char* domain) {
    char shm[96];
    if (!domain_shm_name(domain, shm, sizeof shm)) return ZUKA_EINVAL;
    return shm_unlink(shm) == 0 ? 0 : ZUKA_EIO;
}

}  // namespace zuka::kernel
