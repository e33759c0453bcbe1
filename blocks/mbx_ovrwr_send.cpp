// The mailbox overwrite-send block: the writing end of a sample-and-hold link between two
// programs. Every output replaces what the one-message mailbox holds, so the reader always finds
// the newest sample and neither end ever waits for the other.
#include <stdio.h>

#include "blocks/device_support.h"
#include "runtime/rtmain.h"

namespace {

using namespace zuka::blocks;

constexpr const char* kKind = "mbx_ovrwr_send out";

MailboxRoute route_of(const DevRecord& rec) {
    return MailboxRoute{rec.node, rec.node_port};
}

}  // namespace

extern "C" {

// Everything that can be refused without the kernel is checked before a record is taken, so a
// refused set-up leaves the table as it was.
int out_mbx_ovrwr_send_init(int nchan, const char* name, const char* address) {
    if (nchan < 1 || nchan > kMaxMbxChannels) {
        return refuse_setup(kKind, "%d channels (1 to %d allowed)", nchan, kMaxMbxChannels);
    }
    if (pout_cnt >= ZUKA_DEV_TABLE) {
        return refuse_setup(kKind, "all %d output devices are taken", ZUKA_DEV_TABLE);
    }
    if (!fits_field(name)) {
        return refuse_setup(kKind, "mailbox name \"%s\" is longer than %d characters",
                            name != nullptr ? name : "", ZUKA_DEV_TEXT - 1);
    }
    if (!fits_field(address)) {
        return refuse_setup(kKind, "node address \"%s\" is longer than %d characters",
                            address != nullptr ? address : "", ZUKA_DEV_TEXT - 1);
    }
    MailboxRoute route;
    if (!open_route(kKind, name, address, &route)) return -1;
    int index = pout_cnt++;
    DevRecord& rec = outDevStr[index];
    rec.nchan = nchan;
    set_field(rec.mbx_name, name);
    set_field(rec.node_text, address);
    set_field(rec.kind, kKind);
    rec.mbx = open_mailbox(route, name, nchan * static_cast<int>(sizeof(double)));
    if (rec.mbx == 0) {
        fprintf(stderr, "Error in getting %s mailbox address\n", name);
        exit_on_error();
    }
    rec.node = route.node;
    rec.node_port = route.port;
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
