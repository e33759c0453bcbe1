// The arithmetic blocks of the block library and the matrix product behind the matrix gain.
#pragma once

#include <stdint.h>

#include "model/block.h"

#ifdef __cplusplus
extern "C" {
#endif

// Adds or subtracts its inputs element by element; acts on FLAG_OUTPUTS only.
void summation(BlockRecord* block, int flag);

// Scalar or matrix gain; computes its output on every call, whatever the flag.
void gainblk(BlockRecord* block, int flag);

// Unit delay over the block's discrete state (one double per input element): puts the state on
// its output on FLAG_OUTPUTS, FLAG_START and FLAG_REINIT, and takes its input into the state on
// FLAG_UPDATE, after every output of the step has been computed.
void dollar4(BlockRecord* block, int flag);

// c (l x n, leading dimension nc) = a (l x m, na) times b (m x n, nb), column by column.
void dmmul_(const double* a, const int32_t* na, const double* b, const int32_t* nb, double* c,
            const int32_t* nc, const int32_t* l, const int32_t* m, const int32_t* n);

#ifdef __cplusplus
}
#endif
