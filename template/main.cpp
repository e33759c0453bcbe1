// usermodel: the model's real-time program. The runtime reads the command line and drives the
// model it is linked with through the model's table, generated from usermodel.yaml.
#include "runtime/rt_main.h"
#include "runtime/rtmain.h"

int main(int argc, char** argv) {
    // Names of its own, so that it runs beside other model programs without -n and -i: the host
    // interface task USRIF and the scope mailboxes USS0, USS1, ... The options still choose others.
    HostInterfaceTaskName = "USRIF";
    TargetMbxID = "USS";
    int priority = 0;
    int status = rt_parse_options(argc, argv, &priority);
    if (status >= 0) return status;
    return rt_Main(priority);
}
