// The scope block: one message of model time and channel values per call, sent without waiting
// into a mailbox that the host client drains. When the client falls behind, samples are dropped
// whole, so the stream in the mailbox stays aligned on message boundaries.
#include <stdio.h>

#include "blocks/device_support.h"
#include "runtime/rtmain.h"

namespace {

using zuka::blocks::refuse_setup;

constexpr const char* kKind = "Scope";
constexpr unsigned kMailboxBytes = 5000;
// The largest scope whose message still fits the mailbox; output builds it on the stack.
constexpr int kMaxChannels = kMailboxBytes / sizeof(float) - 1;
constexpr unsigned kNameBytes = 64;
constexpr int kNameCandidates = 500;

unsigned message_bytes(int nchan) {
    return sizeof(float) * (static_cast<unsigned>(nchan) + 1);
}

// Whole messages only, so that the client never finds a partial sample at the end.
unsigned capacity_bytes(int nchan) {
    return (kMailboxBytes / message_bytes(nchan)) * message_bytes(nchan);
}

uint32_t create_mailbox(uint32_t name, void* capacity) {
    return rt_named_mbx_create(name, static_cast<int>(*static_cast<unsigned*>(capacity)),
                               ZUKA_MBX_FIFO);
}

}  // namespace

extern "C" {

int out_zuka_scope_init(int nchan, const char* name) {
    if (nchan < 0 || nchan > kMaxChannels) {
        return refuse_setup(kKind, "%d channels (0 to %d allowed)", nchan, kMaxChannels);
    }
    if (pout_cnt >= ZUKA_DEV_TABLE) {
        return refuse_setup(kKind, "all %d output devices are taken", ZUKA_DEV_TABLE);
    }
    int index = pout_cnt++;
    DevRecord& rec = outDevStr[index];
    rec.nchan = nchan;
    zuka::blocks::set_field(rec.kind, kKind);
    // Registration comes before the name, so that registry entries and mailbox numbers keep step
    // with the order of the scopes' set-ups even when this scope gets no mailbox.
    rtRegisterScope(name, nchan);
    // A mailbox of its own under a free name: created only if the name is still free, so two
    // programs that start together never write samples into one mailbox.
    char mbx_name[kNameBytes];
    unsigned capacity = capacity_bytes(nchan);
    rec.mbx = rt_create_under_free_name(TargetMbxID, kNameCandidates, mbx_name, sizeof mbx_name,
                                        create_mailbox, &capacity);
    if (rec.mbx != 0) return index;
    if (mbx_name[0] == '\0') {
        refuse_setup(kKind, "scope prefix \"%s\" is too long", TargetMbxID);
    } else if (rt_get_adr(nam2num(mbx_name)) != 0) {
        refuse_setup(kKind, "no free mailbox name with the prefix %s", TargetMbxID);
    } else {
        fputs("Cannot init mailbox\n", stderr);
        exit_on_error();
    }
    return index;
}

// Runs in hard real time: the stack and one kernel call that never blocks.
void out_zuka_scope_output(int index, const double* values, double t) {
    const DevRecord* rec = zuka::blocks::handed_out(outDevStr, pout_cnt, index);
    if (rec == nullptr || rec->mbx == 0 || rec->nchan > kMaxChannels) return;
    float msg[kMaxChannels + 1];
    msg[0] = static_cast<float>(t);
    for (int k = 0; k < rec->nchan; ++k)
        msg[k + 1] = static_cast<float>(values[k]);
    rt_mbx_send_if(rec->mbx, msg, static_cast<int>(message_bytes(rec->nchan)));
}

void out_zuka_scope_end(int index) {
    const DevRecord* rec = zuka::blocks::handed_out(outDevStr, pout_cnt, index);
    if (rec == nullptr) return;
    zuka::blocks::close_mailbox(zuka::blocks::MailboxRoute{0, 0}, rec->mbx);
    printf("%s closed\n", rec->kind);
}

}  // extern "C"
