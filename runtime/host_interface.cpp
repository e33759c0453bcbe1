// The host interface task: the target's server for the host monitoring client. One request at a
// time over the kernel's synchronous messages: a request word taken from any task, answered with
// one word, then further extended exchanges with the same client.
#include <sched.h>
#include <stdio.h>

#include "runtime/host_interface.h"
#include "runtime/model_table.h"
#include "runtime/rt_main.h"
#include "runtime/rtmain.h"
#include "runtime/shared.h"

namespace {

constexpr int kHostPriority = 96;

}  // namespace

namespace rt_host {

// A client that dies in the middle of a request ends it at once; one that stalls ends it after
// this long, so that it can never hold the target's stop.
constexpr RTIME kExchangeTimeout = 2'000'000'000LL;

// False ends the request: the server replies nothing more to it and goes back to take the next
// request word. A stalled client's late message cannot be taken for that word: the kernel
// refuses the first extended message of a task whose timed receive ran out (ZUKA_ECANCELED on
// the client's side), and the client's next request word is served as usual.
bool receive_from(ZukaTask client, void* buf, int size) {
    int len = 0;
    return rt_receivex_timed(client, buf, size, &len, kExchangeTimeout) > 0;
}

void reply_to(ZukaTask client, const void* buf, int size) {
    rt_returnx(client, buf, size);
}

}  // namespace rt_host

extern "C" int rt_serve_request(ZukaTask client, long request) {
    switch (request & 0xFF) {
        case 'b':
            rt_return(client, static_cast<long>(rt_shared::acquire(rt_BaseRateTask)));
            return 0;
        case 'm': {
            const float now = static_cast<float>(rt_shared::load(TIME));
            rt_return(client, rt_shared::load(isRunning));
            int32_t ignored = 0;
            if (rt_host::receive_from(client, &ignored, sizeof ignored))
                rt_host::reply_to(client, &now, sizeof now);
            return 0;
        }
        case 's':
            rt_task_resume(rt_shared::acquire(rt_MainTask));
            rt_return(client, 1);
            return 0;
        case 't':
            rt_shared::store(endex, 1);
            rt_return(client, 0);
            return 0;
        default:
            rt_return(client, static_cast<long>(static_cast<int32_t>(0xFFFFFFFF)));
            return 0;
    }
}

extern "C" void* rt_HostInterface(void*) {
    const ZukaTask self =
        rt_create_task(nam2num(HostInterfaceTaskName), kHostPriority, SCHED_RR, 0xFF);
    if (self == 0) {
        fprintf(stderr, "Cannot init rt_HostInterfaceTask.\n");
        return reinterpret_cast<void*>(1);
    }
    rt_shared::publish(rt_HostInterfaceTask, self);
    if (!rt_report_started(&rt_HostInterfaceStarted)) {
        // Too late: the main task has ended the start-up without this task.
        rt_task_delete(self);
        return reinterpret_cast<void*>(1);
    }
    while (!rt_shared::load(endInterface)) {
        long request = 0;
        long from = rt_receive(0, &request);
        if (rt_shared::load(endInterface)) break;
        if (from <= 0) continue;
        rt_serve_request(static_cast<ZukaTask>(from), request);
    }
    rt_make_soft_real_time();
    rt_task_delete(self);
    return nullptr;
}
