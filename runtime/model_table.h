// What a generated model hands the runtime: its entries and its parameter tables. The runtime
// drives any model through this one table, so a second model program links the same runtime.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const char* name;       // the model's name, as printed and told to the host
    double (*tsamp)(void);  // base sampling period, seconds
    int (*init_blk)(void);  // builds the block records and runs the start pass
    int (*exec)(void);      // one step at the current TIME
    int (*end)(void);       // the end pass
    // Parameter tables, laid out parameter after parameter.
    double* rpar;
    int32_t* ipar;
    const int* nrpar;     // number of real parameters
    const int* ntotrpar;  // number of real elements
    const char* const* str_rpar;
    const char* const* str_ty_rpar;
    const int* len_rpar;
    const int* nipar;
    const int* ntotipar;
    const char* const* str_ipar;
    const char* const* str_ty_ipar;
    const int* len_ipar;
} RtModelTable;

// Defined by the generated model that the program links.
extern const RtModelTable rt_model;

// The name and unit of one scope channel (channel counted from 0 within its scope). A model that
// names its channels defines rt_channel_names, ended by an entry whose scope is NULL; without it
// the runtime's own table names none, and the host sees numbered channels.
typedef struct {
    const char* scope;
    int32_t channel;
    const char* name;
    const char* unit;
} RtChannelName;
extern const RtChannelName rt_channel_names[];

// The model time in seconds: written by the base-rate task before each step.
extern double TIME;

#ifdef __cplusplus
}
#endif
