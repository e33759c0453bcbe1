// Device operations that record their calls instead of reaching the kernel, for tests that run the
// rotor_drift block functions without devices. Recording allocates nothing, so a step stays
// allocation-free under test.
#pragma once

#include <string>

namespace fake_devices {

struct Call {
    char op[32];
    int index;
    int nchan;
    char name[16];
    char address[16];
    double values[2];
    int nvalues;
    double t;
};

// What the set-ups hand out: distinct, so a test sees that later calls use the right one.
constexpr int kScopePort = 11;
constexpr int kSendPort = 12;
constexpr int kReceivePort = 13;

constexpr int kMaxCalls = 256;
extern Call calls[kMaxCalls];
extern int call_count;

// What the next receive input delivers; with plant_silent it writes nothing, as a device whose
// set-up failed.
extern double plant[2];
extern bool plant_silent;

void reset();
// One line per call, e.g. "scope_output 11 [3 8.75] t=0.5".
std::string describe(const Call& call);
std::string describe_all();

}  // namespace fake_devices
