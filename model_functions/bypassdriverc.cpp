// The bypassdriver I/O wrappers. Also built on its own as the relocatable object bypassdriverc.o,
// so it defines these three functions and nothing else that is visible outside.
#include "model_functions/bypassdriverc.h"

#include "blocks/devices.h"

extern "C" {

// Two values to rotor_drift: value 1 from input 1, value 2 from input 2.
void o_mbx_ovrwr_send_PLANT(BlockRecord* block, int flag) {
    // The device index, kept from the start call: each wrapper serves exactly one block.
    static int port = 0;
    const double t = get_dialos_time();
    switch (flag) {
        case FLAG_START:
            port = out_mbx_ovrwr_send_init(2, "PLANT", "0");
            break;
        case FLAG_UPDATE: {
            const double values[2] = {block->inputs[0][0], block->inputs[1][0]};
            out_mbx_ovrwr_send_output(port, values, t);
            break;
        }
        case FLAG_END:
            out_mbx_ovrwr_send_end(port);
            break;
        default:
            break;
    }
}

// The set point, 0.0 until a writer of "INPUT" has sent one.
void i_mbx_rcvif_INPUT(BlockRecord* block, int flag) {
    // The device index, kept from the start call: each wrapper serves exactly one block.
    static int port = 0;
    const double t = get_dialos_time();
    switch (flag) {
        case FLAG_START:
            port = inp_mbx_receive_if_init(1, "INPUT", "0");
            break;
        case FLAG_OUTPUTS: {
            // A device whose set-up failed writes nothing: the output then keeps its value.
            double value[1] = {block->outputs[0][0]};
            inp_mbx_receive_if_input(port, value, t);
            block->outputs[0][0] = value[0];
            break;
        }
        case FLAG_END:
            inp_mbx_receive_if_end(port);
            break;
        default:
            break;
    }
}

// rotor_drift's feedback, 0.0 until its first step has sent one.
void i_mbx_rcvif_FDBK(BlockRecord* block, int flag) {
    // The device index, kept from the start call: each wrapper serves exactly one block.
    static int port = 0;
    const double t = get_dialos_time();
    switch (flag) {
        case FLAG_START:
            port = inp_mbx_receive_if_init(1, "FDBK", "0");
            break;
        case FLAG_OUTPUTS: {
            // A device whose set-up failed writes nothing: the output then keeps its value.
            double value[1] = {block->outputs[0][0]};
            inp_mbx_receive_if_input(port, value, t);
            block->outputs[0][0] = value[0];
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
