// This program's process id, answered without a system call.
//
// ZeroMQ asks the process id at every signal between its threads (to notice that it runs in a
// forked child), and the C library makes each of those a system call. Where system calls trap to
// a hypervisor, each costs about a microsecond, and the node agent's threads signal each other
// about a dozen times a remote call. The id is taken once at start and again in the child of
// every fork, by a fork handler registered before this program's own code runs (so before the
// kernel's, which asks the id in the child), so the answer is always the caller's own.
// Every caller of getpid in this program, the libraries it loads included, gets this one.
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Written before main and in the child of a fork, when only one thread exists.
pid_t g_pid = 0;

void take_pid() {
    g_pid = static_cast<pid_t>(syscall(SYS_getpid));
}

[[gnu::constructor]] void start_caching_pid() {
    take_pid();
    pthread_atfork(nullptr, nullptr, take_pid);
}

}  // namespace

extern "C" pid_t getpid() noexcept {
    return g_pid != 0 ? g_pid : static_cast<pid_t>(syscall(SYS_getpid));
}
