// The three tasks of the target runtime and what they share.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>

#include "zuka/zuka.h"

#ifdef __cplusplus
extern "C" {
#endif

extern ZukaTask rt_MainTask;
extern ZukaTask rt_HostInterfaceTask;
extern ZukaTask rt_BaseRateTask;
extern pthread_t rt_HostInterfaceThread;
extern pthread_t rt_BaseRateThread;
extern sem_t err_sem;
// The start-up handshake of each thread: waiting, then reported by the thread or given up by the
// main task at its deadline, whichever comes first (one atomic exchange decides). A thread that
// finds its handshake given up undoes its start and returns: nobody waits for it any more.
#define RT_HANDSHAKE_WAITING 0
#define RT_HANDSHAKE_REPORTED 1
#define RT_HANDSHAKE_GIVEN_UP 2
extern int rt_HostInterfaceStarted;
extern int rt_BaseRateStarted;
// The command-line priority, where the base-rate thread reads it.
extern int rt_BaseRatePriority;
extern int64_t rt_BaseRateTick;
extern void (*WaitTimingEvent)(unsigned long);
extern void (*SendTimingEvent)(unsigned long);
extern unsigned long TimingEventArg;

// The exit status of a program whose host interface or base-rate task could not be started.
#define RT_EXIT_START_FAILED 2
// The exit status of a program that ended without a thread that did not end after the stop.
#define RT_EXIT_THREAD_LEFT 3

int rt_Main(int priority);
void* rt_BaseRate(void* arg);
void* rt_HostInterface(void* arg);
void DummyWait(unsigned long arg);
void DummySend(unsigned long arg);
void grow_and_lock_stack(int inc);

// Makes the calling thread a task: Linux policy and priority first, then the kernel.
ZukaTask rt_create_task(uint32_t name, int priority, int policy, int cpus);
// Makes the calling thread a task under the first free name root0 ... root999 (MNT0, BRT0, ...),
// taking the next number when another program takes a name first; 0 when none could be had.
ZukaTask rt_create_named_task(const char* root, int priority, int policy, int cpus);
// Called by a thread once its task exists: posts err_sem and returns 1, or returns 0 when the
// main task has given up waiting for it.
int rt_report_started(int* handshake);

#ifdef __cplusplus
}
#endif
