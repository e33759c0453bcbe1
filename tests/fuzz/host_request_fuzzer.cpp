// Fuzzes the host interface's request server: request words of every value and, for each
// exchange the server opens, a client that answers with a message of any size, or gives up, dies
// or stalls. A fake kernel behind the real call library plays the client, so no real kernel,
// task or thread takes part.
//
// What must hold for every request:
// - the first reply to the client is the reply word (rt_return), given once;
// - every further exchange is a receive from that client followed by at most one reply;
// - after a receive that did not get the client's message, the request ends: nothing more goes
//   to that client;
// - nothing is read or written outside the buffers the server names (the sanitizers see it);
// - the requests of the run itself answer as the host expects.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "runtime/host_interface.h"
#include "runtime/model_table.h"
#include "runtime/rt_main.h"
#include "runtime/rtmain.h"
#include "zuka/gate.h"
#include "zuka/zuka.h"

namespace {

using zuka::fuzz::Input;

// The client's side of one request, as the fake kernel sees it.
struct Exchange {
    Input* in = nullptr;
    ZukaTask client = 0;
    int replies = 0;            // reply words given
    bool receive_open = false;  // a message was taken and awaits its reply
    bool ended = false;         // the client's message did not come: the request is over
    long reply_word = 0;
    int replyx = 0;  // extended replies
    int last_replyx_size = -1;
    int resumes = 0;
    ZukaTask resumed = 0;
    long calls = 0;
};

Exchange g_ex;
uint8_t g_sink;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "host request server: %s\n", what);
    abort();
}

void touch_all(const void* p, long size) {
    // Reads every byte the server hands over, so a reply from a buffer smaller than its stated
    // size is an out-of-bounds read the address sanitizer reports.
    const volatile uint8_t* b = static_cast<const volatile uint8_t*>(p);
    uint8_t acc = 0;
    for (long i = 0; i < size; ++i)
        acc ^= b[i];
    g_sink ^= acc;
}

// A message from the client for a receive into buf (room for size bytes); the result is what the
// kernel answers: the client's handle, or why no message came.
long client_message(void* buf, long size, int* len) {
    Input& in = *g_ex.in;
    switch (in.pick(8)) {
        case 0:
            return ZUKA_ETIMEDOUT;  // the client stalled past the bound
        case 1:
            return ZUKA_EDEAD;  // the client's program died
        case 2:
            return ZUKA_ECANCELED;
        default:
            break;
    }
    // A message of any size: exactly the size asked, or shorter, or longer; the kernel copies
    // at most the room the receiver gave.
    size_t n = 0;
    switch (in.pick(3)) {
        case 0:
            n = static_cast<size_t>(std::max<long>(size, 0));
            break;
        case 1:
            n = in.pick(static_cast<uint32_t>(std::max<long>(size, 0)) + 1);
            break;
        default:
            n = in.pick(1 << 16);
            break;
    }
    std::vector<uint8_t> msg = in.bytes(n);
    msg.resize(n);
    if (buf != nullptr && size > 0 && n > 0) memcpy(buf, msg.data(), std::min<size_t>(n, size));
    if (len != nullptr) *len = static_cast<int>(n);
    return static_cast<long>(g_ex.client);
}

void check_partner(long task) {
    if (static_cast<ZukaTask>(task) != g_ex.client) fail("an exchange with another task");
    if (g_ex.ended) fail("the server went on with a client whose message did not come");
}

long long serve_call(unsigned service, long* w) {
    if (++g_ex.calls > 100000) fail("a request that does not end");
    switch (service) {
        case ZS_RETURN:
            check_partner(w[0]);
            if (g_ex.replies != 0 || g_ex.replyx != 0) fail("a second reply word");
            ++g_ex.replies;
            g_ex.reply_word = w[1];
            return w[0];
        case ZS_RECEIVEX:
        case ZS_RECEIVEX_TIMED: {
            check_partner(w[0]);
            if (g_ex.replies == 0) fail("an exchange before the reply word");
            if (g_ex.receive_open) fail("two receives without a reply between them");
            if (w[2] < 0) fail("a receive of negative size");
            long r =
                client_message(reinterpret_cast<void*>(w[1]), w[2], reinterpret_cast<int*>(w[3]));
            if (r > 0) {
                g_ex.receive_open = true;
            } else {
                g_ex.ended = true;
            }
            return r;
        }
        case ZS_RETURNX:
            check_partner(w[0]);
            if (!g_ex.receive_open) fail("a reply without the client's message");
            if (w[2] < 0) fail("a reply of negative size");
            touch_all(reinterpret_cast<const void*>(w[1]), w[2]);
            g_ex.receive_open = false;
            ++g_ex.replyx;
            g_ex.last_replyx_size = static_cast<int>(w[2]);
            return w[0];
        case ZS_TASK_RESUME:
            ++g_ex.resumes;
            g_ex.resumed = static_cast<ZukaTask>(w[0]);
            return 0;
        case ZS_RECEIVE:
        case ZS_RECEIVE_TIMED:
        case ZS_SEND:
        case ZS_RPC:
        case ZS_RPCX:
            fail("a word exchange inside a request");
        default:
            return 0;
    }
}

bool known_request(int c) {
    return strchr("bcdgmpst", c) != nullptr;
}

void check_request(long request) {
    const int c = static_cast<int>(request & 0xFF);
    if (g_ex.replies != 1) fail("a request without its reply word");
    if (g_ex.receive_open) {
        // The server took the client's message and never answered it: the client would wait.
        fail("a message taken without a reply");
    }
    switch (c) {
        case 'b':
            if (static_cast<uint32_t>(g_ex.reply_word) != rt_BaseRateTask)
                fail("\"b\" does not tell the base-rate task");
            break;
        case 's':
            if (g_ex.resumes != 1 || g_ex.resumed != rt_MainTask)
                fail("\"s\" resumes no main task");
            if (g_ex.reply_word != 1) fail("\"s\" does not answer 1");
            break;
        case 't':
            if (!endex) fail("\"t\" does not ask the run to end");
            if (g_ex.reply_word != 0) fail("\"t\" does not answer 0");
            break;
        case 'm':
            if (g_ex.reply_word != isRunning) fail("\"m\" does not tell the run state");
            if (!g_ex.ended && (g_ex.replyx != 1 || g_ex.last_replyx_size != 4))
                fail("\"m\" does not send 4 bytes of time");
            break;
        case 'c':
            if (g_ex.reply_word != ((isRunning << 16) | 17))
                fail("\"c\" does not tell the run state and the element count");
            if (!g_ex.ended && g_ex.last_replyx_size != 4)
                fail("\"c\" does not end with the meter phase's closing index");
            break;
        case 'g':
            if (g_ex.reply_word != isRunning) fail("\"g\" does not tell the run state");
            if (!g_ex.ended && (g_ex.replyx != 17 || g_ex.last_replyx_size != 1024))
                fail("\"g\" does not send 17 records");
            break;
        case 'p':
        case 'd':
            if (g_ex.reply_word != isRunning) fail("a change does not tell the run state");
            if (!g_ex.ended && (g_ex.replyx != (c == 'p' ? 3 : 2) || g_ex.last_replyx_size != 4))
                fail("a change without its acknowledgements");
            break;
        default:
            if (!known_request(c) && static_cast<int32_t>(g_ex.reply_word) != -1)
                fail("an unknown request not answered with -1");
            break;
    }
    if (c != 's' && g_ex.resumes != 0) fail("a resume outside the start request");
}

}  // namespace

// The gate of the server leads here.
extern "C" void zuka_kernel_call(unsigned long srq, long* block, long long* result) {
    *result = serve_call(static_cast<unsigned>(ZUKA_SRQ_SERVICE(srq)), block);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    // The state the requests read, as a running target has it.
    rt_BaseRateTask = (in.u32() & 0x7FFFFFFF) | 1;
    rt_MainTask = (in.u32() & 0x7FFFFFFF) | 1;
    isRunning = static_cast<int>(in.pick(2));
    TIME = static_cast<double>(in.u32()) / 1000.0;
    for (int requests = 0; requests < 16 && !in.empty(); ++requests) {
        g_ex = Exchange{};
        g_ex.in = &in;
        g_ex.client = (in.u32() & 0x7FFFFFFF) | 1;  // a handle of the kernel: below 2^31
        endex = 0;
        long request = static_cast<long>(in.u64());
        // Requests the host sends most go first often, so the fuzzer reaches their exchanges.
        if (in.pick(2) == 0) request = (request & ~0xFFL) | "bcdgmpst"[in.pick(8)];
        rt_serve_request(g_ex.client, request);
        check_request(request);
    }
    endex = 0;
    return 0;
}
