// The mailbox receive block: the reading end of a sample-and-hold link between two programs. It
// polls a one-message mailbox at every step and holds the last whole message it took, so the
// model sees the sender's newest values, or the previous ones when nothing new came.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "blocks/device_support.h"
#include "runtime/rtmain.h"

namespace {

using namespace zuka::blocks;

constexpr const char* kKind = "mbx_receive_if inp";

}  // namespace

extern "C" {

// Everything that can be refused without the kernel is checked before a record is taken, so a
// refused set-up leaves the table as it was.
int inp_mbx_receive_if_init(int nchan, const char* name, const char* address) {
    if (check_mailbox_setup(kKind, nchan, pinp_cnt, "input", name, address) != 0) return -1;
    double* held = static_cast<double*>(calloc(static_cast<size_t>(nchan), sizeof(double)));
    if (held == nullptr) return refuse_setup(kKind, "no memory for %d held values", nchan);
    MailboxRoute route;
    if (!open_route(kKind, name, address, &route)) {
        free(held);
        return -1;
    }
    int index = pinp_cnt++;
    DevRecord& rec = inpDevStr[index];
    open_mailbox_record(rec, kKind, nchan, name, address, route);
    rec.held = held;
    return index;
}

// Runs in hard real time: two copies on the stack and one kernel call that never blocks.
void inp_mbx_receive_if_input(int index, double* values, double t) {
    (void)t;
    DevRecord* rec = handed_out(inpDevStr, pinp_cnt, index);
    if (rec == nullptr || rec->held == nullptr) return;
    const int bytes = rec->nchan * static_cast<int>(sizeof(double));
    double msg[kMaxMbxChannels];
    if (rec->mbx != 0) {
        long result;
        if (rec->node == 0) {
            result = rt_mbx_receive_if(rec->mbx, msg, bytes);
        } else {
            long inner[] = {static_cast<long>(rec->mbx), reinterpret_cast<long>(msg), bytes};
            result =
                remote_mbx_call(route_of(*rec), kRemoteMbxReceiveIf, kTransferToCaller, inner, 3);
        }
        if (result == 0) memcpy(rec->held, msg, static_cast<size_t>(bytes));
    }
    memcpy(values, rec->held, static_cast<size_t>(bytes));
}

void inp_mbx_receive_if_update(int index) {
    (void)index;
}

void inp_mbx_receive_if_end(int index) {
    DevRecord* rec = handed_out(inpDevStr, pinp_cnt, index);
    if (rec == nullptr) return;
    close_mailbox(route_of(*rec), rec->mbx);
    free(rec->held);
    rec->held = nullptr;  // a second end must not free it again
    close_route(route_of(*rec));
    printf("%s closed\n", rec->kind);
}

}  // extern "C"
