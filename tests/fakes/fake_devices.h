// Device operations that record their calls instead of reaching the kernel, for tests that run the
// block functions of a model without devices. Recording allocates nothing, so a step stays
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
    double values[4];
    int nvalues;
    double t;
};

// What the set-ups hand out: distinct, so a test sees that later calls use the right one. Per
// kind, the device of the first name the models use ("TEST" scope, "FDBK" sender, "PLANT"
// receiver) gets the base, the next names 10 more each: "LOOP" 21, "PLANT" sender 22, "INPUT"
// receiver 23, "FDBK" receiver 33.
constexpr int kScopePort = 11;
constexpr int kSendPort = 12;
constexpr int kReceivePort = 13;
constexpr int kPortStep = 10;
constexpr int kMaxDevices = 4;

constexpr int kMaxCalls = 256;
extern Call calls[kMaxCalls];
extern int call_count;

// What the next receive input of "PLANT", "INPUT" or "FDBK" delivers (as many values as the
// device's channels); with plant_silent a receive input writes nothing, as a device whose set-up
// failed.
extern double plant[2];
extern double input;
extern double fdbk;
extern bool plant_silent;

void reset();
// One line per call, e.g. "scope_output 11 [3 8.75] t=0.5".
std::string describe(const Call& call);
std::string describe_all();

}  // namespace fake_devices
