// The gate: one service word and one argument block of machine words in, one 8-byte result out.
// A unit that calls the kernel includes this and packs its own blocks.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The kernel's entry; it checks the word, the block and every handle and size before it acts.
void zuka_kernel_call(unsigned long srq, long* block, long long* result);

#ifdef __cplusplus
}
#endif

// Service word: extension index << 24 | service << 12 | 0x800 | block size in bytes.
#define ZUKA_SRQ(service, words) \
    ((0UL << 24) | ((unsigned long)(service) << 12) | 0x800UL | ((words) * sizeof(long)))
#define ZUKA_SRQ_SERVICE(srq) (((srq) >> 12) & 0xFFFUL)
#define ZUKA_SRQ_BYTES(srq) ((srq)&0x7FFUL)
#define ZUKA_SRQ_VALID(srq) ((((srq)&0x800UL) != 0) && (((srq) >> 24) == 0))

enum ZukaService {
    ZS_TASK_SUSPEND = 1,
    ZS_TASK_RESUME = 2,
    ZS_TASK_MAKE_PERIODIC = 3,
    ZS_TASK_WAIT_PERIOD = 4,
    ZS_START_TIMER = 7,
    ZS_GET_TIME = 9,
    ZS_NANO2COUNT = 11,
    ZS_SET_PERIODIC_MODE = 13,
    ZS_SET_ONESHOT_MODE = 14,
    ZS_TASK_USE_FPU_OTHER = 16,
    ZS_GET_CPU_TIME_NS = 20,
    ZS_SEM_SIGNAL = 43,
    ZS_SEM_WAIT_IF = 45,
    ZS_TYPED_NAMED_MBX_INIT = 77,
    ZS_NAMED_MBX_DELETE = 78,
    ZS_MBX_SEND_IF = 81,
    ZS_MBX_RECEIVE_IF = 86,
    ZS_MBX_OVRWR_SEND = 90,
    ZS_SEND = 91,
    ZS_RECEIVE = 95,
    ZS_RETURN = 105,
    ZS_RETURNX = 114,
    ZS_RECEIVEX = 115,
    ZS_REMOTE_CALL = 179,
    ZS_REMOTE_PORT = 180,
    ZS_ADDRESS_TO_NODE = 181,
    // Services of this kernel beyond the catalogue that the model program uses.
    ZS_RPC = 200,
    ZS_RPCX = 201,
    ZS_RECEIVE_TIMED = 202,
    ZS_RECEIVEX_TIMED = 203,
    ZS_TASK_SUSPEND_TIMED = 204,
    ZS_RPC_TIMED = 205,
    ZS_RPCX_TIMED = 206,
    ZS_SEM_WAIT_TIMED = 207,
    ZS_STOP_TIMER = 208,
    ZS_COUNT2NANO = 209,
    ZS_MBX_INFO = 210,
    ZS_SEM_JOIN = 211,
    ZS_SEM_LEAVE = 212,
    ZS_NAMED_MBX_CREATE = 213,
    ZS_RPC_FOR = 214,
    ZS_RPCX_FOR = 215,
    ZS_RPC_FINISH = 216,
    ZS_TASK_IDLE = 217,
    ZS_TASK_KICK = 218,
    ZS_TASK_WAKE_COUNT = 219,
    ZS_GET_ADR = 1000,
    ZS_TASK_INIT = 1002,
    ZS_TASK_DELETE = 1003,
    ZS_SEM_INIT = 1004,
    ZS_SEM_DELETE = 1005,
    ZS_MAKE_SOFT = 1008,
    ZS_MAKE_HARD = 1009,
    ZS_ALLOW_NONROOT_HRT = 1011,
    ZS_AGENT = 1012,
    ZS_TASK_USE_FPU = 1013,
};

static inline void _zuka_svcx(unsigned long srq, long* block, long long* result) {
    zuka_kernel_call(srq, block, result);
}
