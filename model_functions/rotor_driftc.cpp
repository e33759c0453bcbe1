// The rotor_drift block-function set. Also built on its own as the relocatable object
// rotor_driftc.o, so it defines these seven functions and nothing else that is visible outside.
#include <math.h>
#include <stdlib.h>

#include "blocks/devices.h"
#include "model_functions/rotor_driftc.h"

// rand() returns at most this; both ends are discarded so that ln(u1) is finite and u lies in (0,
// 1).
static const double kRandDivisor = 2147483647.0;
static const double kTwoPi = 6.283185307179586;

static inline double noise_uniform(void) {
    double u;
    do {
        u = rand() / kRandDivisor;
    } while (u <= 0.0 || u >= 1.0);
    return u;
}

// The two generators are the same code: each block function of the set owns its own.
static inline void noise_vector(const int32_t* n, const int32_t* mode, const double* a,
                                const double* b, double* y1, double* y2) {
    for (int i = 0; i < *n; ++i) {
        const double u1 = noise_uniform();
        const double u2 = noise_uniform();
        switch (*mode) {
            case 0:
                y1[i] = b[i] + a[i] * sqrt(-2.0 * log(u1)) * cos(kTwoPi * u2);
                break;
            case 1:
                y2[i] = b[i] + a[i] * sqrt(-2.0 * log(u1)) * sin(kTwoPi * u2);
                break;
            case 2: {
                const double s = a[i] * sqrt(-log(u1));
                y1[i] = b[i] + s * cos(kTwoPi * u2);
                y2[i] = b[i] + s * sin(kTwoPi * u2);
                break;
            }
            default:
                break;
        }
    }
}

typedef void (*NoiseVector)(const int32_t*, const int32_t*, const double*, const double*, double*,
                            double*);

// Parameters are read at every call: the host may change amplitude, offset, seed or mode between
// any two steps.
static inline void noise_block(BlockRecord* block, int flag, NoiseVector generate) {
    const int32_t n = block->output_sizes[0];
    const int32_t mode = block->int_params[1];
    double* y1 = block->outputs[0];
    const double* a = block->real_params;
    const double* b = block->real_params + n;
    if (flag == FLAG_REINIT) {
        srand(static_cast<unsigned>(block->int_params[0]));
        return;
    }
    if (flag != FLAG_OUTPUTS) return;
    switch (mode) {
        case 0:
            generate(&n, &mode, a, b, y1, nullptr);
            break;
        case 1:
            generate(&n, &mode, a, b, nullptr, y1);
            break;
        case 2:
            // Mode 2 writes a second output. A block without one (both noise blocks of
            // rotor_drift) treats it as an unknown mode: it keeps its output and draws nothing,
            // rather than write past its outputs.
            if (block->output_count < 2) return;
            generate(&n, &mode, a, b, y1, block->outputs[1]);
            break;
        default:
            break;
    }
}

extern "C" {

void noiseblkv_c(const int32_t* n, const int32_t* mode, const double* a, const double* b,
                 double* y1, double* y2) {
    noise_vector(n, mode, a, b, y1, y2);
}

void noiseblkv_c2(const int32_t* n, const int32_t* mode, const double* a, const double* b,
                  double* y1, double* y2) {
    noise_vector(n, mode, a, b, y1, y2);
}

void noiseblk(BlockRecord* block, int flag) {
    noise_block(block, flag, noiseblkv_c);
}

void noiseblk2(BlockRecord* block, int flag) {
    noise_block(block, flag, noiseblkv_c2);
}

void o_scope_TEST(BlockRecord* block, int flag) {
    // The device index, kept from the start call: each wrapper serves exactly one block.
    static int port = 0;
    const double t = get_dialos_time();
    switch (flag) {
        case FLAG_START:
            port = out_zuka_scope_init(2, "TEST");
            break;
        case FLAG_UPDATE: {
            const double values[2] = {block->inputs[0][0], block->inputs[1][0]};
            out_zuka_scope_output(port, values, t);
            break;
        }
        case FLAG_END:
            out_zuka_scope_end(port);
            break;
        default:
            break;
    }
}

void o_mbx_ovrwr_send_FDBK(BlockRecord* block, int flag) {
    // The device index, kept from the start call: each wrapper serves exactly one block.
    static int port = 0;
    const double t = get_dialos_time();
    switch (flag) {
        case FLAG_START:
            port = out_mbx_ovrwr_send_init(1, "FDBK", "0");
            break;
        case FLAG_UPDATE: {
            const double value[1] = {block->inputs[0][0]};
            out_mbx_ovrwr_send_output(port, value, t);
            break;
        }
        case FLAG_END:
            out_mbx_ovrwr_send_end(port);
            break;
        default:
            break;
    }
}

void i_mbx_rcvif_PLANT(BlockRecord* block, int flag) {
    // The device index, kept from the start call: each wrapper serves exactly one block.
    static int port = 0;
    const double t = get_dialos_time();
    switch (flag) {
        case FLAG_START:
            port = inp_mbx_receive_if_init(2, "PLANT", "0");
            break;
        case FLAG_OUTPUTS: {
            // A device whose set-up failed writes nothing: the outputs then keep their values.
            double values[2] = {block->outputs[0][0], block->outputs[1][0]};
            inp_mbx_receive_if_input(port, values, t);
            block->outputs[0][0] = values[0];
            block->outputs[1][0] = values[1];
            break;
        }
        case FLAG_END:
            inp_mbx_receive_if_end(port);
            break;
        default:
            break;
    }
}

}  // extern "C"
