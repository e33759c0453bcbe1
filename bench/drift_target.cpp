// A target of the benchmarks' own: the runtime drives rotor_drift's generated model (its blocks,
// its mailboxes PLANT and FDBK, its scope TEST) through a model table of this file that differs
// from rotor_drift's in the base period alone, so several of them at a short period show what a
// step of rotor_drift's shape costs beside others on one timer.
// Usage: drift_target PERIOD_US [runtime options]
#include <stdio.h>
#include <stdlib.h>

#include "model/rotor_drift.h"
#include "runtime/model_table.h"
#include "runtime/rt_main.h"
#include "runtime/rtmain.h"

namespace {

double g_period = 1e-3;

double tsamp() {
    return g_period;
}
int step() {
    return rotor_drift_rt_exec(block_rotor_drift, z, &TIME);
}
int end() {
    return rotor_drift_end(block_rotor_drift, z, &TIME);
}

}  // namespace

extern "C" const RtModelTable rt_model = {
    "rotor_drift", tsamp,      rotor_drift_init_blk,
    step,          end,        RPAR1,
    IPAR1,         &NRPAR1,    &NTOTRPAR1,
    strRPAR1,      strTyRPAR1, lenRPAR1,
    &NIPAR1,       &NTOTIPAR1, strIPAR1,
    strTyIPAR1,    lenIPAR1,
};

int main(int argc, char** argv) {
    if (argc < 2 || atof(argv[1]) <= 0) {
        fprintf(stderr, "usage: drift_target PERIOD_US [runtime options]\n");
        return 1;
    }
    g_period = atof(argv[1]) * 1e-6;
    argv[1] = argv[0];
    int priority = 0;
    const int status = rt_parse_options(argc - 1, argv + 1, &priority);
    if (status >= 0) return status;
    return rt_Main(priority);
}
