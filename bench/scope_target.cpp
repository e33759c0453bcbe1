// A target of the benchmarks' own: the runtime drives a model table of this file, whose one block
// is a scope of 16 channels. Usage: scope_target PERIOD_US [runtime options]
#include <math.h>
#include <stdlib.h>

#include "blocks/devices.h"
#include "runtime/model_table.h"
#include "runtime/rt_main.h"
#include "runtime/rtmain.h"

namespace {

constexpr int kChannels = 16;
double g_period = 1e-3;
int g_port = -1;

double tsamp() {
    return g_period;
}
int init_blk() {
    g_port = out_zuka_scope_init(kChannels, "SIG16");
    return 0;
}
int exec() {
    double v[kChannels];
    for (int k = 0; k < kChannels; ++k)
        v[k] = sin(TIME * (k + 1));
    out_zuka_scope_output(g_port, v, TIME);
    return 0;
}
int end() {
    out_zuka_scope_end(g_port);
    return 0;
}

double rpar[1] = {1.0};
int32_t ipar[1] = {0};
const int n_one = 1, n_zero = 0;
const char* const str_rpar[1] = {"GAIN"};
const char* const str_ty_rpar[1] = {"BENCH"};
const int len_rpar[1] = {1};

}  // namespace

extern "C" const RtModelTable rt_model = {
    "scope16", tsamp,       init_blk, exec,    end,     rpar,    ipar,    &n_one,  &n_one,
    str_rpar,  str_ty_rpar, len_rpar, &n_zero, &n_zero, nullptr, nullptr, nullptr,
};

int main(int argc, char** argv) {
    if (argc < 2) return 1;
    g_period = atof(argv[1]) * 1e-6;
    argv[1] = argv[0];
    int priority = 0;
    int status = rt_parse_options(argc - 1, argv + 1, &priority);
    if (status >= 0) return status;
    return rt_Main(priority);
}
