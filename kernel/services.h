// The kernel's services, one function per entry of the service table (dispatch.cpp). Each takes
// the caller's argument block, already checked for its size, and returns the 8-byte result.
#pragma once

#include <stdint.h>

namespace zuka::kernel {

// Reading an argument block: a number is the low 32 bits of its word, a 64-bit value two words
// low first, a pointer one word.
inline uint32_t arg_u32(const long* b, int i) {
    return static_cast<uint32_t>(b[i]);
}
inline int32_t arg_i32(const long* b, int i) {
    return static_cast<int32_t>(b[i]);
}
inline int64_t arg_i64(const long* b, int i) {
    return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(b[i])) |
                                (static_cast<uint64_t>(static_cast<uint32_t>(b[i + 1])) << 32));
}
template <class T>
inline T* arg_ptr(const long* b, int i) {
    return reinterpret_cast<T*>(static_cast<intptr_t>(b[i]));
}

// registry and tasks (task.cpp)
int64_t svc_get_adr(const long* b);
int64_t svc_task_init(const long* b);
int64_t svc_task_delete(const long* b);
int64_t svc_make_soft(const long* b);
int64_t svc_make_hard(const long* b);
int64_t svc_allow_nonroot_hrt(const long* b);
int64_t svc_agent(const long* b);
int64_t svc_task_use_fpu(const long* b);
int64_t svc_task_suspend(const long* b);
int64_t svc_task_suspend_timed(const long* b);
int64_t svc_task_resume(const long* b);
int64_t svc_task_make_periodic(const long* b);
int64_t svc_task_wait_period(const long* b);
// time and the hard timer (timer.cpp)
int64_t svc_get_time(const long* b);
int64_t svc_nano2count(const long* b);
int64_t svc_set_periodic_mode(const long* b);
int64_t svc_set_oneshot_mode(const long* b);
int64_t svc_start_timer(const long* b);
int64_t svc_stop_timer(const long* b);
// semaphores (sem.cpp)
int64_t svc_sem_init(const long* b);
int64_t svc_sem_delete(const long* b);
int64_t svc_sem_signal(const long* b);
int64_t svc_sem_wait_if(const long* b);
int64_t svc_sem_wait_timed(const long* b);
int64_t svc_sem_join(const long* b);
int64_t svc_sem_leave(const long* b);
// messages (msg.cpp)
int64_t svc_send(const long* b);
int64_t svc_receive(const long* b);
int64_t svc_receive_timed(const long* b);
int64_t svc_return(const long* b);
int64_t svc_rpc(const long* b);
int64_t svc_rpc_timed(const long* b);
int64_t svc_rpcx(const long* b);
int64_t svc_rpcx_timed(const long* b);
int64_t svc_rpc_for(const long* b);
int64_t svc_rpcx_for(const long* b);
int64_t svc_rpc_finish(const long* b);
int64_t svc_task_idle(const long* b);
int64_t svc_task_kick(const long* b);
int64_t svc_task_wake_count(const long* b);
int64_t svc_receivex(const long* b);
int64_t svc_receivex_timed(const long* b);
int64_t svc_returnx(const long* b);
// mailboxes (mbx.cpp)
int64_t svc_mbx_init(const long* b);
int64_t svc_mbx_create(const long* b);
int64_t svc_mbx_delete(const long* b);
int64_t svc_mbx_send_if(const long* b);
int64_t svc_mbx_receive_if(const long* b);
int64_t svc_mbx_ovrwr_send(const long* b);
int64_t svc_mbx_info(const long* b);
// remote nodes (remote.cpp)
int64_t svc_remote_port(const long* b);
int64_t svc_remote_call(const long* b);
int64_t svc_address_to_node(const long* b);

}  // namespace zuka::kernel
