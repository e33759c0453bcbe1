// The gate's far side: the service word and the block size are checked against the service table
// before any service runs.
#include "kernel/internal.h"
#include "kernel/services.h"
#include "zuka/gate.h"

namespace zuka::kernel {
namespace {

// Turns a packed service word and an argument block into one call of a kernel service. The entry
// point decodes the service number, has the switch give the matching function with its block
// length, and runs the function only when both fit the call. A service's result and a refusal go
// back through the same result pointer. Nothing is kept between calls here, so threads may enter
// at the same time as far as this code goes.
struct Entry {
    Service fn;
    // Length of the argument block in longs, not bytes. It must match what the service reads,
    // since the service gets a bare pointer and no length.
    unsigned words;
};

// A switch instead of an array indexed by the number, so gaps and numbers out of range need no
// bounds check: they reach the default. Two cases with the same number would not compile.
constexpr Entry find(unsigned service) {
    switch (service) {
        case ZS_TASK_SUSPEND:
            return {svc_task_suspend, 1};
        case ZS_TASK_RESUME:
            return {svc_task_resume, 1};
        case ZS_TASK_MAKE_PERIODIC:
            return {svc_task_make_periodic, 5};
        case ZS_TASK_WAIT_PERIOD:
            return {svc_task_wait_period, 1};
        case ZS_START_TIMER:
            return {svc_start_timer, 1};
        case ZS_GET_TIME:
            return {svc_get_time, 1};
        case ZS_NANO2COUNT:
            return {svc_nano2count, 2};
        case ZS_COUNT2NANO:
            return {svc_nano2count, 2};
        case ZS_SET_PERIODIC_MODE:
            return {svc_set_periodic_mode, 1};
        case ZS_SET_ONESHOT_MODE:
            return {svc_set_oneshot_mode, 1};
        case ZS_TASK_USE_FPU_OTHER:
            // Same function and length as ZS_TASK_USE_FPU. A service is handed the block but not
            // the service word, so it cannot tell which of the two was called.
            return {svc_task_use_fpu, 2};
        case ZS_GET_CPU_TIME_NS:
            return {svc_get_time, 1};
        case ZS_SEM_SIGNAL:
            return {svc_sem_signal, 1};
        case ZS_SEM_WAIT_IF:
            return {svc_sem_wait_if, 1};
        case ZS_TYPED_NAMED_MBX_INIT:
            return {svc_mbx_init, 3};
        case ZS_NAMED_MBX_DELETE:
            return {svc_mbx_delete, 1};
        case ZS_MBX_SEND_IF:
            return {svc_mbx_send_if, 4};
        case ZS_MBX_RECEIVE_IF:
            return {svc_mbx_receive_if, 4};
        case ZS_MBX_OVRWR_SEND:
            return {svc_mbx_ovrwr_send, 4};
        case ZS_SEND:
            return {svc_send, 2};
        case ZS_RECEIVE:
            return {svc_receive, 2};
        case ZS_RETURN:
            return {svc_return, 2};
        case ZS_RETURNX:
            return {svc_returnx, 3};
        case ZS_RECEIVEX:
            return {svc_receivex, 4};
        case ZS_REMOTE_CALL:
            return {svc_remote_call, 5};
        case ZS_REMOTE_PORT:
            return {svc_remote_port, 5};
        case ZS_ADDRESS_TO_NODE:
            return {svc_address_to_node, 1};
        case ZS_RPC:
            return {svc_rpc, 3};
        case ZS_RPCX:
            return {svc_rpcx, 5};
        case ZS_RECEIVE_TIMED:
            // Two words more than the plain receive, 4 against 2; the timed suspend, receivex, rpc
            // and rpcx grow by two likewise.
            return {svc_receive_timed, 4};
        case ZS_RECEIVEX_TIMED:
            return {svc_receivex_timed, 6};
        case ZS_TASK_SUSPEND_TIMED:
            return {svc_task_suspend_timed, 3};
        case ZS_RPC_TIMED:
            return {svc_rpc_timed, 5};
        case ZS_RPCX_TIMED:
            return {svc_rpcx_timed, 7};
        case ZS_SEM_WAIT_TIMED:
            return {svc_sem_wait_timed, 3};
        case ZS_STOP_TIMER:
            return {svc_stop_timer, 1};
        case ZS_MBX_INFO:
            return {svc_mbx_info, 3};
        case ZS_SEM_JOIN:
            return {svc_sem_join, 2};
        case ZS_SEM_LEAVE:
            return {svc_sem_leave, 1};
        case ZS_NAMED_MBX_CREATE:
            return {svc_mbx_create, 3};
        case ZS_RPC_FOR:
            return {svc_rpc_for, 3};
        case ZS_RPCX_FOR:
            return {svc_rpcx_for, 5};
        case ZS_RPC_FINISH:
            return {svc_rpc_finish, 6};
        case ZS_TASK_IDLE:
            return {svc_task_idle, 3};
        case ZS_TASK_KICK:
            return {svc_task_kick, 1};
        case ZS_TASK_WAKE_COUNT:
            return {svc_task_wake_count, 1};
        case ZS_GET_ADR:
            return {svc_get_adr, 1};
        case ZS_TASK_INIT:
            return {svc_task_init, 5};
        case ZS_TASK_DELETE:
            return {svc_task_delete, 1};
        case ZS_SEM_INIT:
            return {svc_sem_init, 3};
        case ZS_SEM_DELETE:
            return {svc_sem_delete, 1};
        case ZS_MAKE_SOFT:
            return {svc_make_soft, 1};
        case ZS_MAKE_HARD:
            return {svc_make_hard, 1};
        case ZS_ALLOW_NONROOT_HRT:
            return {svc_allow_nonroot_hrt, 1};
        case ZS_AGENT:
            return {svc_agent, 1};
        case ZS_TASK_USE_FPU:
            return {svc_task_use_fpu, 2};
        // The null function marks an unknown service. The zero length alone would not refuse it,
        // because an empty block would match.
        default:
            return {nullptr, 0};
    }
}

}  // namespace
}  // namespace zuka::kernel

extern "C" void zuka_kernel_call(unsigned long srq, long* block, long long* result) {
    using namespace zuka::kernel;
    // With nowhere to put even an error, the call ends before any service can have an effect.
    if (result == nullptr) return;
    const Entry e = find(static_cast<unsigned>(ZUKA_SRQ_SERVICE(srq)));
    // The length must match exactly, so a longer block is refused like a shorter one. With 8-byte
    // longs, ZS_TASK_MAKE_PERIODIC has 5 words and passes only with 40 bytes.
    if (!ZUKA_SRQ_VALID(srq) || block == nullptr || e.fn == nullptr ||
        ZUKA_SRQ_BYTES(srq) != e.words * sizeof(long)) {
        *result = ZUKA_EINVAL;
        return;
    }
    *result = e.fn(block);
}
