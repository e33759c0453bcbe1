// One end of a sample-and-hold link, for the tests and benchmarks of remote nodes: the mailbox
// blocks run in a periodic loop as a model's base-rate task would run them.
//
//   link_node send NAME ADDRESS VALUE...   every 10 ms overwrite NAME with {step, VALUE...}
//   link_node recv NAME ADDRESS NCHAN      every 10 ms receive NAME; every 10th step print
//                                          "STEP v1 v2 ..." (the outputs, held or fresh)
//   link_node hold NAME ADDRESS            obtain NAME (2 channels) and wait for the end
//   link_node once NAME ADDRESS VALUE...   set up, overwrite NAME once with {VALUE...}, end
//   link_node first NAME ADDRESS NCHAN     set up, receive NAME once, print "took v1 v2 ...", end
//
// ADDRESS "0" is this node. Ends on SIGTERM or SIGINT after the blocks' end; a set-up that
// failed exits with status 2 after its message.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "blocks/devices.h"
#include "runtime/rtmain.h"

namespace {

volatile sig_atomic_t g_end = 0;
void on_signal(int) {
    g_end = 1;
}

void sleep_until(timespec& next, long period_ns) {
    next.tv_nsec += period_ns;
    while (next.tv_nsec >= 1000000000L) {
        next.tv_nsec -= 1000000000L;
        ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: link_node send|recv|hold|once|first NAME ADDRESS ...\n");
        return 1;
    }
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* mode = argv[1];
    const char* name = argv[2];
    const char* address = argv[3];
    const bool once = strcmp(mode, "once") == 0;
    const bool first = strcmp(mode, "first") == 0;
    const bool send = strcmp(mode, "send") == 0;
    const bool recv = strcmp(mode, "recv") == 0 || first;
    std::vector<double> values;
    if (send) values.push_back(0);
    if (send || once) {
        for (int i = 4; i < argc; ++i)
            values.push_back(strtod(argv[i], nullptr));
    } else {
        values.assign(recv && argc > 4 ? static_cast<size_t>(atoi(argv[4])) : 2, 0.0);
    }
    const int nchan = static_cast<int>(values.size());
    const int index = send || !recv ? out_mbx_ovrwr_send_init(nchan, name, address)
                                    : inp_mbx_receive_if_init(nchan, name, address);
    if (index < 0 || endex != 0) return 2;
    // One step between set-up and end, as a program that stops at once runs it.
    if (once) {
        out_mbx_ovrwr_send_output(index, values.data(), 0);
        out_mbx_ovrwr_send_end(index);
        return 0;
    }
    if (first) {
        inp_mbx_receive_if_input(index, values.data(), 0);
        printf("took");
        for (double v : values)
            printf(" %.17g", v);
        printf("\n");
        inp_mbx_receive_if_end(index);
        return 0;
    }
    printf("ready\n");
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (long step = 1; !g_end; ++step) {
        if (send) {
            values[0] = static_cast<double>(step);
            out_mbx_ovrwr_send_output(index, values.data(), 0);
        } else if (recv) {
            inp_mbx_receive_if_input(index, values.data(), 0);
            if (step % 10 == 0) {
                printf("%ld", step);
                for (double v : values)
                    printf(" %g", v);
                printf("\n");
            }
        }
        if (send || recv) {
            sleep_until(next, 10'000'000);
        } else {
            // A holder makes no other call in its loop, and the thread sanitizer hands a program
            // its signals only in the calls it intercepts as blocking, nanosleep among them.
            timespec pause = {0, 10'000'000};
            nanosleep(&pause, nullptr);
        }
    }
    if (send || !recv)
        out_mbx_ovrwr_send_end(index);
    else
        inp_mbx_receive_if_end(index);
    return 0;
}
