// Gain block: a scalar gain, or a matrix of output_sizes[0] rows stored column by column.
#include "blocks/math/math_blocks.h"

extern "C" void gainblk(BlockRecord* block, int) {
    double* y = block->outputs[0];
    const double* u = block->inputs[0];
    if (block->real_param_count == 1) {
        const int n = block->input_sizes[0];
        for (int i = 0; i < n; ++i)
            y[i] = block->real_params[0] * u[i];
        return;
    }
    // The parameter count is trusted as the set-up wrote it: rows x columns values are read.
    static const int32_t one = 1;
    dmmul_(block->real_params, block->output_sizes, u, block->input_sizes, y, block->output_sizes,
           block->output_sizes, block->input_sizes, &one);
}
