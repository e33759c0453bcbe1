// The call library: each call packs its argument block in the order the kernel expects (one
// machine word a number or pointer, a 64-bit value as two words low first) and goes through the
// gate. Nothing here keeps state; the kernel checks every word it is given.
#include <sched.h>
#include <stdint.h>

#include "zuka/gate.h"
#include "zuka/zuka.h"

namespace {

// Going through unsigned types keeps exactly the low 32 bits, without sign extension where long
// has 64. For 5000000000 the words are lo 705032704 and hi 1, since 1 * 4294967296 + 705032704
// gives the value back. A negative time splits the same way: -1 becomes 0xFFFFFFFF in both words.
inline long lo(RTIME v) {
    return static_cast<long>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}
inline long hi(RTIME v) {
    return static_cast<long>(static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
}
// Buffers to read and buffers to fill both pass through here. The const of the former is lost in
// the word, so only the service decides which way the data goes.
inline long ptr(const void* p) {
    return static_cast<long>(reinterpret_cast<intptr_t>(p));
}

// N is deduced from the array, so the size in the service word always matches the block, and
// adding a word to a block needs no second edit. Three words for ZS_SEM_WAIT_TIMED (207) give
// 0xCF818 with 8-byte longs: 0xCF000 for the service, 0x800 as the mark, 0x18 for 24 bytes.
template <unsigned Service, unsigned N>
inline long long call(long (&block)[N]) {
    // Starting at 0 gives the result a defined value even if the gate writes nothing.
    long long result = 0;
    _zuka_svcx(ZUKA_SRQ(Service, N), block, &result);
    return result;
}

// Services whose block is one word that the kernel ignores.
template <unsigned Service>
inline long long call0() {
    long block[1] = {0};
    return call<Service>(block);
}

// The low result word, as callers of the catalogue use it.
inline int low(long long r) {
    // Only 32 bits count, read as signed: 0xFFFFFFF5 yields -11 whether or not the upper half is
    // filled with ones.
    return static_cast<int32_t>(static_cast<uint64_t>(r));
}
// Negative codes collapse to 0, so callers see that a creation or lookup failed but not why. The
// test is on 64 bits, so a handle with bit 31 set still counts as positive.
inline uint32_t handle(long long r) {
    return r > 0 ? static_cast<uint32_t>(r) : 0u;
}

}  // namespace

extern "C" {

ZukaObj rt_get_adr(uint32_t name) {
    // The cast is spelled out because braces refuse the narrowing from uint32_t where long has 32
    // bits.
    long b[] = {static_cast<long>(name)};
    return handle(call<ZS_GET_ADR>(b));
}

ZukaTask rt_task_init_schmod(uint32_t name, int priority, int stack_size, int max_msg_size,
                             int policy, int cpus_allowed) {
    // The Linux side of the task is the caller's thread: a real-time policy is set here, in the
    // thread that becomes the task, at the kernel priority mapped onto Linux (0 is the highest),
    // and the task counts as not created when Linux refuses it.
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
        // With a Linux maximum of 99, priority 0 maps to 99 and priority 10 to 89. Priority 120
        // would give -21, which the next line raises to 1, the lowest real-time priority Linux
        // accepts.
        int linux_priority = sched_get_priority_max(policy) - priority;
        if (linux_priority < 1) linux_priority = 1;
        struct sched_param param = {};
        param.sched_priority = linux_priority;
        // Pid 0 means the calling thread. This comes before the kernel call, so a refusal leaves
        // no task registered.
        if (sched_setscheduler(0, policy, &param) != 0) return 0;
    }
    // The kernel gets the priority as the caller gave it, not the mapped one, and the policy is
    // not sent at all.
    long b[] = {static_cast<long>(name), priority, stack_size, max_msg_size, cpus_allowed};
    return handle(call<ZS_TASK_INIT>(b));
}

int rt_task_delete(ZukaTask task) {
    long b[] = {static_cast<long>(task)};
    return low(call<ZS_TASK_DELETE>(b));
}

int rt_make_soft_real_time(void) {
    return low(call0<ZS_MAKE_SOFT>());
}
int rt_make_hard_real_time(void) {
    return low(call0<ZS_MAKE_HARD>());
}
void rt_allow_nonroot_hrt(void) {
    call0<ZS_ALLOW_NONROOT_HRT>();
}
ZukaTask rt_agent(void) {
    return handle(call0<ZS_AGENT>());
}

int rt_task_use_fpu(ZukaTask task, int use) {
    long b[] = {static_cast<long>(task), use};
    // Two services cover this: one for the caller's own task, one for another's. Finding out which
    // applies costs an extra kernel call through rt_agent. The test for 0 comes first because
    // rt_agent also returns 0 in a thread without a task, and 0 would then pass for the caller's
    // own task.
    if (task != 0 && rt_agent() == task) return low(call<ZS_TASK_USE_FPU>(b));
    return low(call<ZS_TASK_USE_FPU_OTHER>(b));
}

int rt_task_suspend(ZukaTask task) {
    long b[] = {static_cast<long>(task)};
    return low(call<ZS_TASK_SUSPEND>(b));
}

int rt_task_suspend_timed(ZukaTask task, RTIME delay) {
    long b[] = {static_cast<long>(task), lo(delay), hi(delay)};
    return low(call<ZS_TASK_SUSPEND_TIMED>(b));
}

int rt_task_resume(ZukaTask task) {
    long b[] = {static_cast<long>(task)};
    return low(call<ZS_TASK_RESUME>(b));
}

int rt_task_make_periodic(ZukaTask task, RTIME start_time, RTIME period) {
    long b[] = {static_cast<long>(task), lo(start_time), hi(start_time), lo(period), hi(period)};
    return low(call<ZS_TASK_MAKE_PERIODIC>(b));
}

int rt_task_wait_period(void) {
    return low(call0<ZS_TASK_WAIT_PERIOD>());
}

// Times skip low and keep all 64 bits; cut to a signed 32-bit value, a nanosecond count would wrap
// after about 2.1 seconds.
RTIME rt_get_time(void) {
    return call0<ZS_GET_TIME>();
}
RTIME rt_get_cpu_time_ns(void) {
    return call0<ZS_GET_CPU_TIME_NS>();
}

RTIME nano2count(RTIME ns) {
    long b[] = {lo(ns), hi(ns)};
    return call<ZS_NANO2COUNT>(b);
}

RTIME count2nano(RTIME count) {
    long b[] = {lo(count), hi(count)};
    return call<ZS_COUNT2NANO>(b);
}

void rt_set_periodic_mode(void) {
    call0<ZS_SET_PERIODIC_MODE>();
}
void rt_set_oneshot_mode(void) {
    call0<ZS_SET_ONESHOT_MODE>();
}

// The period is an int and takes one word, unlike the RTIME periods of rt_task_make_periodic,
// which take two.
RTIME start_rt_timer(int period) {
    long b[] = {period};
    return call<ZS_START_TIMER>(b);
}

void stop_rt_timer(void) {
    call0<ZS_STOP_TIMER>();
}

ZukaSem rt_typed_sem_init(uint32_t name, int value, int type) {
    long b[] = {static_cast<long>(name), value, type};
    return handle(call<ZS_SEM_INIT>(b));
}

int rt_sem_delete(ZukaSem sem) {
    long b[] = {static_cast<long>(sem)};
    return low(call<ZS_SEM_DELETE>(b));
}

int rt_sem_signal(ZukaSem sem) {
    long b[] = {static_cast<long>(sem)};
    return low(call<ZS_SEM_SIGNAL>(b));
}

int rt_sem_wait_if(ZukaSem sem) {
    long b[] = {static_cast<long>(sem)};
    return low(call<ZS_SEM_WAIT_IF>(b));
}

int rt_sem_wait_timed(ZukaSem sem, RTIME delay) {
    long b[] = {static_cast<long>(sem), lo(delay), hi(delay)};
    return low(call<ZS_SEM_WAIT_TIMED>(b));
}

ZukaSem rt_named_sem_join(uint32_t name, int* created) {
    long b[] = {static_cast<long>(name), ptr(created)};
    return handle(call<ZS_SEM_JOIN>(b));
}

int rt_named_sem_leave(ZukaSem sem) {
    long b[] = {static_cast<long>(sem)};
    return low(call<ZS_SEM_LEAVE>(b));
}

// The int from low widens to long with its sign, so a code such as -32 is still negative for the
// caller.
long rt_send(ZukaTask task, long msg) {
    long b[] = {static_cast<long>(task), msg};
    return low(call<ZS_SEND>(b));
}

long rt_receive(ZukaTask task, long* msg) {
    long b[] = {static_cast<long>(task), ptr(msg)};
    return low(call<ZS_RECEIVE>(b));
}

long rt_receive_timed(ZukaTask task, long* msg, RTIME delay) {
    long b[] = {static_cast<long>(task), ptr(msg), lo(delay), hi(delay)};
    return low(call<ZS_RECEIVE_TIMED>(b));
}

long rt_return(ZukaTask task, long msg) {
    long b[] = {static_cast<long>(task), msg};
    return low(call<ZS_RETURN>(b));
}

// The message travels by value in its word, while reply travels as an address for the answer.
long rt_rpc(ZukaTask task, long msg, long* reply) {
    long b[] = {static_cast<long>(task), msg, ptr(reply)};
    return low(call<ZS_RPC>(b));
}

long rt_rpc_timed(ZukaTask task, long msg, long* reply, RTIME delay) {
    long b[] = {static_cast<long>(task), msg, ptr(reply), lo(delay), hi(delay)};
    return low(call<ZS_RPC_TIMED>(b));
}

long rt_rpcx(ZukaTask task, const void* smsg, void* rmsg, int ssize, int rsize) {
    long b[] = {static_cast<long>(task), ptr(smsg), ptr(rmsg), ssize, rsize};
    return low(call<ZS_RPCX>(b));
}

// Seven words, the longest block here: 56 bytes with 8-byte longs, well inside the 11-bit size
// field of the service word.
long rt_rpcx_timed(ZukaTask task, const void* smsg, void* rmsg, int ssize, int rsize, RTIME delay) {
    long b[] = {static_cast<long>(task), ptr(smsg), ptr(rmsg), ssize, rsize, lo(delay), hi(delay)};
    return low(call<ZS_RPCX_TIMED>(b));
}

int rt_task_wake_count(unsigned* count) {
    const long long r = call0<ZS_TASK_WAKE_COUNT>();
    if (r < 0) return low(r);
    if (count != nullptr) *count = static_cast<unsigned>(r);
    return 0;
}

int rt_task_idle(unsigned count, RTIME delay) {
    long b[] = {static_cast<long>(count), lo(delay), hi(delay)};
    return low(call<ZS_TASK_IDLE>(b));
}

int rt_task_kick(ZukaTask task) {
    long b[] = {static_cast<long>(task)};
    return low(call<ZS_TASK_KICK>(b));
}

int rt_rpc_for(ZukaTask task, ZukaTask target, long msg, unsigned* count) {
    long b[] = {static_cast<long>(task), static_cast<long>(target), msg};
    const long long r = call<ZS_RPC_FOR>(b);
    if (r < 0) return low(r);
    if (count != nullptr) *count = static_cast<unsigned>(r);
    return 0;
}

int rt_rpcx_for(ZukaTask task, ZukaTask target, const void* smsg, int ssize, int rsize,
                unsigned* count) {
    long b[] = {static_cast<long>(task), static_cast<long>(target), ptr(smsg), ssize, rsize};
    const long long r = call<ZS_RPCX_FOR>(b);
    if (r < 0) return low(r);
    if (count != nullptr) *count = static_cast<unsigned>(r);
    return 0;
}

long rt_rpc_finish(unsigned count, RTIME delay, long* reply, void* rmsg, int rsize) {
    long b[] = {static_cast<long>(count), lo(delay), hi(delay), ptr(reply), ptr(rmsg), rsize};
    return low(call<ZS_RPC_FINISH>(b));
}

long rt_receivex(ZukaTask task, void* msg, int size, int* len) {
    long b[] = {static_cast<long>(task), ptr(msg), size, ptr(len)};
    return low(call<ZS_RECEIVEX>(b));
}

long rt_receivex_timed(ZukaTask task, void* msg, int size, int* len, RTIME delay) {
    long b[] = {static_cast<long>(task), ptr(msg), size, ptr(len), lo(delay), hi(delay)};
    return low(call<ZS_RECEIVEX_TIMED>(b));
}

long rt_returnx(ZukaTask task, const void* msg, int size) {
    long b[] = {static_cast<long>(task), ptr(msg), size};
    return low(call<ZS_RETURNX>(b));
}

ZukaMbx rt_typed_named_mbx_init(uint32_t name, int size, int type) {
    long b[] = {static_cast<long>(name), size, type};
    return handle(call<ZS_TYPED_NAMED_MBX_INIT>(b));
}

int rt_named_mbx_delete(ZukaMbx mbx) {
    long b[] = {static_cast<long>(mbx)};
    return low(call<ZS_NAMED_MBX_DELETE>(b));
}

// Same block as rt_typed_named_mbx_init; the service number alone makes a taken name a failure.
ZukaMbx rt_named_mbx_create(uint32_t name, int size, int type) {
    long b[] = {static_cast<long>(name), size, type};
    return handle(call<ZS_NAMED_MBX_CREATE>(b));
}

int rt_mbx_send_if(ZukaMbx mbx, const void* msg, int size) {
    // The closing 0 counts in the block size, so leaving it out would change the service word too.
    // The other two mailbox transfers share this layout.
    long b[] = {static_cast<long>(mbx), ptr(msg), size, 0};
    return low(call<ZS_MBX_SEND_IF>(b));
}

int rt_mbx_receive_if(ZukaMbx mbx, void* msg, int size) {
    long b[] = {static_cast<long>(mbx), ptr(msg), size, 0};
    return low(call<ZS_MBX_RECEIVE_IF>(b));
}

int rt_mbx_ovrwr_send(ZukaMbx mbx, const void* msg, int size) {
    long b[] = {static_cast<long>(mbx), ptr(msg), size, 0};
    return low(call<ZS_MBX_OVRWR_SEND>(b));
}

int rt_mbx_info(ZukaMbx mbx, int* capacity, int* held) {
    long b[] = {static_cast<long>(mbx), ptr(capacity), ptr(held)};
    return low(call<ZS_MBX_INFO>(b));
}

long rt_remote_port(unsigned long node, long port, uint32_t id) {
    // The two closing zeros bring the block to five words, and they count in its size.
    long b[] = {static_cast<long>(node), port, static_cast<long>(id), 0, 0};
    return low(call<ZS_REMOTE_PORT>(b));
}

long rt_remote_call(unsigned long word, unsigned long transfer, void* block, int size) {
    long b[] = {static_cast<long>(word), static_cast<long>(transfer), ptr(block), size, 0};
    return low(call<ZS_REMOTE_CALL>(b));
}

unsigned long rt_address_to_node(const char* dotted) {
    long b[] = {ptr(dotted)};
    // Taken as unsigned rather than through low: 0x80000001 would otherwise widen to
    // 0xFFFFFFFF80000001 where long has 64 bits.
    return static_cast<uint32_t>(call<ZS_ADDRESS_TO_NODE>(b));
}

}  // extern "C"
