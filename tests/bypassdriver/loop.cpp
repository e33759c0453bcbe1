/*
 * Starts the two programs as background processes and observes them from outside, through the
 * kernel's registry and mailboxes. Ownership and user counts come from a fresh object listing at
 * each call, so two calls may see different states. Scope samples are removed from the mailbox as
 * they are drained and pile up in the Scope object, whose size and means cover everything taken so
 * far.
 */
#include "loop.h"

#include <unistd.h>

#include <sstream>

#include "zuka/zuka.h"

namespace loop {

using zuka::testing::program;
using zuka::testing::run;

std::unique_ptr<Background> start_rotor_drift() {
    return std::make_unique<Background>(program("rotor_drift") + " -f 300");
}

std::unique_ptr<Background> start_bypassdriver() {
    return std::make_unique<Background>(program("bypassdriver") + " -n BYPASS -f 300");
}

std::vector<zuka::kernel::ObjectInfo> objects() {
    (void)rt_get_adr(nam2num("HTMRCN"));
    std::vector<zuka::kernel::ObjectInfo> all;
    zuka::kernel::list_objects(all);
    return all;
}

std::string name_of(uint32_t num) {
    char text[8] = {};
    num2nam(num, text);
    return text;
}

std::set<std::string> names_owned_by(pid_t pid) {
    std::set<std::string> names;
    for (const auto& o : objects())
        if (o.owner_pid == pid) names.insert(name_of(o.name));
    return names;
}

std::set<std::string> private_names(pid_t pid) {
    std::set<std::string> names;
    for (const auto& o : objects()) {
        const std::string name = name_of(o.name);
        // rfind with position 0 matches only at the start, so it tests for the prefix RTS.
        if (o.owner_pid == pid && (o.kind == "task" || name.rfind("RTS", 0) == 0))
            names.insert(name);
    }
    return names;
}

bool exists(const char* name) {
    return rt_get_adr(nam2num(name)) != 0;
}

int timer_users() {
    for (const auto& o : objects())
        if (o.name == nam2num("HTMRCN")) return o.count;
    return -1;
}

int mailbox_users(const char* name) {
    for (const auto& o : objects())
        if (o.name == nam2num(name) && o.kind == "mbx") return static_cast<int>(o.users);
    return -1;
}

std::string scope_of(pid_t pid) {
    for (const auto& o : objects()) {
        const std::string name = name_of(o.name);
        if (o.kind == "mbx" && o.owner_pid == pid && name.rfind("RTS", 0) == 0) return name;
    }
    return "";
}

int put_input(double value) {
    std::ostringstream args;
    // The stream prints six significant digits, so 1.23456789 is sent as 1.23457.
    args << " mbx put INPUT " << value;
    return run(program("zuka") + args.str()).status;
}

int Scope::drain() {
    ZukaMbx m = rt_get_adr(nam2num(mailbox_.c_str()));
    if (m == 0) return 0;
    float s[8];
    // The buffer of 8 floats limits a scope to 7 channels; 4 channels make 20 bytes.
    const int bytes = 4 * (nchan_ + 1);
    int taken = 0;
    while (rt_mbx_receive_if(m, s, bytes) == 0) {
        samples_.emplace_back(s, s + nchan_ + 1);
        ++taken;
    }
    return taken;
}

bool Scope::wait_for(size_t n, int timeout_ms) {
    // Only the sleeps count towards the timeout, and a timeout of 0 still drains once.
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        drain();
        if (samples_.size() >= n) return true;
        usleep(20000);
    }
    return false;
}

// Index 0 of a sample is its time. The caller keeps `to` within size(); an empty range gives 0.0.
double Scope::mean(int ch, size_t from, size_t to) const {
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += samples_[i][ch];
    return to > from ? sum / static_cast<double>(to - from) : 0.0;
}

}  // namespace loop
