// The bypassdriver model's I/O wrappers: they bind the mailboxes "PLANT" (sent), "INPUT" and
// "FDBK" (received) to the device blocks of the library, each with a fixed channel count.
#pragma once

#include "model/block.h"

#ifdef __cplusplus
extern "C" {
#endif

void o_mbx_ovrwr_send_PLANT(BlockRecord* block, int flag);
void i_mbx_rcvif_INPUT(BlockRecord* block, int flag);
void i_mbx_rcvif_FDBK(BlockRecord* block, int flag);

#ifdef __cplusplus
}
#endif
