// The main task: starts the host interface and base-rate tasks with a handshake each, starts the
// hard timer or joins the one another program runs, releases the model, supervises the run and
// stops everything in a fixed order.
#include "runtime/rt_main.h"

#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <time.h>
#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#endif

#include "runtime/model_table.h"
#include "runtime/rtmain.h"

extern "C" {

ZukaTask rt_MainTask = 0;
ZukaTask rt_HostInterfaceTask = 0;
ZukaTask rt_BaseRateTask = 0;
pthread_t rt_HostInterfaceThread;
pthread_t rt_BaseRateThread;
sem_t err_sem;
int64_t rt_BaseRateTick = 0;
void (*WaitTimingEvent)(unsigned long) = nullptr;
void (*SendTimingEvent)(unsigned long) = nullptr;
unsigned long TimingEventArg = 0;

void DummyWait(unsigned long) {}
void DummySend(unsigned long) {}

}  // extern "C"

namespace {

constexpr int kMainPriority = 97;
constexpr int kPollMs = 100;

void raise_io_privilege() {
#if defined(__x86_64__) || defined(__i386__)
    // Device blocks may touch I/O ports; without the right the call fails and nothing depends
    // on it here.
    (void)iopl(3);
#endif
}

// Waits for one post of err_sem until the next full second of the calendar clock.
int wait_handshake() {
    timespec deadline{time(nullptr) + 1, 0};
    int r;
    while ((r = sem_timedwait(&err_sem, &deadline)) != 0 && errno == EINTR) {
    }
    return r;
}

void wait_for_start_order() {
    // Suspended until the host's start request resumes this task. A stop (signal, or a block's
    // failed set-up) while waiting ends the wait too: the task looks at endex between short
    // suspensions, and a resume that comes between two of them is kept by the kernel.
    while (!endex) {
        if (rt_task_suspend_timed(rt_MainTask, kPollMs * 1000000LL) != ZUKA_ETIMEDOUT) break;
    }
}

}  // namespace

extern "C" ZukaTask rt_create_task(uint32_t name, int priority, int policy, int cpus) {
    int linux_priority = sched_get_priority_max(policy) - priority;
    if (linux_priority < 1) linux_priority = 1;
    sched_param p{};
    p.sched_priority = linux_priority;
    if (sched_setscheduler(0, policy, &p) != 0) return 0;
    raise_io_privilege();
    return rt_task_init_schmod(name, priority, 0, 0, policy, cpus);
}

extern "C" void rt_free_task_name(const char* pattern, char* name) {
    for (int n = 0; n < 1000; ++n) {
        snprintf(name, 8, pattern, n);
        if (rt_get_adr(nam2num(name)) == 0) return;
    }
}

extern "C" int rt_Main(int priority) {
    rt_allow_nonroot_hrt();
    char name[8];
    rt_free_task_name("MNT%d", name);
    rt_MainTask = rt_create_task(nam2num(name), kMainPriority, SCHED_RR, 0xFF);
    if (rt_MainTask == 0) {
        fprintf(stderr, "Cannot init rt_MainTask.\n");
        return 1;
    }
    sem_init(&err_sem, 0, 0);
    printf("TARGET STARTS.\n");
    fflush(stdout);

    ZukaSem timer_users = 0;
    pthread_create(&rt_HostInterfaceThread, nullptr, rt_HostInterface, nullptr);
    if (wait_handshake() != 0) {
        fprintf(stderr, "Target is terminated.\n");
    } else {
        pthread_create(&rt_BaseRateThread, nullptr, rt_BaseRate, &priority);
        if (wait_handshake() != 0) {
            endInterface = 1;
            rt_send(rt_HostInterfaceTask, 0);
            pthread_join(rt_HostInterfaceThread, nullptr);
            fprintf(stderr, "Target is terminated.\n");
        } else {
            // The period as the timer takes it: the base period in ns held as a 32-bit float,
            // truncated, of which the low 32 bits count.
            const float ns = static_cast<float>(rt_model.tsamp() * 1e9);
            const uint32_t period = static_cast<uint32_t>(static_cast<int64_t>(ns));
            if (InternTimer) {
                WaitTimingEvent = [](unsigned long) { rt_task_wait_period(); };
                if (rt_get_adr(nam2num("HTMRCN")) != 0) {
                    rt_BaseRateTick = nano2count(period);
                    timer_users = rt_get_adr(nam2num("HTMRCN"));
                    rt_sem_signal(timer_users);
                } else {
                    rt_set_oneshot_mode();
                    start_rt_timer(0);
                    rt_BaseRateTick = nano2count(period);
                    timer_users = rt_typed_sem_init(nam2num("HTMRCN"), 0, ZUKA_SEM_COUNTING);
                }
            } else {
                WaitTimingEvent = DummyWait;
                SendTimingEvent = DummySend;
            }
            if (verbose) {
                printf("Model : %s .\n", rt_model.name);
                printf("Executes on CPU map : %x.\n", CpuMap);
                printf("Sampling time : %e (s).\n", rt_model.tsamp());
            }
            long ready = 0;
            rt_receive(0, &ready);
            if (WaitToStart) {
                if (verbose) {
                    printf("Target is waiting to start ... ");
                    fflush(stdout);
                }
                wait_for_start_order();
            }
            if (verbose) printf("Target is running.\n");
            fflush(stdout);
            rt_task_resume(rt_BaseRateTask);
            isRunning = 1;

            while (!endex && (FinalTime == 0 || static_cast<double>(FinalTime) > TIME))
                poll(nullptr, 0, kPollMs);

            endBaseRate = 1;
            if (!InternTimer) SendTimingEvent(TimingEventArg);
            pthread_join(rt_BaseRateThread, nullptr);
            isRunning = 0;
            endInterface = 1;
            rt_send(rt_HostInterfaceTask, 0);
            if (verbose) printf("Target has been stopped.\n");
            fflush(stdout);
            pthread_join(rt_HostInterfaceThread, nullptr);
            // The last program to leave deletes the timer users' semaphore; the timer runs on.
            if (InternTimer && rt_sem_wait_if(timer_users) == 0) rt_sem_delete(timer_users);
        }
    }
    sem_destroy(&err_sem);
    rt_make_soft_real_time();
    rt_task_delete(rt_MainTask);
    printf("TARGET ENDS.\n");
    fflush(stdout);
    return 0;
}
