// Summation block: one sign per input in the integer parameters, above 0 adds, else subtracts.
#include "blocks/math/math_blocks.h"

extern "C" void summation(BlockRecord* block, int flag) {
    if (flag != FLAG_OUTPUTS) return;
    double* y = block->outputs[0];
    const int n = block->input_sizes[0];
    if (block->input_count == 1) {
        // A single input is folded into one value; its sign is not consulted.
        const double* u = block->inputs[0];
        y[0] = 0.0;
        for (int i = 0; i < n; ++i)
            y[0] = y[0] + u[i];
        return;
    }
    // Each partial result goes to y[i] before the next input is added, so the host's view of the
    // output and the order of the floating-point sums are the same as the generator's.
    for (int i = 0; i < n; ++i) {
        y[i] = 0.0;
        for (int j = 0; j < block->input_count; ++j) {
            if (block->int_params[j] > 0) {
                y[i] = y[i] + block->inputs[j][i];
            } else {
                y[i] = y[i] - block->inputs[j][i];
            }
        }
    }
}
