// Unit delay: the output is the value the input had one step before. The block keeps it in its
// discrete state, so the held value lives in the model storage where the generator put its
// initial condition.
#include "blocks/math/math_blocks.h"

extern "C" void dollar4(BlockRecord* block, int flag) {
    const int n = block->input_sizes[0];
    double* z = block->state;
    if (flag == FLAG_OUTPUTS || flag == FLAG_START || flag == FLAG_REINIT) {
        double* y = block->outputs[0];
        for (int i = 0; i < n; ++i)
            y[i] = z[i];
    } else if (flag == FLAG_UPDATE) {
        const double* u = block->inputs[0];
        for (int i = 0; i < n; ++i)
            z[i] = u[i];
    }
}
