// What the closed-loop tests share: the two programs started side by side, their kernel objects,
// and their scopes drained sample by sample.
#pragma once

#include <sys/types.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kernel/inspect.h"
#include "support/run.h"

namespace loop {

using zuka::testing::Background;

// rotor_drift with its default host task IFTASK, bypassdriver with the host task BYPASS; both
// run until stopped (the final time is only a bound on a test that hangs).
std::unique_ptr<Background> start_rotor_drift();
std::unique_ptr<Background> start_bypassdriver();

// The objects of the domain, listed after a registry call, which first drops what killed programs
// left.
std::vector<zuka::kernel::ObjectInfo> objects();
std::string name_of(uint32_t num);
std::set<std::string> names_owned_by(pid_t pid);
// What belongs to pid's program alone: its tasks and its scope mailbox. The shared objects
// (HTMRCN, PLANT, FDBK, INPUT) keep their creator as owner while others still use them.
std::set<std::string> private_names(pid_t pid);
bool exists(const char* name);
// The count of HTMRCN, or -1 when there is none.
int timer_users();
// The users of a mailbox, or -1 when there is none.
int mailbox_users(const char* name);
// The scope mailbox ("RTS...") that pid's program created, or "" while there is none.
std::string scope_of(pid_t pid);

// Writes the set point the way a user does: zuka mbx put INPUT VALUE. Its exit status.
int put_input(double value);

// The samples of one scope mailbox: time, then nchan channel values.
class Scope {
  public:
    Scope(std::string mailbox, int nchan) : mailbox_(std::move(mailbox)), nchan_(nchan) {}
    // Takes every whole sample in the mailbox now; how many.
    int drain();
    // Drains until at least n samples were taken in all, or false after timeout_ms.
    bool wait_for(size_t n, int timeout_ms = 20000);
    size_t size() const { return samples_.size(); }
    const std::vector<float>& operator[](size_t i) const { return samples_[i]; }
    const std::vector<std::vector<float>>& samples() const { return samples_; }
    // The mean of channel ch (1 = first channel) over samples [from, to).
    double mean(int ch, size_t from, size_t to) const;

  private:
    std::string mailbox_;
    int nchan_;
    std::vector<std::vector<float>> samples_;
};

}  // namespace loop
