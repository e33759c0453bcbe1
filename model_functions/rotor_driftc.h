// The rotor_drift model's own block functions: two noise generators and the wrappers that bind
// the scope "TEST" and the mailboxes "FDBK" and "PLANT" to their device blocks.
#pragma once

#include <stdint.h>

#include "model/block.h"

#ifdef __cplusplus
extern "C" {
#endif

void noiseblk(BlockRecord* block, int flag);
void noiseblk2(BlockRecord* block, int flag);
void noiseblkv_c(const int32_t* n, const int32_t* mode, const double* a, const double* b,
                 double* y1, double* y2);
void noiseblkv_c2(const int32_t* n, const int32_t* mode, const double* a, const double* b,
                  double* y1, double* y2);

void o_scope_TEST(BlockRecord* block, int flag);
void o_mbx_ovrwr_send_FDBK(BlockRecord* block, int flag);
void i_mbx_rcvif_PLANT(BlockRecord* block, int flag);

#ifdef __cplusplus
}
#endif
