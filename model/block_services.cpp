// Services that block functions call, and the error hook of the numeric routines.
#include <stdio.h>
#include <stdlib.h>

#include "model/block.h"
#include "runtime/model_table.h"

extern "C" {

double get_dialos_time(void) {
    return TIME;
}

void* dialos_malloc(size_t size) {
    return malloc(size);
}

void dialos_free(void* p) {
    free(p);
}

// Blocks of this system never stop the run through an error code; a block whose set-up fails asks
// the runtime for an orderly stop instead.
void set_block_error(int) {}

// The model only ever runs as a real-time target, never as a simulation phase.
int get_phase_simulation(void) {
    return 1;
}

void do_cold_restart(void) {}

// Diagnostic output from blocks would print inside the hard real-time step.
void numoraprint(const char*, ...) {}

// The name arrives blank-padded without a terminator ("DGEMM "), so only its significant
// characters are printed. The routine goes on to return without touching its output, and the step
// carries on: an argument error must not stop a running target.
void xerbla_(const char* name, const int32_t* arg, size_t name_len) {
    // A length beyond what any routine name has would only come from a mismatched caller.
    int len = name_len < 64 ? static_cast<int>(name_len) : 0;
    while (len > 0 && name[len - 1] == ' ')
        --len;
    printf("** On entry to %.*s, parameter number %d  had an illegal value\n", len, name,
           static_cast<int>(*arg));
}

}  // extern "C"
