// Fuzzes the kernel's service dispatch: service words of every value and argument blocks built
// word by word from the input. The kernel receives the caller's pointers as they are, so a
// pointer word points into this fuzzer's own buffers (or is null) and a size word stays within
// them or is plainly invalid; handles, names, counts and times are any value, or ones the kernel
// gave out earlier in the same input, so that the fuzzer reaches live objects.
//
// Calls that wait for another task have no partner here: untimed receives and the suspension of
// the fuzzer's own task are left out, timed waits are bounded to a millisecond, and the periodic
// wait runs only while its release times are near. A wait that still does not end is a finding
// (libFuzzer's -timeout).
//
// What must hold besides "no crash, no out-of-bounds access, no hang":
// - a malformed service word, a block of the wrong size or a null block is refused (ZUKA_EINVAL);
// - the time never runs backwards; nano2count and count2nano are the identity;
// - when every object the input made is deleted again, none of their names is still taken, and
//   the heap still holds the largest mailbox (nothing leaked).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "kernel/domain_name.h"
#include "zuka/gate.h"
#include "zuka/zuka.h"

namespace {

using zuka::fuzz::Input;

// The largest extended message or mailbox of a domain.
constexpr long kLargest = 8L << 20;
// Room for a pointer word: an offset of up to kSlack bytes plus the largest valid size.
constexpr long kSlack = 4096;
constexpr long kNearNs = 1'000'000;  // the bound of every wait: one millisecond

uint8_t* g_buffer = nullptr;

[[noreturn]] void fail(const char* what, unsigned service = 0) {
    fprintf(stderr, "kernel dispatch: %s (service %u)\n", what, service);
    abort();
}

struct Names {
    std::vector<uint32_t> pool;
    Names() {
        for (const char* n : {"FZ0", "FZ1", "FZ2", "FZ3", "FZMBX", "FZSEM", "FZTSK", "HTMRCN"})
            pool.push_back(nam2num(n));
    }
};
const Names& names() {
    static const Names n;
    return n;
}

// One input's run: what it made, so that it can be undone, and what it may still do safely.
struct Run {
    Input& in;
    std::vector<uint32_t> handles;  // every handle the kernel gave out, live or not
    std::vector<uint32_t> tasks, sems, joined, mbxs;
    std::set<uint32_t> used_names;
    uint32_t self = 0;         // the fuzzer thread's task, 0 when it is none
    bool far_release = false;  // a periodic wait could sleep long: leave it out
    int64_t last_time = 0;

    explicit Run(Input& i) : in(i) {}

    long handle() {
        switch (in.pick(8)) {
            case 0:
                return 0;
            case 1:
                return static_cast<long>(in.u32());
            case 2:
                return self;
            default:
                if (handles.empty()) return static_cast<long>(in.u32() & 0x3FFFF);
                return handles[in.pick(static_cast<uint32_t>(handles.size()))];
        }
    }
    long name() {
        const auto& pool = names().pool;
        switch (in.pick(8)) {
            case 0:
                return 0;
            case 1:
                return static_cast<long>(in.u32());
            default: {
                uint32_t n = pool[in.pick(static_cast<uint32_t>(pool.size()))];
                return n;
            }
        }
    }
    long number() {
        static const long edges[] = {0, 1, -1, 2, 7, 64, INT32_MAX, INT32_MIN, 0xFF, 96, 97};
        if (in.pick(2) == 0) return edges[in.pick(std::size(edges))];
        return static_cast<int32_t>(in.u32());
    }
    long pointer() {
        if (in.pick(8) == 0) return 0;
        return reinterpret_cast<long>(g_buffer + 8 * in.pick(kSlack / 8));
    }
    long size() {
        switch (in.pick(16)) {
            case 0:
                return kLargest;
            case 1:
                return kLargest + 1;
            case 2:
                return static_cast<long>(static_cast<int32_t>(in.u32() | 0x80000000u));
            case 3:
                return INT32_MAX;
            case 4:
                return 1L << 30;
            case 5:
            case 6:
                return in.pick(4097);
            default:
                return in.pick(65);
        }
    }
    // A 64-bit delay, two words low first: near, or negative (already past).
    int64_t delay() {
        switch (in.pick(8)) {
            case 0:
                return INT64_MIN;
            case 1:
                return -static_cast<int64_t>(in.u64() >> 1);
            case 2:
                return 0;
            default:
                return in.pick(kNearNs);
        }
    }
    // A release time or period for make_periodic: near now, or any value (the periodic wait is
    // then left out for the rest of the input).
    int64_t release(bool start) {
        int64_t now = now_ns();
        switch (in.pick(8)) {
            case 0: {
                int64_t v = static_cast<int64_t>(in.u64());
                if (v > kNearNs) far_release = true;
                return v;
            }
            case 1:
                return 0;
            case 2:
                return -1;
            default:
                return start ? now - 10 * kNearNs + in.pick(11 * kNearNs) : in.pick(kNearNs);
        }
    }
    static int64_t now_ns() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    }
};

void put64(long* w, int i, int64_t v) {
    w[i] = static_cast<long>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
    w[i + 1] = static_cast<long>(static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
}

// Builds the argument block of a known service (in the order of the call library); false when
// the call is one that would wait with no partner to end it.
bool build(Run& r, unsigned service, long* w, unsigned* words) {
    Input& in = r.in;
    switch (service) {
        case ZS_TASK_SUSPEND:
            w[0] = r.handle();
            *words = 1;
            return w[0] != 0 && static_cast<uint32_t>(w[0]) != r.self;
        case ZS_TASK_RESUME:
        case ZS_SEM_SIGNAL:
        case ZS_SEM_WAIT_IF:
        case ZS_NAMED_MBX_DELETE:
        case ZS_TASK_DELETE:
        case ZS_SEM_DELETE:
        case ZS_SEM_LEAVE:
            w[0] = r.handle();
            *words = 1;
            return true;
        case ZS_TASK_MAKE_PERIODIC:
            w[0] = r.handle();
            put64(w, 1, r.release(true));
            put64(w, 3, r.release(false));
            *words = 5;
            return true;
        case ZS_TASK_WAIT_PERIOD:
            w[0] = 0;
            *words = 1;
            return !r.far_release;
        case ZS_START_TIMER:
            w[0] = in.pick(2) ? static_cast<long>(in.pick(kNearNs)) : r.number();
            if (static_cast<uint32_t>(w[0]) > kNearNs) r.far_release = true;
            *words = 1;
            return true;
        case ZS_GET_TIME:
        case ZS_GET_CPU_TIME_NS:
        case ZS_SET_PERIODIC_MODE:
        case ZS_SET_ONESHOT_MODE:
        case ZS_STOP_TIMER:
        case ZS_MAKE_SOFT:
        case ZS_MAKE_HARD:
        case ZS_ALLOW_NONROOT_HRT:
        case ZS_AGENT:
            w[0] = static_cast<long>(in.u32());
            *words = 1;
            return true;
        case ZS_NANO2COUNT:
        case ZS_COUNT2NANO:
            put64(w, 0, static_cast<int64_t>(in.u64()));
            *words = 2;
            return true;
        case ZS_TASK_USE_FPU_OTHER:
        case ZS_TASK_USE_FPU:
            w[0] = r.handle();
            w[1] = r.number();
            *words = 2;
            return true;
        case ZS_TYPED_NAMED_MBX_INIT:
        case ZS_NAMED_MBX_CREATE:
            w[0] = r.name();
            w[1] = r.size();
            w[2] = in.pick(4) ? ZUKA_MBX_FIFO : r.number();
            *words = 3;
            return true;
        case ZS_MBX_SEND_IF:
        case ZS_MBX_RECEIVE_IF:
        case ZS_MBX_OVRWR_SEND:
            w[0] = r.handle();
            w[1] = r.pointer();
            w[2] = r.size();
            w[3] = static_cast<long>(in.u32());
            *words = 4;
            return true;
        case ZS_SEND:
        case ZS_RETURN:
            w[0] = r.handle();
            w[1] = static_cast<long>(in.u64());
            *words = 2;
            return true;
        case ZS_RETURNX:
            w[0] = r.handle();
            w[1] = r.pointer();
            w[2] = r.size();
            *words = 3;
            return true;
        case ZS_RPC:
            w[0] = r.handle();
            w[1] = static_cast<long>(in.u64());
            w[2] = r.pointer();
            *words = 3;
            return true;
        case ZS_RPCX:
            w[0] = r.handle();
            w[1] = r.pointer();
            w[2] = r.pointer();
            w[3] = r.size();
            w[4] = r.size();
            *words = 5;
            return true;
        case ZS_RECEIVE_TIMED:
            w[0] = r.handle();
            w[1] = r.pointer();
            put64(w, 2, r.delay());
            *words = 4;
            return true;
        case ZS_RECEIVEX_TIMED:
            w[0] = r.handle();
            w[1] = r.pointer();
            w[2] = r.size();
            w[3] = r.pointer();
            put64(w, 4, r.delay());
            *words = 6;
            return true;
        case ZS_TASK_SUSPEND_TIMED:
        case ZS_SEM_WAIT_TIMED:
            w[0] = r.handle();
            put64(w, 1, r.delay());
            *words = 3;
            return true;
        case ZS_RPC_TIMED:
            w[0] = r.handle();
            w[1] = static_cast<long>(in.u64());
            w[2] = r.pointer();
            put64(w, 3, r.delay());
            *words = 5;
            return true;
        case ZS_RPCX_TIMED:
            w[0] = r.handle();
            w[1] = r.pointer();
            w[2] = r.pointer();
            w[3] = r.size();
            w[4] = r.size();
            put64(w, 5, r.delay());
            *words = 7;
            return true;
        case ZS_RPC_FOR:
            w[0] = r.handle();
            w[1] = r.handle();
            w[2] = static_cast<long>(in.u64());
            *words = 3;
            return true;
        case ZS_RPCX_FOR:
            w[0] = r.handle();
            w[1] = r.handle();
            w[2] = r.pointer();
            w[3] = r.size();
            w[4] = r.size();
            *words = 5;
            return true;
        case ZS_RPC_FINISH:
            w[0] = r.number();
            put64(w, 1, r.delay());
            w[3] = r.pointer();
            w[4] = r.pointer();
            w[5] = r.size();
            *words = 6;
            return true;
        case ZS_TASK_IDLE:
            w[0] = r.number();
            put64(w, 1, r.delay());
            *words = 3;
            return true;
        case ZS_TASK_KICK:
            w[0] = r.handle();
            *words = 1;
            return true;
        case ZS_TASK_WAKE_COUNT:
            w[0] = 0;
            *words = 1;
            return true;
        case ZS_MBX_INFO:
            w[0] = r.handle();
            w[1] = r.pointer();
            w[2] = r.pointer();
            *words = 3;
            return true;
        case ZS_SEM_JOIN:
            w[0] = r.name();
            w[1] = r.pointer();
            *words = 2;
            return true;
        case ZS_GET_ADR:
            w[0] = r.name();
            *words = 1;
            return true;
        case ZS_TASK_INIT:
            w[0] = r.name();
            for (int i = 1; i < 5; ++i)
                w[i] = r.number();
            *words = 5;
            return true;
        case ZS_SEM_INIT:
            w[0] = r.name();
            w[1] = r.number();
            w[2] = in.pick(4) ? ZUKA_SEM_COUNTING : r.number();
            *words = 3;
            return true;
        case ZS_REMOTE_PORT:
            // The fuzzer stays off the network: node 0 is refused before any connection, and
            // the remote calls name ports this program was never granted.
            for (int i = 0; i < 5; ++i)
                w[i] = r.number();
            w[0] = 0;
            *words = 5;
            return true;
        case ZS_REMOTE_CALL:
            w[0] = r.number();
            w[1] = r.number();
            w[2] = r.pointer();
            w[3] = r.size();
            w[4] = 0;
            *words = 5;
            return true;
        case ZS_ADDRESS_TO_NODE: {
            // A text in the buffer, always ended within it.
            std::vector<uint8_t> text = in.bytes(in.pick(32));
            if (!text.empty()) memcpy(g_buffer, text.data(), text.size());
            g_buffer[text.size()] = '\0';
            w[0] = in.pick(8) ? reinterpret_cast<long>(g_buffer) : 0;
            *words = 1;
            return true;
        }
        default:
            return false;
    }
}

const unsigned kServices[] = {
    ZS_TASK_SUSPEND,
    ZS_TASK_RESUME,
    ZS_TASK_MAKE_PERIODIC,
    ZS_TASK_WAIT_PERIOD,
    ZS_START_TIMER,
    ZS_GET_TIME,
    ZS_NANO2COUNT,
    ZS_SET_PERIODIC_MODE,
    ZS_SET_ONESHOT_MODE,
    ZS_TASK_USE_FPU_OTHER,
    ZS_GET_CPU_TIME_NS,
    ZS_SEM_SIGNAL,
    ZS_SEM_WAIT_IF,
    ZS_TYPED_NAMED_MBX_INIT,
    ZS_NAMED_MBX_DELETE,
    ZS_MBX_SEND_IF,
    ZS_MBX_RECEIVE_IF,
    ZS_MBX_OVRWR_SEND,
    ZS_SEND,
    ZS_RETURN,
    ZS_RETURNX,
    ZS_REMOTE_CALL,
    ZS_REMOTE_PORT,
    ZS_ADDRESS_TO_NODE,
    ZS_RPC,
    ZS_RPCX,
    ZS_RECEIVE_TIMED,
    ZS_RECEIVEX_TIMED,
    ZS_TASK_SUSPEND_TIMED,
    ZS_RPC_TIMED,
    ZS_RPCX_TIMED,
    ZS_SEM_WAIT_TIMED,
    ZS_STOP_TIMER,
    ZS_COUNT2NANO,
    ZS_MBX_INFO,
    ZS_SEM_JOIN,
    ZS_SEM_LEAVE,
    ZS_NAMED_MBX_CREATE,
    ZS_GET_ADR,
    ZS_TASK_INIT,
    ZS_TASK_DELETE,
    ZS_SEM_INIT,
    ZS_SEM_DELETE,
    ZS_MAKE_SOFT,
    ZS_MAKE_HARD,
    ZS_ALLOW_NONROOT_HRT,
    ZS_AGENT,
    ZS_TASK_USE_FPU,
    ZS_RPC_FOR,
    ZS_RPCX_FOR,
    ZS_RPC_FINISH,
    ZS_TASK_IDLE,
    ZS_TASK_KICK,
    ZS_TASK_WAKE_COUNT,
};

long long call(unsigned long srq, long* block) {
    long long result = 0x5A5A5A5A;
    zuka_kernel_call(srq, block, &result);
    return result;
}

long long call(unsigned service, long* block, unsigned words) {
    return call(ZUKA_SRQ(service, words), block);
}

// Keeps what a call made, so that the end of the input can undo it.
void note(Run& r, unsigned service, const long* w, long long result) {
    if (result <= 0) return;
    const uint32_t h = static_cast<uint32_t>(result);
    switch (service) {
        case ZS_TASK_INIT:
            r.tasks.push_back(h);
            r.self = h;
            break;
        case ZS_SEM_INIT:
            r.sems.push_back(h);
            break;
        case ZS_SEM_JOIN:
            r.joined.push_back(h);
            break;
        case ZS_TYPED_NAMED_MBX_INIT:
        case ZS_NAMED_MBX_CREATE:
            r.mbxs.push_back(h);
            break;
        default:
            return;
    }
    r.handles.push_back(h);
    if (w[0] != 0) r.used_names.insert(static_cast<uint32_t>(w[0]));
}

void check(Run& r, unsigned service, const long* w, long long result) {
    switch (service) {
        case ZS_GET_TIME:
            if (result < r.last_time) fail("the time ran backwards", service);
            r.last_time = result;
            break;
        case ZS_NANO2COUNT:
        case ZS_COUNT2NANO: {
            int64_t v =
                static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(w[0])) |
                                     (static_cast<uint64_t>(static_cast<uint32_t>(w[1])) << 32));
            if (result != v) fail("a conversion of counts that is not the identity", service);
            break;
        }
        case ZS_TASK_DELETE:
            if (result == 0 && static_cast<uint32_t>(w[0]) == r.self) r.self = 0;
            break;
        default:
            break;
    }
}

// A service word the dispatch must refuse whatever the service: without the marker bit, with an
// extension index, or with a block size that is no whole number of words; or a service that no
// kernel of this layout has.
void malformed(Run& r) {
    Input& in = r.in;
    long block[256] = {};
    const unsigned service = kServices[in.pick(std::size(kServices))];
    unsigned long srq = ZUKA_SRQ(service, 0);
    switch (in.pick(4)) {
        case 0:
            srq = (srq & ~0xFFFUL) | in.pick(0x800);
            break;
        case 1:
            srq |= static_cast<unsigned long>(1 + in.pick(255)) << 24;
            break;
        case 2:
            srq |= sizeof(long) * in.pick(0x800 / sizeof(long)) + 1 + in.pick(sizeof(long) - 1);
            break;
        default:
            srq = ZUKA_SRQ(3000 + in.pick(1096), in.pick(8));
            break;
    }
    long long result = in.pick(8) == 0 ? call(srq, nullptr) : call(srq, block);
    if (result != ZUKA_EINVAL) fail("a malformed service word was served", service);
}

// Deletes everything the input made, then looks for what is left of it.
void undo(Run& r) {
    long b[8] = {};
    for (uint32_t h : r.joined) {
        b[0] = h;
        call(ZS_SEM_LEAVE, b, 1);
    }
    for (uint32_t h : r.sems) {
        b[0] = h;
        call(ZS_SEM_DELETE, b, 1);
    }
    for (uint32_t h : r.mbxs) {
        b[0] = h;
        call(ZS_NAMED_MBX_DELETE, b, 1);
    }
    for (uint32_t h : r.tasks) {
        b[0] = h;
        call(ZS_TASK_DELETE, b, 1);
    }
    b[0] = 0;
    call(ZS_STOP_TIMER, b, 1);
    call(ZS_SET_ONESHOT_MODE, b, 1);
    for (uint32_t name : r.used_names) {
        b[0] = name;
        if (call(ZS_GET_ADR, b, 1) != 0) {
            char text[8];
            fprintf(stderr, "kernel dispatch: %s is still there\n", num2nam(name, text));
            fail("an object outlived every deletion of its maker");
        }
    }
    // Nothing of the input holds heap memory any more: the largest mailbox must fit.
    b[0] = nam2num("FZHEAP");
    b[1] = kLargest;
    b[2] = ZUKA_MBX_FIFO;
    long long m = call(ZS_NAMED_MBX_CREATE, b, 3);
    if (m <= 0) fail("the heap lost room that nothing holds");
    b[0] = static_cast<long>(m);
    call(ZS_NAMED_MBX_DELETE, b, 1);
}

std::string g_domain;

void remove_domain() {
    char shm[96];
    if (zuka::kernel::domain_shm_name(g_domain.c_str(), shm, sizeof shm)) shm_unlink(shm);
}

}  // namespace

// libFuzzer calls this once before the first input (the replay test runs in a test domain of
// its own instead): the fuzzer works in a domain of its own, removed when it exits.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* given = getenv("ZUKA_DOMAIN");
    g_domain =
        given != nullptr && *given != '\0' ? given : "fuzz-kernel-" + std::to_string(getpid());
    setenv("ZUKA_DOMAIN", g_domain.c_str(), 1);
    atexit(remove_domain);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_buffer == nullptr) g_buffer = static_cast<uint8_t*>(malloc(kLargest + 2 * kSlack));
    Input in(data, size);
    Run r(in);
    for (int calls = 0; calls < 64 && !in.empty(); ++calls) {
        if (in.pick(16) == 0) {
            malformed(r);
            continue;
        }
        const unsigned service = kServices[in.pick(std::size(kServices))];
        long w[8] = {};
        unsigned words = 0;
        if (!build(r, service, w, &words)) continue;
        long long result = call(service, w, words);
        note(r, service, w, result);
        check(r, service, w, result);
    }
    undo(r);
    return 0;
}
