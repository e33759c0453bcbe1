// Runs one of the project's programs and collects what it printed and its exit status.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace zuka::testing {

struct Run {
    int status;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// The path of a built program (bin/NAME under the build folder).
std::string program(const std::string& name);

// Runs the shell command line and waits at most timeout_ms, killing it after that.
Run run(const std::string& command, int timeout_ms = 20000);

}  // namespace zuka::testing

namespace zuka::testing {

// A program started in the background, its output going to files; the destructor kills it (and
// everything it started) if it still runs.
class Background {
  public:
    explicit Background(const std::string& command);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig);
    // Waits for the exit; the exit status, or -1 when it did not exit within timeout_ms (it is
    // then killed) or died of a signal.
    int wait(int timeout_ms = 20000);
    bool running();
    std::string out() const;
    std::string err() const;

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::string out_path_, err_path_;
};

// Polls cond every 10 ms for at most timeout_ms.
bool eventually(const std::function<bool()>& cond, int timeout_ms = 10000);

// Whether an "rtmon ... time" command line answers that its target runs its steps. A target
// answers "time" as soon as its host interface task exists, long before its first step, so a
// test that needs steps waits for this, not for the answer alone.
bool target_runs(const std::string& rtmon_time_command);

}  // namespace zuka::testing
