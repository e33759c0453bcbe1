// Child processes for tests that cross processes: each child runs a function and exits with its
// result; every child is ended by its id, killed if it overstays its time.
#pragma once

#include <sys/types.h>

#include <functional>

namespace zuka::testing {

pid_t fork_child(const std::function<int()>& body);

// The child's exit status, or -1 if it had to be killed after timeout_ms, or -2 if it died of a
// signal.
int join_child(pid_t pid, int timeout_ms = 10000);

// A one-way, one-shot notice between processes (a pipe), made before the fork.
class Notice {
  public:
    Notice();
    ~Notice();
    Notice(const Notice&) = delete;
    Notice& operator=(const Notice&) = delete;
    void post(int value = 1);
    // The posted value, or -1 if nothing came within timeout_ms.
    int wait(int timeout_ms = 10000);

  private:
    int fd_[2];
};

}  // namespace zuka::testing
