#include "fakes/fake_devices.h"

#include <stdio.h>
#include <string.h>

#include "blocks/devices.h"

namespace fake_devices {

Call calls[kMaxCalls];
int call_count = 0;
double plant[2] = {0.0, 0.0};
bool plant_silent = false;

void reset() {
    call_count = 0;
    plant[0] = plant[1] = 0.0;
    plant_silent = false;
}

static Call* record(const char* op, int index) {
    if (call_count >= kMaxCalls) return nullptr;
    Call* c = &calls[call_count++];
    memset(c, 0, sizeof *c);
    snprintf(c->op, sizeof c->op, "%s", op);
    c->index = index;
    return c;
}

static void record_setup(const char* op, int nchan, const char* name, const char* address) {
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
    record_setup("scope_init", nchan, name, nullptr);
    return kScopePort;
}
void out_zuka_scope_output(int index, const double* values, double t) {
    record_values("scope_output", index, values, 2, t);
}
void out_zuka_scope_end(int index) {
    record("scope_end", index);
}

int inp_mbx_receive_if_init(int nchan, const char* name, const char* address) {
    record_setup("receive_init", nchan, name, address);
    return kReceivePort;
}
void inp_mbx_receive_if_input(int index, double* values, double t) {
    if (plant_silent) {
        record("receive_input", index);
        return;
    }
    record_values("receive_input", index, plant, 2, t);
    values[0] = plant[0];
    values[1] = plant[1];
}
void inp_mbx_receive_if_update(int index) {
    record("receive_update", index);
}
void inp_mbx_receive_if_end(int index) {
    record("receive_end", index);
}

int out_mbx_ovrwr_send_init(int nchan, const char* name, const char* address) {
    record_setup("send_init", nchan, name, address);
    return kSendPort;
}
void out_mbx_ovrwr_send_output(int index, const double* values, double t) {
    record_values("send_output", index, values, 1, t);
}
void out_mbx_ovrwr_send_end(int index) {
    record("send_end", index);
}

}  // extern "C"
