// The mailbox overwrite-send block: the writing end of a sample-and-hold link between two
// programs. Every output replaces what the one-message mailbox holds, so the reader always finds
// the newest sample and neither end ever waits for the other.
#include <stdio.h>

#include "blocks/device_support.h"
#include "runtime/rtmain.h"

namespace {

using namespace zuka::blocks;

constexpr const char* kKind = "mbx_ovrwr_send out";

}  // namespace

extern "C" {

// Everything that can be refused without the kernel is checked before a record is taken, so a
// refused set-up leaves the table as it was.
int out_mbx_ovrwr_send_init(int nchan, const char* name, const char* address) {
    if (check_mailbox_setup(kKind, nchan, pout_cnt, "output", name, address) != 0) return -1;
    MailboxRoute route;
    if (!open_route(kKind, name, address, &route)) return -1;
    int index = pout_cnt++;
    DevRecord& rec = outDevStr[index];
    open_mailbox_record(rec, kKind, nchan, name, address, route);
    return index;
}

// Runs in hard real time: one kernel call that never blocks. The message is the caller's values
// as they are, channel 1 first, so no copy is needed on this machine.
void out_mbx_ovrwr_send_output(int index, const double* values, double t) {
    (void)t;
    const DevRecord* rec = handed_out(outDevStr, pout_cnt, index);
    if (rec == nullptr || rec->mbx == 0) return;
    const int bytes = rec->nchan * static_cast<int>(sizeof(double));
    if (rec->node == 0) {
        rt_mbx_ovrwr_send(rec->mbx, values, bytes);
        return;
    }
    long inner[] = {static_cast<long>(rec->mbx), reinterpret_cast<long>(values), bytes};
    remote_mbx_call(route_of(*rec), kRemoteMbxOvrwrSend, kTransferToNode, inner, 3);
}

void out_mbx_ovrwr_send_end(int index) {
    const DevRecord* rec = handed_out(outDevStr, pout_cnt, index);
    if (rec == nullptr) return;
    close_mailbox(route_of(*rec), rec->mbx);
    printf("%s closed\n", rec->kind);
    close_route(route_of(*rec));
}

}  // extern "C"
