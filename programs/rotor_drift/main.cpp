// rotor_drift: the generated model's real-time program. The command line sets the runtime up;
// the main task runs the model until its final time, the host's stop or a signal.
#include "runtime/rt_main.h"
#include "runtime/rtmain.h"

int main(int argc, char** argv) {
    int priority = 0;
    int status = rt_parse_options(argc, argv, &priority);
    if (status >= 0) return status;
    return rt_Main(priority);
}
