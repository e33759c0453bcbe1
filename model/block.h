// The block record that every block function receives, the phases it is called in, and the
// services that block functions and the numeric routines may call. Shared by the generated model,
// the block library and the block-function sets, which are also linked as separate objects, so
// this is the one definition of the record.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Phases of a block-function call.
#define FLAG_OUTPUTS 1
#define FLAG_UPDATE 2
#define FLAG_START 4
#define FLAG_END 5
#define FLAG_REINIT 6

// One block instance. The order of the 30 fields is fixed; the reserved ones keep their places
// and stay zero. Apart from `activation`, nothing changes after the model's set-up.
typedef struct {
    int32_t activation;          // 1: stored by the schedule before every call
    int32_t reserved_2;          // 2
    int32_t function_type;       // 3: 2004 model's own set, 4 library, 0 event generator
    int32_t reserved_4;          // 4
    int32_t state_count;         // 5: discrete-state doubles owned in the model storage
    double* state;               // 6: first of them; with none, where the next block's begin
    int32_t aux_state_count;     // 7: never set; the update pass adds it to state_count
    int32_t reserved_8;          // 8
    void* reserved_9;            // 9
    void* reserved_10;           // 10
    int32_t input_count;         // 11
    int32_t* input_sizes;        // 12: doubles per input
    double** inputs;             // 13: each points at the link buffer output that feeds it
    int32_t output_count;        // 14
    int32_t* output_sizes;       // 15: doubles per output
    double** outputs;            // 16: into the link buffer
    int32_t event_output_count;  // 17
    double* event_outputs;       // 18: all 0.0, read by nothing
    int32_t real_param_count;    // 19
    double* real_params;         // 20: inside RPAR1; null when the block has none
    int32_t int_param_count;     // 21
    int32_t* int_params;         // 22: inside IPAR1; null when not set
    int32_t reserved_23;         // 23
    void* reserved_24;           // 24
    int32_t reserved_25;         // 25
    void* reserved_26;           // 26
    void* reserved_27;           // 27
    void** work;                 // 28: the block's own pointer cell in the model storage
    int32_t reserved_29;         // 29
    void* reserved_30;           // 30
} BlockRecord;

// A block function: the schedule is its only caller.
typedef void (*BlockFunction)(BlockRecord* block, int flag);

// Block services.
double get_dialos_time(void);  // the model time of the current call, seconds
void* dialos_malloc(size_t size);
void dialos_free(void* p);
void set_block_error(int code);
int get_phase_simulation(void);
void do_cold_restart(void);
void numoraprint(const char* message, ...);

// Error hook of the numeric routines (by-address form): name, number of the offending argument,
// hidden length of the name (size_t, as gfortran passes it). Prints and returns; the routine then
// returns without computing.
void xerbla_(const char* name, const int32_t* arg, size_t name_len);

#ifdef __cplusplus
}
#endif
