// Registry services that only the runtime unit itself (and model code built into it) may call.
#pragma once

#include <stdint.h>

#include "runtime/rtmain.h"

#ifdef __cplusplus
extern "C" {
#endif

// The encoded number of the first free name root0 ... root499, or 0 when none is free.
uint32_t get_an_id(const char* root);
int rtRegisterLogData(const char* name, int dim1, int dim2);
// What the host interface task reads of a registry entry while set-up may still be registering:
// 1 with the whole entry copied when it is taken, 0 (count and name empty) while it is free.
int rt_read_instrument(const InstrumentEntry* entry, InstrumentEntry* copy);
int rt_read_log(const LogEntry* entry, LogEntry* copy);
// The kernel's node number of a decimal-coded IPv4 address (192168001002 for 192.168.1.2), or 0
// below 1000000000.
uint32_t udn2nl(double coded_address);

#ifdef __cplusplus
}
#endif
