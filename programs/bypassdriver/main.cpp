// bypassdriver: the real-time program of the model that closes rotor_drift's loop. The same
// runtime as rotor_drift's, driving the model it is linked with.
#include "runtime/rt_main.h"
#include "runtime/rtmain.h"

int main(int argc, char** argv) {
    int priority = 0;
    int status = rt_parse_options(argc, argv, &priority);
    if (status >= 0) return status;
    return rt_Main(priority);
}
