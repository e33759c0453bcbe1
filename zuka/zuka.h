// The call library of the real-time kernel: every service a program of this system uses, packed
// into an argument block and sent through the gate. Handles are 32-bit numbers, never addresses,
// so that a handle means the same object in every process of a domain.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef long long RTIME;  // one count is one nanosecond of CLOCK_MONOTONIC
typedef uint32_t ZukaTask;
typedef uint32_t ZukaSem;
typedef uint32_t ZukaMbx;
typedef uint32_t ZukaObj;

// Results. Creation calls return 0 on failure; the other calls return these negative codes.
// "Would block" and "timed out" differ, and so do "bad handle" and "partner died".
#define ZUKA_OK 0
#define ZUKA_EINVAL (-22)       // bad argument: size, buffer, name, block
#define ZUKA_EBADH (-9)         // handle zero, stale, forged or of another kind
#define ZUKA_EWOULDBLOCK (-11)  // nothing to take now
#define ZUKA_ETIMEDOUT (-110)   // the deadline passed
#define ZUKA_EDEAD (-32)        // the partner task's program died, or the partner was deleted
#define ZUKA_ENOSPC (-28)       // the kernel's tables or message memory are full
#define ZUKA_EEXIST (-17)       // the name belongs to another object
#define ZUKA_ENOTASK (-1)       // the calling thread is not a task
#define ZUKA_ENONODE (-6)       // no such node: remote services are not reachable
#define ZUKA_EIO (-5)           // the domain could not be attached
#define ZUKA_EBUSY (-16)        // another program holds the object at this instant: try later
#define ZUKA_ECANCELED (-125)   // the receiver gave up this exchange before it was sent
#define ZUKA_ECORRUPT (-117)    // the domain's shared state is damaged ('zuka check' tells more)
#define ZUKA_ESTALE (-116)  // the port is no port of the node's running agent (restarted, released)
#define ZUKA_ENOSYS (-38)   // the node does not run this service for remote callers
#define ZUKA_ELIMIT (-122)  // the node's agent grants this caller no more (its per-caller limits)

// A short text for a result code, for messages ("no answer from the node within its time-out").
const char* zuka_error_text(long code);

#define ZUKA_SEM_COUNTING 2
#define ZUKA_MBX_FIFO 4

// Object names (see nam2num.cpp).
uint32_t nam2num(const char* name);
// Writes the text that num encodes, upper case, into name (at least 7 bytes). Returns name.
char* num2nam(uint32_t num, char* name);

// Registry.
ZukaObj rt_get_adr(uint32_t name);  // 0 when no object bears the name

// Tasks. The calling thread becomes the task; policy 0 keeps the thread's Linux scheduling.
ZukaTask rt_task_init_schmod(uint32_t name, int priority, int stack_size, int max_msg_size,
                             int policy, int cpus_allowed);
int rt_task_delete(ZukaTask task);
int rt_make_soft_real_time(void);
int rt_make_hard_real_time(void);
void rt_allow_nonroot_hrt(void);
int rt_task_use_fpu(ZukaTask task, int use);
ZukaTask rt_agent(void);  // the calling thread's task, 0 if none
int rt_task_suspend(ZukaTask task);
int rt_task_suspend_timed(ZukaTask task, RTIME delay);
int rt_task_resume(ZukaTask task);
int rt_task_make_periodic(ZukaTask task, RTIME start_time, RTIME period);
int rt_task_wait_period(void);

// Time and the hard timer.
RTIME rt_get_time(void);
RTIME rt_get_cpu_time_ns(void);
RTIME nano2count(RTIME ns);
RTIME count2nano(RTIME count);
void rt_set_periodic_mode(void);
void rt_set_oneshot_mode(void);
RTIME start_rt_timer(int period);
void stop_rt_timer(void);

// Counting semaphores.
ZukaSem rt_typed_sem_init(uint32_t name, int value, int type);
int rt_sem_delete(ZukaSem sem);
int rt_sem_signal(ZukaSem sem);
int rt_sem_wait_if(ZukaSem sem);  // the count before the take, 0 when there was none
int rt_sem_wait_timed(ZukaSem sem, RTIME delay);
// Programs that share one thing (the hard timer) keep a semaphore whose count is the number of
// its members minus one. Joining creates it with count 0 or signals the existing one, in one
// kernel operation; *created tells which. Leaving takes one count and returns 1 while other
// members remain, or deletes the semaphore and returns 0 when the caller was the last. A member
// that dies leaves by itself.
ZukaSem rt_named_sem_join(uint32_t name, int* created);
int rt_named_sem_leave(ZukaSem sem);

// Synchronous messages. The calls return the partner's handle, or a negative code.
long rt_send(ZukaTask task, long msg);
long rt_receive(ZukaTask task, long* msg);  // task 0: from any task
long rt_receive_timed(ZukaTask task, long* msg, RTIME delay);
long rt_return(ZukaTask task, long msg);
long rt_rpc(ZukaTask task, long msg, long* reply);
long rt_rpc_timed(ZukaTask task, long msg, long* reply, RTIME delay);
long rt_rpcx(ZukaTask task, const void* smsg, void* rmsg, int ssize, int rsize);
long rt_rpcx_timed(ZukaTask task, const void* smsg, void* rmsg, int ssize, int rsize, RTIME delay);
long rt_receivex(ZukaTask task, void* msg, int size, int* len);
long rt_receivex_timed(ZukaTask task, void* msg, int size, int* len, RTIME delay);
long rt_returnx(ZukaTask task, const void* msg, int size);
// An rpc started by one thread of a program for another of its tasks, which waits idle and
// finishes it in its own thread; a network agent serves each caller's port with such a task. The
// idle task takes its wake count first, then waits: rt_task_idle returns 1 when an rpc was
// started for it (it calls rt_rpc_finish with the count it went idle with or the one the start
// gave, and the time left), 0 when it was kicked or its time ran out. A kick reaches only a task
// that waits idle or runs. The program keeps the two threads in step: a task is started for only
// while it waits idle, and it finishes only an rpc that was started for it.
int rt_task_wake_count(unsigned* count);
int rt_task_idle(unsigned count, RTIME delay);
int rt_task_kick(ZukaTask task);
int rt_rpc_for(ZukaTask task, ZukaTask target, long msg, unsigned* count);
int rt_rpcx_for(ZukaTask task, ZukaTask target, const void* smsg, int ssize, int rsize,
                unsigned* count);
long rt_rpc_finish(unsigned count, RTIME delay, long* reply, void* rmsg, int rsize);
// When a receiver's timed rt_receivex from one task times out, that task's next extended message
// to the receiver is refused at once with ZUKA_ECANCELED (its exchange was given up); a word
// message from it clears the refusal, so its next request is served as usual.

// Named mailboxes: byte queues of a fixed capacity.
ZukaMbx rt_typed_named_mbx_init(uint32_t name, int size, int type);
int rt_named_mbx_delete(ZukaMbx mbx);
// Creates a mailbox only under a free name; 0 when the name is taken (rt_get_adr tells) or the
// kernel refuses. Searches for a free name use it so that two programs never share the result.
ZukaMbx rt_named_mbx_create(uint32_t name, int size, int type);
int rt_mbx_send_if(ZukaMbx mbx, const void* msg, int size);     // 0: all stored
int rt_mbx_receive_if(ZukaMbx mbx, void* msg, int size);        // 0: whole message taken
int rt_mbx_ovrwr_send(ZukaMbx mbx, const void* msg, int size);  // 0: stored
// Capacity and bytes held; 0 or a negative code.
int rt_mbx_info(ZukaMbx mbx, int* capacity, int* held);

// Remote nodes.
long rt_remote_port(unsigned long node, long port, uint32_t id);
long rt_remote_call(unsigned long word, unsigned long transfer, void* block, int size);
unsigned long rt_address_to_node(const char* dotted);

#ifdef __cplusplus
}
#endif
