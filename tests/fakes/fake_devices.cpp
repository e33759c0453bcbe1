/*
 * Stands in for the scope and mailbox operations that a model's blocks call, logging the calls in
 * order in a fixed array. An init call claims or finds a named slot in its kind's table and
 * returns a port computed from that slot; later calls turn the port back into the slot to learn
 * how many values to log. Receive inputs also deliver what the test has put into the shared
 * globals. A test therefore resets, sets those globals, runs the blocks and compares the text of
 * the log.
 */
#include "fakes/fake_devices.h"

#include <stdio.h>
#include <string.h>

#include "blocks/devices.h"

namespace fake_devices {

Call calls[kMaxCalls];
int call_count = 0;
double plant[2] = {0.0, 0.0};
double input = 0.0;
double fdbk = 0.0;
bool plant_silent = false;

// Ports handed out earlier stay valid, since the device tables are left alone. Old entries stay in
// calls, but those at or past call_count are stale.
void reset() {
    call_count = 0;
    plant[0] = plant[1] = 0.0;
    input = fdbk = 0.0;
    plant_silent = false;
}

// The mailboxes and scopes the models name, per kind: the k-th gets the port base + 10 k, so a
// port tells which device a call is for, and stays the same across reset(). A name no model uses
// takes the next free slot.
struct Device {
    char name[16];
    int nchan;
};
struct Kind {
    int base;
    Device devices[kMaxDevices];
};
// The unlisted slots are zero-filled, and an empty name is what marks a slot as free.
static Kind scopes = {kScopePort, {{"TEST", 2}, {"LOOP", 4}}};
static Kind senders = {kSendPort, {{"FDBK", 1}, {"PLANT", 2}}};
static Kind receivers = {kReceivePort, {{"PLANT", 2}, {"INPUT", 1}, {"FDBK", 1}}};

static int add_device(Kind& kind, int nchan, const char* name) {
    for (int k = 0; k < kMaxDevices; ++k) {
        Device& d = kind.devices[k];
        // Slots fill from the front and are not released, so reaching a free one means the name is
        // not in the table yet.
        if (d.name[0] == '\0') snprintf(d.name, sizeof d.name, "%s", name);
        if (strcmp(d.name, name) == 0) {
            // Setting up a known name again returns the same port but takes over the new channel
            // count.
            d.nchan = nchan;
            return kind.base + kPortStep * k;
        }
    }
    return -1;
}

// The device of a port, or null for one no set-up handed out.
static const Device* device(const Kind& kind, int index) {
    const int k = (index - kind.base) / kPortStep;
    // Receiver port 33 gives (33 - 13) / 10 = 2, the "FDBK" slot, while 34 leaves a remainder and
    // is refused. The range tests come before the name test so that devices is not indexed out of
    // bounds, for instance by the -1 of a failed set-up.
    if (index < kind.base || (index - kind.base) % kPortStep != 0 || k >= kMaxDevices ||
        kind.devices[k].name[0] == '\0')
        return nullptr;
    return &kind.devices[k];
}

static int channels(const Device* d) {
    if (d == nullptr) return 0;
    // Capped at the four entries of Call::values, which record_values fills without a check of its
    // own.
    return d->nchan < 4 ? d->nchan : 4;
}

static Call* record(const char* op, int index) {
    // Once the log is full, further calls are dropped, so callers must handle null.
    if (call_count >= kMaxCalls) return nullptr;
    Call* c = &calls[call_count++];
    // Entries are reused after reset(), and a leftover nvalues would make describe() print old
    // values.
    memset(c, 0, sizeof *c);
    snprintf(c->op, sizeof c->op, "%s", op);
    c->index = index;
    return c;
}

static void record_setup(const char* op, int nchan, const char* name, const char* address) {
    // The index -1 makes describe() choose the set-up form.
    Call* c = record(op, -1);
    if (c == nullptr) return;
    c->nchan = nchan;
    snprintf(c->name, sizeof c->name, "%s", name);
    snprintf(c->address, sizeof c->address, "%s", address != nullptr ? address : "");
}

static void record_values(const char* op, int index, const double* values, int n, double t) {
    Call* c = record(op, index);
    if (c == nullptr) return;
    for (int i = 0; i < n; ++i)
        c->values[i] = values[i];
    c->nvalues = n;
    c->t = t;
}

std::string describe(const Call& c) {
    char line[160];
    if (c.index < 0) {
        snprintf(line, sizeof line, "%s %d %s %s", c.op, c.nchan, c.name, c.address);
    } else if (c.nvalues == 0) {
        snprintf(line, sizeof line, "%s %d", c.op, c.index);
    } else {
        int n = snprintf(line, sizeof line, "%s %d [", c.op, c.index);
        for (int i = 0; i < c.nvalues; ++i) {
            // Here n is the offset of the next piece. Four values of at most 13 characters each
            // fit in line, so it stays within the buffer.
            n += snprintf(line + n, sizeof line - n, i == 0 ? "%g" : " %g", c.values[i]);
        }
        snprintf(line + n, sizeof line - n, "] t=%g", c.t);
    }
    return line;
}

std::string describe_all() {
    std::string all;
    for (int i = 0; i < call_count; ++i)
        all += describe(calls[i]) + "\n";
    return all;
}

}  // namespace fake_devices

using namespace fake_devices;

extern "C" {

int out_zuka_scope_init(int nchan, const char* name) {
    // Logged before the slot is sought, so a set-up that gets -1 still shows up.
    record_setup("scope_init", nchan, name, nullptr);
    return add_device(scopes, nchan, name);
}
void out_zuka_scope_output(int index, const double* values, double t) {
    record_values("scope_output", index, values, channels(device(scopes, index)), t);
}
void out_zuka_scope_end(int index) {
    record("scope_end", index);
}

int inp_mbx_receive_if_init(int nchan, const char* name, const char* address) {
    record_setup("receive_init", nchan, name, address);
    return add_device(receivers, nchan, name);
}
void inp_mbx_receive_if_input(int index, double* values, double t) {
    const Device* d = device(receivers, index);
    // Despite its name, plant_silent silences all receivers. The call is logged without values or
    // time, and the caller's array keeps its contents.
    if (plant_silent || d == nullptr) {
        record("receive_input", index);
        return;
    }
    const double* from = strcmp(d->name, "INPUT") == 0  ? &input
                         : strcmp(d->name, "FDBK") == 0 ? &fdbk
                                                        : plant;
    // plant holds two values, so a receiver of it set up with four channels still gets two.
    const int n = channels(d) < 2 ? channels(d) : 2;
    record_values("receive_input", index, from, n, t);
    for (int i = 0; i < n; ++i)
        values[i] = from[i];
}
void inp_mbx_receive_if_update(int index) {
    record("receive_update", index);
}
void inp_mbx_receive_if_end(int index) {
    record("receive_end", index);
}

int out_mbx_ovrwr_send_init(int nchan, const char* name, const char* address) {
    record_setup("send_init", nchan, name, address);
    return add_device(senders, nchan, name);
}
void out_mbx_ovrwr_send_output(int index, const double* values, double t) {
    record_values("send_output", index, values, channels(device(senders, index)), t);
}
void out_mbx_ovrwr_send_end(int index) {
    record("send_end", index);
}

}  // extern "C"
