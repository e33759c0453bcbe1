/*
 * Replaces the model's noise, receiver, scope and sender blocks with fakes that work through plain
 * globals, and puts a recorder in front of the real gain and summation blocks. A test calls
 * reset(), sets the source values, runs a pass, then reads calls and the captured values. Sources
 * write only on the outputs flag and sinks read only on the update flag, while a call is logged
 * whatever its flag.
 */
#include "fake_blocks.h"

#include <gtest/gtest.h>

extern "C" {
double TIME = 0.0;
}

namespace fake_blocks {

std::vector<Call> calls;
double noise_block2 = 0.0;
double noise_block1 = 0.0;
double plant[2] = {0.0, 0.0};
double scope_values[2] = {0.0, 0.0};
double scope_time = -1.0;
double sent_value = 0.0;

void reset() {
    calls.clear();
    noise_block2 = noise_block1 = 0.0;
    plant[0] = plant[1] = 0.0;
    scope_values[0] = scope_values[1] = 0.0;
    scope_time = -1.0;
    sent_value = 0.0;
}

static void record(BlockRecord* block, int flag) {
    // The record's distance from the start of the table is its block number: &block_rotor_drift[4]
    // gives 4.
    const long index = block - block_rotor_drift;
    EXPECT_TRUE(index >= 0 && index < ROTOR_DRIFT_NBLK) << "call with a foreign record";
    calls.push_back({static_cast<int>(index), flag, block->activation});
}

}  // namespace fake_blocks

using namespace fake_blocks;

extern "C" {

void __real_gainblk(BlockRecord* block, int flag);
void __real_summation(BlockRecord* block, int flag);

void __wrap_gainblk(BlockRecord* block, int flag) {
    record(block, flag);
    __real_gainblk(block, flag);
}

void __wrap_summation(BlockRecord* block, int flag) {
    record(block, flag);
    __real_summation(block, flag);
}

void noiseblk(BlockRecord* block, int flag) {
    record(block, flag);
    // The numbers cross: noiseblk serves block 2 and noiseblk2 serves block 1.
    if (flag == FLAG_OUTPUTS) block->outputs[0][0] = noise_block2;
}

void noiseblk2(BlockRecord* block, int flag) {
    record(block, flag);
    if (flag == FLAG_OUTPUTS) block->outputs[0][0] = noise_block1;
}

void i_mbx_rcvif_PLANT(BlockRecord* block, int flag) {
    record(block, flag);
    if (flag != FLAG_OUTPUTS) return;
    block->outputs[0][0] = plant[0];
    block->outputs[1][0] = plant[1];
}

void o_scope_TEST(BlockRecord* block, int flag) {
    record(block, flag);
    if (flag != FLAG_UPDATE) return;
    scope_values[0] = block->inputs[0][0];
    scope_values[1] = block->inputs[1][0];
    scope_time = get_dialos_time();
}

void o_mbx_ovrwr_send_FDBK(BlockRecord* block, int flag) {
    record(block, flag);
    if (flag == FLAG_UPDATE) sent_value = block->inputs[0][0];
}

}  // extern "C"
