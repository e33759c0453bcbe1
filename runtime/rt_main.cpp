// The main task: starts the host interface and base-rate tasks with a handshake each, starts the
// hard timer or joins the one another program runs, releases the model, supervises the run and
// stops everything in a fixed order.
#include "runtime/rt_main.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#endif

#include "runtime/model_table.h"
#include "runtime/rtmain.h"
#include "runtime/shared.h"

extern "C" {

ZukaTask rt_MainTask = 0;
ZukaTask rt_HostInterfaceTask = 0;
ZukaTask rt_BaseRateTask = 0;
pthread_t rt_HostInterfaceThread;
pthread_t rt_BaseRateThread;
// Initialised once and never destroyed: a thread too slow for its handshake may still post it
// after rt_Main has returned.
sem_t err_sem;
int rt_HostInterfaceStarted = RT_HANDSHAKE_WAITING;
int rt_BaseRateStarted = RT_HANDSHAKE_WAITING;
int rt_BaseRatePriority = 0;
int64_t rt_BaseRateTick = 0;
void (*WaitTimingEvent)(unsigned long) = nullptr;
void (*SendTimingEvent)(unsigned long) = nullptr;
unsigned long TimingEventArg = 0;

void DummyWait(unsigned long) {}
void DummySend(unsigned long) {}

}  // extern "C"

namespace {

using rt_shared::load;
using rt_shared::store;

constexpr int kMainPriority = 97;
constexpr int kPollMs = 100;
constexpr RTIME kPollNs = kPollMs * 1000000LL;
// Beyond two base periods, what the base-rate task has to end after a stop.
constexpr RTIME kBaseRateStopGrace = 5'000'000'000LL;
// What the host interface task has to end by itself after a stop, then after its deletion.
constexpr RTIME kHostStopGrace = 200'000'000LL;
constexpr RTIME kHostEndGrace = 1'000'000'000LL;
constexpr int kTaskNameCandidates = 1000;

void raise_io_privilege() {
#if defined(__x86_64__) || defined(__i386__)
    // Device blocks may touch I/O ports; without the right the call fails and nothing depends
    // on it here.
    (void)iopl(3);
#endif
}

// Waits for the thread of `handshake` to report its task. The deadline is the next full second
// of the calendar clock that is at least one second away, so a start a moment before a second
// boundary still leaves the thread a whole second. When the wait ends without a post, the
// handshake is marked given up, unless the thread reported in that same instant: then its post
// is on its way and the start succeeded.
int wait_handshake(int* handshake) {
    timespec deadline{time(nullptr) + 2, 0};
    int r;
    while ((r = sem_timedwait(&err_sem, &deadline)) != 0 && errno == EINTR) {
    }
    if (r == 0) return 0;
    int expected = RT_HANDSHAKE_WAITING;
    if (std::atomic_ref<int>(*handshake)
            .compare_exchange_strong(expected, RT_HANDSHAKE_GIVEN_UP, std::memory_order_acq_rel))
        return -1;
    while (sem_wait(&err_sem) != 0 && errno == EINTR) {
    }
    return 0;
}

// A thread of the runtime marks its end as its last act, so the main task learns that it ended
// without asking the thread library: under an emulator a join answered after a signal (the stop
// signal itself) can name the wrong thread.
struct Marked {
    void* (*procedure)(void*);
    void* arg;
    int ended;
};
Marked g_host_thread{rt_HostInterface, nullptr, 0};
Marked g_base_rate_thread{rt_BaseRate, &rt_BaseRatePriority, 0};

void* run_marked(void* marked) {
    Marked* m = static_cast<Marked*>(marked);
    void* result = m->procedure(m->arg);
    rt_shared::publish(m->ended, 1);
    return result;
}

// The base-rate thread's stack holds the default size for its own frames plus the extension that
// grow_and_lock_stack reserves below them, so every extension the options accept fits or the
// thread is not started at all.
int start_base_rate_thread() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return -1;
    size_t base = 0;
    int r = pthread_attr_getstacksize(&attr, &base);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t extension = static_cast<size_t>(stackinc);  // the options refuse a negative one
    size_t size = 0;
    if (r == 0 && extension <= SIZE_MAX - base - 2 * page) {
        size = (base + extension + 2 * page - 1) / page * page;
        r = pthread_attr_setstacksize(&attr, size);
    } else if (r == 0) {
        r = EOVERFLOW;
    }
    if (r == 0) r = pthread_create(&rt_BaseRateThread, &attr, run_marked, &g_base_rate_thread);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        fprintf(stderr, "Cannot start the base-rate thread with a stack of %zu bytes.\n", size);
    }
    return r == 0 ? 0 : -1;
}

// Joins the timer users: the first program starts the hard timer, the others find it running.
// A program that could not join cannot tell; starting a timer that runs changes nothing.
ZukaSem join_timer_users() {
    int created = 0;
    ZukaSem users = rt_named_sem_join(nam2num("HTMRCN"), &created);
    if (created || users == 0) {
        rt_set_oneshot_mode();
        start_rt_timer(0);
    }
    return users;
}

// The period as the timer takes it: the base period in ns held as a 32-bit float, truncated, of
// which the low 32 bits count.
uint32_t base_period_ns() {
    const float ns = static_cast<float>(rt_model.tsamp() * 1e9);
    return static_cast<uint32_t>(static_cast<int64_t>(ns));
}

void wait_for_start_order() {
    // Suspended until the host's start request resumes this task. A stop (signal, or a block's
    // failed set-up) while waiting ends the wait too: the task looks at endex between short
    // suspensions, and a resume that comes between two of them is kept by the kernel.
    while (!load(endex)) {
        if (rt_task_suspend_timed(rt_MainTask, kPollNs) != ZUKA_ETIMEDOUT) break;
    }
}

// The time the base-rate task has to end once the run stops: its last period, the model's end
// pass (a block's end may wait for another node, up to a second a call) and a margin. The count
// starts when the main task first sees the stop.
class BaseRateDeadline {
  public:
    RTIME left() {
        const RTIME now = rt_get_time();
        if (at_ == 0) at_ = now + kBaseRateStopGrace + 2 * static_cast<RTIME>(base_period_ns());
        return at_ - now;
    }

  private:
    RTIME at_ = 0;
};

// Waits for the base-rate task's ready. Only its own message is taken: a message that any other
// task sends to this one (a host that took MNT0 for a target, a stray tool) waits in the kernel
// until this task is deleted, so it can neither stand in for the ready nor leave the base-rate
// task waiting in its send. The model's set-up may take its time while the run goes on; once a
// stop is asked it has until the deadline. False when no ready came.
bool wait_for_ready(BaseRateDeadline& deadline) {
    const ZukaTask base_rate = rt_shared::acquire(rt_BaseRateTask);
    for (;;) {
        long ready = 0;
        const long from = rt_receive_timed(base_rate, &ready, kPollNs);
        if (from > 0) return true;
        if (from != ZUKA_ETIMEDOUT) return false;  // the base-rate task is gone
        if (load(endex) && deadline.left() <= 0) return false;
    }
}

// Waits until the thread has ended, at most `limit` ns; false when it did not. An ended thread is
// let go, not joined: the program ends next.
bool join_within(pthread_t thread, const Marked& marked, RTIME limit) {
    const RTIME until = rt_get_time() + (limit > 0 ? limit : 0);
    while (rt_shared::acquire(marked.ended) == 0) {
        if (rt_get_time() >= until) return false;
        poll(nullptr, 0, 5);
    }
    pthread_detach(thread);
    return true;
}

bool stop_base_rate(BaseRateDeadline& deadline) {
    store(endBaseRate, 1);
    if (!InternTimer) SendTimingEvent(TimingEventArg);
    if (join_within(rt_BaseRateThread, g_base_rate_thread, deadline.left())) return true;
    fprintf(stderr,
            "The base-rate thread did not end in time after the stop; the program ends without "
            "it.\n");
    return false;
}

// The host interface task looks at endInterface every 100 ms while it waits for a request, and
// between the exchanges of one, so it ends by itself unless it waits for a client's message in
// the middle of a request. Deleting its task wakes it from that wait: the request is cut off and
// its client's call fails with the task gone.
bool stop_host_interface() {
    store(endInterface, 1);
    if (join_within(rt_HostInterfaceThread, g_host_thread, kHostStopGrace)) return true;
    rt_task_delete(rt_shared::acquire(rt_HostInterfaceTask));
    if (join_within(rt_HostInterfaceThread, g_host_thread, kHostEndGrace)) return true;
    fprintf(stderr,
            "The host interface thread did not end in time after the stop; the program ends "
            "without it.\n");
    return false;
}

struct TaskParams {
    int priority;
    int policy;
    int cpus;
};

uint32_t create_task(uint32_t name, void* params) {
    const TaskParams* s = static_cast<const TaskParams*>(params);
    return rt_create_task(name, s->priority, s->policy, s->cpus);
}

// From the first handshake on: the run itself. Returns 0 after a run, RT_EXIT_START_FAILED when a
// thread could not start its task, RT_EXIT_THREAD_LEFT when a thread did not end after the stop.
int run_target() {
    pthread_create(&rt_HostInterfaceThread, nullptr, run_marked, &g_host_thread);
    if (wait_handshake(&rt_HostInterfaceStarted) != 0) {
        // Nobody joins a thread that was given up: it may still be creating its task, and it
        // ends by itself when it finds the handshake given up.
        pthread_detach(rt_HostInterfaceThread);
        fprintf(stderr, "Target is terminated.\n");
        return RT_EXIT_START_FAILED;
    }
    const bool base_rate_started = start_base_rate_thread() == 0;
    if (!base_rate_started || wait_handshake(&rt_BaseRateStarted) != 0) {
        if (base_rate_started) pthread_detach(rt_BaseRateThread);
        stop_host_interface();
        fprintf(stderr, "Target is terminated.\n");
        return RT_EXIT_START_FAILED;
    }
    ZukaSem timer_users = 0;
    if (InternTimer) {
        WaitTimingEvent = [](unsigned long) { rt_task_wait_period(); };
        timer_users = join_timer_users();
        rt_BaseRateTick = nano2count(base_period_ns());
    } else {
        WaitTimingEvent = DummyWait;
        SendTimingEvent = DummySend;
    }
    if (verbose) {
        printf("Model : %s .\n", rt_model.name);
        printf("Executes on CPU map : %x.\n", CpuMap);
        printf("Sampling time : %e (s).\n", rt_model.tsamp());
    }
    BaseRateDeadline deadline;
    if (wait_for_ready(deadline)) {
        if (WaitToStart) {
            if (verbose) {
                printf("Target is waiting to start ... ");
                fflush(stdout);
            }
            wait_for_start_order();
        }
        if (verbose) printf("Target is running.\n");
        fflush(stdout);
        rt_task_resume(rt_shared::acquire(rt_BaseRateTask));
        store(isRunning, 1);

        while (!load(endex) && (FinalTime == 0 || static_cast<double>(FinalTime) > load(TIME)))
            poll(nullptr, 0, kPollMs);
    }

    // Every wait of the stop is bounded: a thread that does not end in time is left behind, and
    // the program still ends.
    bool all_ended = stop_base_rate(deadline);
    store(isRunning, 0);
    store(endInterface, 1);
    if (verbose) printf("Target has been stopped.\n");
    fflush(stdout);
    all_ended = stop_host_interface() && all_ended;
    // The last program to leave deletes the timer users' semaphore; the timer runs on.
    if (timer_users != 0) rt_named_sem_leave(timer_users);
    return all_ended ? 0 : RT_EXIT_THREAD_LEFT;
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

extern "C" ZukaTask rt_create_named_task(const char* root, int priority, int policy, int cpus) {
    char name[8];
    TaskParams params{priority, policy, cpus};
    return rt_create_under_free_name(root, kTaskNameCandidates, name, sizeof name, create_task,
                                     &params);
}

extern "C" int rt_report_started(int* handshake) {
    int expected = RT_HANDSHAKE_WAITING;
    if (!std::atomic_ref<int>(*handshake)
             .compare_exchange_strong(expected, RT_HANDSHAKE_REPORTED, std::memory_order_acq_rel))
        return 0;
    sem_post(&err_sem);
    return 1;
}

extern "C" int rt_Main(int priority) {
    rt_allow_nonroot_hrt();
    rt_MainTask = rt_create_named_task("MNT", kMainPriority, SCHED_RR, 0xFF);
    if (rt_MainTask == 0) {
        fprintf(stderr, "Cannot init rt_MainTask.\n");
        return 1;
    }
    // The base-rate thread reads its priority from storage that outlives this call.
    rt_BaseRatePriority = priority;
    sem_init(&err_sem, 0, 0);
    printf("TARGET STARTS.\n");
    fflush(stdout);
    const int status = run_target();
    rt_make_soft_real_time();
    rt_task_delete(rt_MainTask);
    printf("TARGET ENDS.\n");
    fflush(stdout);
    // A thread left behind may still run and touch what the process's exit tears down (the
    // model's data, the blocks' statics), so the program ends here; the kernel removes whatever
    // that thread still held, as for any program that died.
    if (status == RT_EXIT_THREAD_LEFT) {
        fflush(stderr);
        _exit(status);
    }
    return status;
}
