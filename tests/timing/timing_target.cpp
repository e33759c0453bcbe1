// A target of the timing tests' own: the runtime drives a model table of this file, whose one
// block is a scope "SIG" of CHANNELS channels (channel 1 the step's number, the others 0), and
// whose steps named in LONG_STEPS (1 the first, comma-separated, or "none") each run one and a half
// base periods, so that the periodic wait after them finds its release past.
// Usage: timing_target PERIOD_US CHANNELS LONG_STEPS [runtime options]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <set>
#include <vector>

#include "blocks/devices.h"
#include "runtime/model_table.h"
#include "runtime/rt_main.h"
#include "runtime/rtmain.h"

namespace {

double g_period = 0.01;
int g_channels = 1;
std::set<long> g_long_steps;
long g_step = 0;
int g_port = -1;
std::vector<double> g_values;

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

double tsamp() {
    return g_period;
}
int init_blk() {
    g_values.assign(static_cast<size_t>(g_channels), 0.0);
    g_port = out_zuka_scope_init(g_channels, "SIG");
    return 0;
}
int exec() {
    ++g_step;
    if (g_long_steps.count(g_step) != 0) {
        // Busy, as a step that computes too much: the clock passes the next release meanwhile.
        const int64_t until = now_ns() + static_cast<int64_t>(g_period * 1.5e9);
        while (now_ns() < until) {
        }
    }
    g_values[0] = static_cast<double>(g_step);
    out_zuka_scope_output(g_port, g_values.data(), TIME);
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
const char* const str_ty_rpar[1] = {"TIMING"};
const int len_rpar[1] = {1};

bool parse_steps(const char* text) {
    if (strcmp(text, "none") == 0) return true;
    for (const char* p = text; *p != '\0';) {
        char* end = nullptr;
        const long step = strtol(p, &end, 10);
        if (end == p || step < 1 || (*end != ',' && *end != '\0')) return false;
        g_long_steps.insert(step);
        p = *end == ',' ? end + 1 : end;
    }
    return true;
}

}  // namespace

extern "C" const RtModelTable rt_model = {
    "timing", tsamp,       init_blk, exec,    end,     rpar,    ipar,    &n_one,  &n_one,
    str_rpar, str_ty_rpar, len_rpar, &n_zero, &n_zero, nullptr, nullptr, nullptr,
};

int main(int argc, char** argv) {
    if (argc < 4 || atof(argv[1]) <= 0 || atoi(argv[2]) < 1 || !parse_steps(argv[3])) {
        fprintf(stderr, "usage: timing_target PERIOD_US CHANNELS LONG_STEPS [runtime options]\n");
        return 1;
    }
    g_period = atof(argv[1]) * 1e-6;
    g_channels = atoi(argv[2]);
    argv[3] = argv[0];
    int priority = 0;
    const int status = rt_parse_options(argc - 3, argv + 3, &priority);
    if (status >= 0) return status;
    return rt_Main(priority);
}
