// two_axis: the real-time program of the two-axis state-feedback example. It takes the host
// interface task TWOIF and the scope mailbox prefix TWS, so that it runs beside rotor_drift and
// bypassdriver without options; -n and -i choose other names.
#include "runtime/rt_main.h"
#include "runtime/rtmain.h"

int main(int argc, char** argv) {
    HostInterfaceTaskName = "TWOIF";
    TargetMbxID = "TWS";
    int priority = 0;
    int status = rt_parse_options(argc, argv, &priority);
    if (status >= 0) return status;
    return rt_Main(priority);
}
