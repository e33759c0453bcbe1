// A target of the stop tests' own whose base-rate thread never answers: the runtime drives a model
// table of this file whose set-up, third step or end pass never returns. It says on standard
// output where it is stuck, so a test stops it only then.
// Usage: stuck_target set-up|step|end [runtime options]
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "runtime/model_table.h"
#include "runtime/rt_main.h"
#include "runtime/rtmain.h"

namespace {

const char* g_where = "";
long g_step = 0;

// Neither a stop flag nor a signal ends it; it sleeps so that it holds no processor.
[[noreturn]] void never_return(const char* where) {
    printf("stuck in %s\n", where);
    fflush(stdout);
    for (;;)
        sleep(1);
}

double tsamp() {
    return 0.1;
}
int init_blk() {
    if (strcmp(g_where, "set-up") == 0) never_return("set-up");
    return 0;
}
int exec() {
    if (++g_step == 3 && strcmp(g_where, "step") == 0) never_return("step");
    return 0;
}
int end() {
    if (strcmp(g_where, "end") == 0) never_return("end");
    return 0;
}

double rpar[1] = {1.0};
int32_t ipar[1] = {0};
const int n_one = 1, n_zero = 0;
const char* const str_rpar[1] = {"GAIN"};
const char* const str_ty_rpar[1] = {"STUCK"};
const int len_rpar[1] = {1};

}  // namespace

extern "C" const RtModelTable rt_model = {
    "stuck",  tsamp,       init_blk, exec,    end,     rpar,    ipar,    &n_one,  &n_one,
    str_rpar, str_ty_rpar, len_rpar, &n_zero, &n_zero, nullptr, nullptr, nullptr,
};

int main(int argc, char** argv) {
    if (argc < 2 || (strcmp(argv[1], "set-up") != 0 && strcmp(argv[1], "step") != 0 &&
                     strcmp(argv[1], "end") != 0)) {
        fprintf(stderr, "usage: stuck_target set-up|step|end [runtime options]\n");
        return 1;
    }
    g_where = argv[1];
    argv[1] = argv[0];
    int priority = 0;
    const int status = rt_parse_options(argc - 1, argv + 1, &priority);
    if (status >= 0) return status;
    return rt_Main(priority);
}
