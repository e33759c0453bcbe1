// Attaching a domain: create its arena exclusively or open the one that exists, check its layout,
// and register this process with a lease that outlives nothing but the process itself.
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

#include <new>

#include "kernel/domain_name.h"
#include "kernel/inspect.h"
#include "kernel/internal.h"

namespace zuka::kernel {
namespace {

constexpr int kReadyWaitMs = 2000;

struct Local {
    Arena* arena = nullptr;
    int proc = -1;
    bool failed = false;  // attaching failed once: say it once, then answer with errors
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};
Local g_local;
std::atomic<Arena*> g_ready{nullptr};  // set once this process is registered
int reap_dead_at_attach = 0;           // dead programs this process removed while attaching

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
    a->header.layout_version = kLayoutVersion;
    a->header.size = size;
    // Every lock is made once, here, and lives as long as the arena: a slot's next object takes
    // over its lock, so a caller still waiting on it from an older life wakes to a changed state.
    init_robust(&a->heap_lock);
    for (auto& p : a->procs) {
        p.state.store(static_cast<uint32_t>(ProcState::Free), std::memory_order_relaxed);
        p.pid.store(0, std::memory_order_relaxed);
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

Arena* map_domain(const char* domain) {
    char shm[96];
    if (!domain_shm_name(domain, shm, sizeof shm)) {
        fprintf(stderr, "zuka: invalid domain name \"%s\" (letters, digits, '.', '_', '-')\n",
                domain);
        return nullptr;
    }
    const size_t size = arena_bytes();
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = shm_open(shm, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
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
        if (errno != EEXIST) {
            fprintf(stderr, "zuka: cannot create domain \"%s\": %s\n", domain, strerror(errno));
            return nullptr;
        }
        fd = shm_open(shm, O_RDWR, 0);
        if (fd < 0) {
            if (errno == ENOENT) continue;  // removed between the two opens
            fprintf(stderr, "zuka: cannot open domain \"%s\": %s\n", domain, strerror(errno));
            return nullptr;
        }
        // The creator may still be sizing and filling it: wait for the magic it writes last.
        struct stat st {};
        ArenaHeader* h = nullptr;
        bool ready = false;
        for (int ms = 0; ms < kReadyWaitMs; ++ms) {
            if (h == nullptr && fstat(fd, &st) == 0 &&
                static_cast<size_t>(st.st_size) >= sizeof(ArenaHeader)) {
                void* m = mmap(nullptr, sizeof(ArenaHeader), PROT_READ, MAP_SHARED, fd, 0);
                if (m != MAP_FAILED) h = static_cast<ArenaHeader*>(m);
            }
            if (h != nullptr && h->magic.load(std::memory_order_acquire) == kMagic) {
                ready = true;
                break;
            }
            usleep(1000);
        }
        if (!ready) {
            pid_t creator = h != nullptr ? h->creator_pid : 0;
            if (h != nullptr) munmap(h, sizeof(ArenaHeader));
            close(fd);
            if (creator > 0 && kill(creator, 0) != 0 && errno == ESRCH && attempt == 0) {
                shm_unlink(shm);  // its creator died half-way: start it anew
                continue;
            }
            fprintf(stderr, "zuka: domain \"%s\" is not ready (created by process %d)\n", domain,
                    static_cast<int>(creator));
            return nullptr;
        }
        uint32_t version = h->layout_version;
        uint64_t their_size = h->size;
        munmap(h, sizeof(ArenaHeader));
        if (version != kLayoutVersion || their_size != size ||
            static_cast<uint64_t>(st.st_size) < size) {
            fprintf(stderr,
                    "zuka: domain \"%s\" has layout %u of %llu bytes; this program needs layout "
                    "%u of %zu bytes\n",
                    domain, version, static_cast<unsigned long long>(their_size), kLayoutVersion,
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
    pthread_mutex_lock(&start->arena->procs[start->proc].lease);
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

int register_process(Arena* a) {
    reap_dead_at_attach = reap_dead(a);
    int proc = -1;
    for (int attempt = 0; attempt < 2 && proc < 0; ++attempt) {
        for (int i = 0; i < kMaxProcs; ++i) {
            uint32_t free_state = static_cast<uint32_t>(ProcState::Free);
            if (a->procs[i].state.compare_exchange_strong(
                    free_state, static_cast<uint32_t>(ProcState::Attaching),
                    std::memory_order_acq_rel)) {
                proc = i;
                break;
            }
        }
        // A full table may hold programs that died: reap them (as a program without a slot
        // yet, so wait for nothing) and look once more.
        if (proc < 0 && attempt == 0) reap_dead_at_attach += reap_dead(a);
    }
    if (proc < 0) {
        fprintf(stderr, "zuka: too many programs in this domain (at most %d)\n", kMaxProcs);
        return -1;
    }
    ProcSlot& p = a->procs[proc];
    init_robust(&p.lease);
    p.start_time = read_start_time(getpid());
    p.pid.store(getpid(), std::memory_order_release);
    if (!start_lease(a, proc)) {
        p.pid.store(0, std::memory_order_relaxed);
        p.state.store(static_cast<uint32_t>(ProcState::Free), std::memory_order_release);
        fprintf(stderr, "zuka: cannot start the lease thread\n");
        return -1;
    }
    p.state.store(static_cast<uint32_t>(ProcState::Alive), std::memory_order_release);
    return proc;
}

void after_fork_in_child() {
    // The child is a program of its own: it registers anew on its first call, and no thread of
    // it is a task yet.
    g_ready.store(nullptr, std::memory_order_relaxed);
    g_local.proc = -1;
    pthread_mutex_init(&g_local.mutex, nullptr);
    bind_current_task(0);
}

Arena* attach_slow() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { pthread_atfork(nullptr, nullptr, after_fork_in_child); });
    pthread_mutex_lock(&g_local.mutex);
    Arena* result = nullptr;
    if (!g_local.failed) {
        if (g_local.arena == nullptr) g_local.arena = map_domain(domain_from_environment());
        if (g_local.arena != nullptr && g_local.proc < 0)
            g_local.proc = register_process(g_local.arena);
        if (g_local.arena != nullptr && g_local.proc >= 0) {
            read_park_setting();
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

Arena* arena() {
    Arena* a = g_ready.load(std::memory_order_acquire);
    return a != nullptr ? a : attach_slow();
}

int my_proc() {
    return g_local.proc;
}

bool proc_is_dead(Arena* a, int proc, bool* reclaimed) {
    ProcSlot& p = a->procs[proc];
    *reclaimed = false;
    const uint32_t state = p.state.load(std::memory_order_acquire);
    const int32_t pid = p.pid.load(std::memory_order_acquire);
    if (state == static_cast<uint32_t>(ProcState::Attaching) ||
        state == static_cast<uint32_t>(ProcState::Reaping)) {
        // An attaching program has no lease yet: its pid tells (0 until it wrote it).
        return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
    }
    if (state != static_cast<uint32_t>(ProcState::Alive)) return false;
    int r = pthread_mutex_trylock(&p.lease);
    if (r == EBUSY) return false;
    if (r == EOWNERDEAD) pthread_mutex_consistent(&p.lease);
    *reclaimed = (r == 0 || r == EOWNERDEAD);
    return *reclaimed;
}

void free_proc(Arena* a, int proc, bool reclaimed) {
    ProcSlot& p = a->procs[proc];
    if (reclaimed) pthread_mutex_unlock(&p.lease);
    p.pid.store(0, std::memory_order_relaxed);
    p.state.store(static_cast<uint32_t>(ProcState::Free), std::memory_order_release);
}

int reaped_at_attach() {
    return reap_dead_at_attach;
}

int remove_domain(const char* domain) {
    char shm[96];
    if (!domain_shm_name(domain, shm, sizeof shm)) return ZUKA_EINVAL;
    return shm_unlink(shm) == 0 ? 0 : ZUKA_EIO;
}

}  // namespace zuka::kernel
