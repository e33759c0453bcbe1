// Fuzzes the host interface's request server: request words of every value and, for each
// exchange the server opens, a client that answers with a message of any size, or gives up, dies
// or stalls. A fake kernel behind the real call library plays the client, so no real kernel,
// task or thread takes part.
//
// The fake kernel keeps the clock too: a client's message takes the time the input gives it, so
// a slow client costs no real time.
//
// What must hold for every request:
// - the first reply to the client is the reply word (rt_return), given once;
// - every further exchange is a receive from that client followed by at most one reply;
// - after a receive that did not get the client's message, the request ends: nothing more goes
//   to that client;
// - no receive waits beyond the exchange's bound or beyond what is left of the request's, and
//   none waits at all once the run stops;
// - a change applies exactly the whole records that came, and its last reply says whether all
//   that it announced came; its acknowledgements before are the fixed 0 and 1;
// - a parameter record's texts are NUL to the end of their fields;
// - nothing is read or written outside the buffers the server names (the sanitizers see it);
// - the requests of the run itself answer as the host expects.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "runtime/host_interface.h"
#include "runtime/host_protocol.h"
#include "runtime/model_table.h"
#include "runtime/rt_main.h"
#include "runtime/rtmain.h"
#include "zuka/gate.h"
#include "zuka/zuka.h"

namespace {

using zuka::fuzz::Input;

// A message that the server took: the client's bytes, as many as it sent.
struct Received {
    std::vector<uint8_t> bytes;
};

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
    std::vector<int32_t> small_replies;  // the 4-byte extended replies, in order
    std::vector<Received> received;
    int resumes = 0;
    ZukaTask resumed = 0;
    long calls = 0;
    RTIME start = 0;  // the clock when the request word came
};

Exchange g_ex;
RTIME g_now = 0;  // the fake kernel's clock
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

void expect_nul_padded(const char* field) {
    for (size_t k = strnlen(field, RT_HOST_TEXT); k < RT_HOST_TEXT; ++k)
        if (field[k] != '\0') fail("a record's text with bytes after its NUL");
}

void check_reply(const void* p, long size) {
    if (size == static_cast<long>(sizeof(RtParamRecord))) {
        RtParamRecord rec;
        memcpy(&rec, p, sizeof rec);
        expect_nul_padded(rec.model);
        expect_nul_padded(rec.block);
        expect_nul_padded(rec.element);
    }
    if (size == 4) {
        int32_t v;
        memcpy(&v, p, sizeof v);
        g_ex.small_replies.push_back(v);
    }
}

// The longest a receive may wait now: the exchange's bound within what is left of the request,
// and nothing once the run stops.
void check_wait(RTIME delay) {
    if (delay < 0) fail("a receive with a negative time-out");
    if (delay > RT_HOST_EXCHANGE_TIMEOUT_NS)
        fail("a receive that waits beyond its exchange's bound");
    if (g_now + delay > g_ex.start + RT_HOST_REQUEST_TIMEOUT_NS)
        fail("a receive that waits beyond the request's bound");
    if (endInterface && delay > 0) fail("a receive that waits for a client after the stop");
}

constexpr RTIME kMs = 1000000LL;

// A message from the client for a receive into buf (room for size bytes) that may wait `delay`;
// the result is what the kernel answers: the client's handle, or why no message came.
long client_message(void* buf, long size, int* len, RTIME delay) {
    Input& in = *g_ex.in;
    RTIME late = 0;
    switch (in.pick(16)) {
        case 0:
            late = std::numeric_limits<RTIME>::max();  // the client stalls
            break;
        case 1:
            return ZUKA_EDEAD;  // the client's program died
        case 2:
            return ZUKA_ECANCELED;
        case 3:
            // The run stops while the server waits: the main task deletes the server's task,
            // which ends the wait.
            endInterface = 1;
            g_now += std::min<RTIME>(delay, 200 * kMs);
            return ZUKA_EDEAD;
        case 4:
            late = 500 * kMs;
            break;
        case 5:
            late = 1500 * kMs;
            break;
        case 6:
            late = 2500 * kMs;
            break;
        case 7:
            endInterface = 1;  // the run stops while the server answers this message
            break;
        default:
            break;
    }
    if (late > delay) {
        g_now += delay;
        return ZUKA_ETIMEDOUT;
    }
    g_now += late;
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
    g_ex.received.push_back({std::move(msg)});
    return static_cast<long>(g_ex.client);
}

void check_partner(long task) {
    if (static_cast<ZukaTask>(task) != g_ex.client) fail("an exchange with another task");
    if (g_ex.ended) fail("the server went on with a client whose message did not come");
}

RTIME wide(long low, long high) {
    return static_cast<RTIME>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) |
                              static_cast<uint32_t>(low));
}

long long serve_call(unsigned service, long* w) {
    if (++g_ex.calls > 100000) fail("a request that does not end");
    switch (service) {
        case ZS_GET_TIME:
            return g_now;
        case ZS_RETURN:
            check_partner(w[0]);
            if (g_ex.replies != 0 || g_ex.replyx != 0) fail("a second reply word");
            ++g_ex.replies;
            g_ex.reply_word = w[1];
            return w[0];
        case ZS_RECEIVEX:
            fail("a receive without a time-out");
        case ZS_RECEIVEX_TIMED: {
            check_partner(w[0]);
            if (g_ex.replies == 0) fail("an exchange before the reply word");
            if (g_ex.receive_open) fail("two receives without a reply between them");
            if (w[2] < 0) fail("a receive of negative size");
            const RTIME delay = wide(w[4], w[5]);
            check_wait(delay);
            long r = client_message(reinterpret_cast<void*>(w[1]), w[2],
                                    reinterpret_cast<int*>(w[3]), delay);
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
            check_reply(reinterpret_cast<const void*>(w[1]), w[2]);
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

// The model's parameter elements, as the server may change them.
struct Elements {
    std::vector<double> real;
    std::vector<int32_t> integer;

    static Elements now() {
        Elements e;
        e.real.assign(rt_model.rpar, rt_model.rpar + *rt_model.ntotrpar);
        e.integer.assign(rt_model.ipar, rt_model.ipar + *rt_model.ntotipar);
        return e;
    }
    bool operator==(const Elements& o) const {
        // Bit for bit: a NaN that was stored must be there.
        return real.size() == o.real.size() && integer == o.integer &&
               memcmp(real.data(), o.real.data(), real.size() * sizeof(double)) == 0;
    }
    // What one change does: a real element takes the value, an integer element the value
    // truncated (saturated beyond int32, 0 for NaN); an index of no element changes nothing.
    void apply(int32_t x, double v) {
        const int nreal = static_cast<int>(real.size());
        if (x < nreal) {
            if (x >= 0) real[static_cast<size_t>(x)] = v;
            return;
        }
        const int64_t k = static_cast<int64_t>(x) - nreal;
        if (k >= static_cast<int64_t>(integer.size())) return;
        int32_t w = 0;
        if (v != v) {
            w = 0;
        } else if (v <= -2147483648.0) {
            w = std::numeric_limits<int32_t>::min();
        } else if (v >= 2147483647.0) {
            w = std::numeric_limits<int32_t>::max();
        } else {
            w = static_cast<int32_t>(v);
        }
        integer[static_cast<size_t>(k)] = w;
    }
};

// A value of a message as the server holds it: the bytes that came, then zeros.
template <class T>
T held(const Received& m) {
    T v{};
    if (!m.bytes.empty()) memcpy(&v, m.bytes.data(), std::min(sizeof v, m.bytes.size()));
    return v;
}

// What a change ("p") or a batch ("d") must have done, from the messages the server took.
void check_change(int c, const Elements& before) {
    Elements want = before;
    const Elements after = Elements::now();
    if (g_ex.ended) {
        // The client's last message did not come: nothing is applied.
        if (!(after == before)) fail("a change applied from a request that did not end");
        return;
    }
    const std::vector<Received>& m = g_ex.received;
    int32_t last = 0;
    if (c == 'p') {
        const bool whole = m[0].bytes.size() >= 4 && m[1].bytes.size() >= 8;
        if (whole) want.apply(held<int32_t>(m[0]), held<double>(m[1]));
        last = whole ? RT_HOST_CHANGE_APPLIED : RT_HOST_CHANGE_REFUSED;
        if (g_ex.small_replies != std::vector<int32_t>{0, 1, last})
            fail("\"p\" does not answer 0, 1, then whether it applied the change");
    } else {
        const int32_t n = held<int32_t>(m[0]);
        const bool refused = m[0].bytes.size() < 4 || n < 0 || n > 17;
        const int came = static_cast<int>(m[1].bytes.size() / sizeof(RtChangeRecord));
        const int whole = refused ? 0 : std::min<int>(n, came);
        for (int i = 0; i < whole; ++i) {
            RtChangeRecord r;
            memcpy(&r, m[1].bytes.data() + i * sizeof r, sizeof r);
            want.apply(r.index, r.value);
        }
        last = !refused && whole == n ? RT_HOST_BATCH_APPLIED : RT_HOST_BATCH_REFUSED;
        if (g_ex.small_replies != std::vector<int32_t>{0, last})
            fail("\"d\" does not answer 0, then whether it applied the whole batch");
    }
    if (!(after == want)) fail("a change applied other than the whole records that came");
}

bool known_request(int c) {
    return strchr("bcdgmnpst", c) != nullptr;
}

void check_request(long request, const Elements& before) {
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
            check_change(c, before);
            break;
        case 'n':
            // rotor_drift names its scope's two channels: one 168-byte record an exchange.
            if (g_ex.reply_word != 2) fail("\"n\" does not count the channel names");
            if (!g_ex.ended && (g_ex.replyx != 2 || g_ex.last_replyx_size != 168))
                fail("\"n\" does not send its records");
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
        g_ex.start = g_now;
        endex = 0;
        endInterface = 0;
        long request = static_cast<long>(in.u64());
        // Requests the host sends most go first often, so the fuzzer reaches their exchanges.
        if (in.pick(2) == 0) request = (request & ~0xFFL) | "bcdgmpst"[in.pick(8)];
        const Elements before = Elements::now();
        rt_serve_request(g_ex.client, request);
        check_request(request, before);
        g_now += 1000 * kMs;  // the next request comes a while later
    }
    endex = 0;
    endInterface = 0;
    return 0;
}
