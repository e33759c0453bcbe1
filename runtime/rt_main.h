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
extern int64_t rt_BaseRateTick;
extern void (*WaitTimingEvent)(unsigned long);
extern void (*SendTimingEvent)(unsigned long);
extern unsigned long TimingEventArg;

int rt_Main(int priority);
void* rt_BaseRate(void* arg);
void* rt_HostInterface(void* arg);
void DummyWait(unsigned long arg);
void DummySend(unsigned long arg);
void grow_and_lock_stack(int inc);

// Makes the calling thread a task: Linux policy and priority first, then the kernel.
ZukaTask rt_create_task(uint32_t name, int priority, int policy, int cpus);
// The first free name of a pattern such as "MNT%d" for n from 0 to 999 (the last one tried when
// all are taken); name must hold 8 bytes.
void rt_free_task_name(const char* pattern, char* name);

#ifdef __cplusplus
}
#endif
