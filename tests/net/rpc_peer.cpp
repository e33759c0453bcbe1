// A task of a node that remote callers send rpcs to, for the tests of the node agent.
//
//   rpc_peer echo NAME   answers every rpc at once with its message plus one
//   rpc_peer sink NAME   takes every rpc and never answers it; prints "took MSG" for each
//
// Prints "ready" once the task NAME exists; ends on SIGTERM or SIGINT.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "zuka/zuka.h"

namespace {

volatile sig_atomic_t g_end = 0;
void on_signal(int) {
    g_end = 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (strcmp(argv[1], "echo") != 0 && strcmp(argv[1], "sink") != 0)) {
        fprintf(stderr, "usage: rpc_peer echo|sink NAME\n");
        return 1;
    }
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool echo = strcmp(argv[1], "echo") == 0;
    const ZukaTask self = rt_task_init_schmod(nam2num(argv[2]), 10, 0, 0, 0, 0xFF);
    if (self == 0) {
        fprintf(stderr, "rpc_peer: cannot make the task %s\n", argv[2]);
        return 2;
    }
    printf("ready\n");
    while (!g_end) {
        long msg = 0;
        const long from = rt_receive_timed(0, &msg, 50'000'000);
        if (from <= 0) continue;
        if (echo)
            rt_return(static_cast<ZukaTask>(from), msg + 1);
        else
            printf("took %ld\n", msg);
    }
    rt_task_delete(self);
    return 0;
}
