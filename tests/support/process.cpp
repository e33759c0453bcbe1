/*
 * Forks children that run a function, reaps them by polling up to a deadline, and passes an int
 * between processes through a pipe.
 */
#include "support/process.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace zuka::testing {

pid_t fork_child(const std::function<int()>& body) {
    pid_t pid = fork();
    // _exit keeps the child from running the parent's exit handlers or flushing its copied stdio
    // buffers.
    if (pid == 0) _exit(body());
    return pid;
}

int join_child(pid_t pid, int timeout_ms) {
    int status = 0;
    for (int waited = 0;; waited += 5) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return -2;
        if (waited >= timeout_ms) {
            kill(pid, SIGKILL);
            // Reaps the killed child, so no zombie remains.
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(5000);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -2;
}

Notice::Notice() {
    // poll ignores a negative descriptor, so wait() then runs out its time and returns -1.
    if (pipe(fd_) != 0) fd_[0] = fd_[1] = -1;
}

Notice::~Notice() {
    close(fd_[0]);
    close(fd_[1]);
}

void Notice::post(int value) {
    ssize_t n = write(fd_[1], &value, sizeof value);
    (void)n;
}

int Notice::wait(int timeout_ms) {
    pollfd p{fd_[0], POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return -1;
    int value = -1;
    if (read(fd_[0], &value, sizeof value) != sizeof value) return -1;
    return value;
}

}  // namespace zuka::testing
