// A target of the benchmarks' own: the runtime drives a model table of this file, whose one block
// is a scope "SIG<channels>" (16 channels unless --channels says otherwise) and whose real
// parameter table holds --elements elements (one unless said otherwise; element k holds k, in
// parameters of ten elements each).
// Usage: scope_target PERIOD_US [--channels N] [--elements N] [runtime options]
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "blocks/devices.h"
#include "runtime/model_table.h"
#include "runtime/rt_main.h"
#include "runtime/rtmain.h"

namespace {

constexpr int kElementsPerParameter = 10;

int g_channels = 16;
std::string g_scope_name = "SIG16";
double g_period = 1e-3;
int g_port = -1;
std::vector<double> g_values;

double tsamp() {
    return g_period;
}
int init_blk() {
    g_values.assign(static_cast<size_t>(g_channels), 0.0);
    g_port = out_zuka_scope_init(g_channels, g_scope_name.c_str());
    return 0;
}
int exec() {
    for (int k = 0; k < g_channels; ++k)
        g_values[static_cast<size_t>(k)] = sin(TIME * (k + 1));
    out_zuka_scope_output(g_port, g_values.data(), TIME);
    return 0;
}
int end() {
    out_zuka_scope_end(g_port);
    return 0;
}

// The parameter tables, at most 65535 elements as the host protocol counts them; the default is
// one real element GAIN of 1.0.
constexpr int kMaxElements = 0xFFFF;
constexpr int kMaxParameters = (kMaxElements + kElementsPerParameter - 1) / kElementsPerParameter;
double rpar[kMaxElements] = {1.0};
int32_t ipar[1] = {0};
int nrpar = 1, ntotrpar = 1;
const int n_zero = 0;
char names[kMaxParameters][8] = {"GAIN"};
const char* str_rpar[kMaxParameters] = {names[0]};
const char* str_ty_rpar[kMaxParameters] = {"BENCH"};
int len_rpar[kMaxParameters] = {1};

void make_parameters(int elements) {
    for (int k = 0; k < elements; ++k)
        rpar[k] = k;
    nrpar = (elements + kElementsPerParameter - 1) / kElementsPerParameter;
    ntotrpar = elements;
    for (int p = 0; p < nrpar; ++p) {
        snprintf(names[p], sizeof names[p], "P%d", p);
        str_rpar[p] = names[p];
        str_ty_rpar[p] = "BENCH";
        const int left = elements - p * kElementsPerParameter;
        len_rpar[p] = left < kElementsPerParameter ? left : kElementsPerParameter;
    }
}

}  // namespace

extern "C" const RtModelTable rt_model = {
    "scope16", tsamp,       init_blk, exec,    end,     rpar,    ipar,    &nrpar,  &ntotrpar,
    str_rpar,  str_ty_rpar, len_rpar, &n_zero, &n_zero, nullptr, nullptr, nullptr,
};

int main(int argc, char** argv) {
    if (argc < 2) return 1;
    g_period = atof(argv[1]) * 1e-6;
    int first = 2;  // the first runtime option
    for (; first + 1 < argc; first += 2) {
        if (strcmp(argv[first], "--channels") == 0) {
            g_channels = atoi(argv[first + 1]);
            g_scope_name = "SIG" + std::to_string(g_channels);
        } else if (strcmp(argv[first], "--elements") == 0) {
            const int elements = atoi(argv[first + 1]);
            if (elements < 1 || elements > kMaxElements) {
                fprintf(stderr, "scope_target: --elements takes 1 to 65535\n");
                return 1;
            }
            make_parameters(elements);
        } else {
            break;
        }
    }
    if (g_channels < 0) {
        fprintf(stderr, "scope_target: --channels takes 0 or more\n");
        return 1;
    }
    argv[first - 1] = argv[0];
    int priority = 0;
    const int status = rt_parse_options(argc - first + 1, argv + first - 1, &priority);
    if (status >= 0) return status;
    return rt_Main(priority);
}
