// Device blocks of the block library and the tables that hold one record per device instance.
#pragma once

#include <stdint.h>

#include "zuka/zuka.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZUKA_DEV_TABLE 40
#define ZUKA_DEV_TEXT 20

typedef struct {
    int nchan;
    char kind[ZUKA_DEV_TEXT];
    char mbx_name[ZUKA_DEV_TEXT];
    char node_text[ZUKA_DEV_TEXT];
    uint32_t node;
    int32_t node_port;
    ZukaMbx mbx;
    double* held;
} DevRecord;

extern DevRecord outDevStr[ZUKA_DEV_TABLE];
extern int pout_cnt;
extern DevRecord inpDevStr[ZUKA_DEV_TABLE];
extern int pinp_cnt;

// Set-ups return the device index, or -1 when the set-up failed (the runtime has then been asked
// to stop); the other operations do nothing for an index that set-up did not hand out.
int out_zuka_scope_init(int nchan, const char* name);
void out_zuka_scope_output(int index, const double* values, double t);
void out_zuka_scope_end(int index);

int inp_mbx_receive_if_init(int nchan, const char* name, const char* address);
void inp_mbx_receive_if_input(int index, double* values, double t);
void inp_mbx_receive_if_update(int index);
void inp_mbx_receive_if_end(int index);

int out_mbx_ovrwr_send_init(int nchan, const char* name, const char* address);
void out_mbx_ovrwr_send_output(int index, const double* values, double t);
void out_mbx_ovrwr_send_end(int index);

#ifdef __cplusplus
}
#endif
