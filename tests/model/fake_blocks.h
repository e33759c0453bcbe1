// Stand-ins for rotor_drift's own block functions that record every call the schedule makes. The
// library's gainblk and summation are wrapped at link time: the wrappers record the call and then
// run the real block, so the links carry real values.
#pragma once

#include <vector>

#include "model/rotor_drift.h"
#include "runtime/model_table.h"

namespace fake_blocks {

struct Call {
    int block;  // index in block_rotor_drift
    int flag;
    int activation;
    bool operator==(const Call&) const = default;
};

extern std::vector<Call> calls;

// What the fake noise generators and the fake receiver put on their outputs on flag 1.
extern double noise_block2;  // link 2
extern double noise_block1;  // link 5
extern double plant[2];      // links 6 and 1

// What the fake scope and sender were given on flag 2.
extern double scope_values[2];
extern double scope_time;
extern double sent_value;

void reset();

}  // namespace fake_blocks
