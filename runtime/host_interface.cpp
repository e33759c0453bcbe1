// The host interface task: the target's server for the host monitoring client. One request at a
// time over the kernel's synchronous messages: a request word taken from any task, answered with
// one word, then further extended exchanges with the same client.
#include <math.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <limits>

#include "runtime/host_interface.h"
#include "runtime/host_protocol.h"
#include "runtime/model_table.h"
#include "runtime/registry_private.h"
#include "runtime/rt_main.h"
#include "runtime/rtmain.h"
#include "runtime/shared.h"

namespace {

constexpr int kHostPriority = 96;
constexpr RTIME kIdlePoll = 100'000'000LL;

}  // namespace

namespace rt_host {

// One request being served: its client, and the time by which it is over. A client that dies in
// the middle of a request ends it at once; one that is slow ends it when a message has not come
// within the exchange's bound or the request's time is up, so that no client holds the others or
// the target's stop for long. A stop cuts a request off at its next exchange.
struct Request {
    ZukaTask client;
    RTIME deadline;
};

// How long the request's next message may be waited for. Once its time is up, or the run stops,
// not at all: a message that is already there is taken (and answered), and one that is not ends
// the request.
RTIME time_for_message(const Request& r) {
    if (rt_shared::load(endInterface)) return 0;
    const RTIME left = r.deadline - rt_get_time();
    if (left <= 0) return 0;
    return left < RT_HOST_EXCHANGE_TIMEOUT_NS ? left : RT_HOST_EXCHANGE_TIMEOUT_NS;
}

// Takes the client's next message into buf, which has room for size bytes. Returns the number of
// bytes the client sent (when it sent more than size, the kernel keeps size of them), or -1 when
// no message came: the request is over, the server replies nothing more to it and goes back to
// take the next request word. The room a short message leaves is cleared, so that no byte of an
// earlier message is taken for one of this one.
//
// A late message cannot be taken for the next request word: the kernel refuses the first
// extended message of a task whose timed receive ran out (ZUKA_ECANCELED on the client's side),
// and the client's next request word is served as usual.
int receive_from(const Request& r, void* buf, int size) {
    int len = 0;
    if (rt_receivex_timed(r.client, buf, size, &len, time_for_message(r)) <= 0) return -1;
    if (len < 0) len = 0;
    if (len < size) memset(static_cast<char*>(buf) + len, 0, static_cast<size_t>(size - len));
    return len;
}

void reply_to(const Request& r, const void* buf, int size) {
    rt_returnx(r.client, buf, size);
}

namespace {

// One exchange: the client's message of `size` bytes, then the reply. The length of the message,
// or -1 when it did not come and the request is over.
int exchange(const Request& r, void* in, int size, const void* out, int out_size) {
    const int len = receive_from(r, in, size);
    if (len >= 0) reply_to(r, out, out_size);
    return len;
}

int reply_int(const Request& r, void* in, int size, int32_t value) {
    return exchange(r, in, size, &value, sizeof value);
}

int element_count() {
    return *rt_model.ntotrpar + *rt_model.ntotipar;
}

// ---- Parameters

// The real or the integer half of the model's parameter tables.
struct ParamTable {
    int count;  // parameters
    int total;  // elements
    const char* const* name;
    const char* const* type;
    const int* len;
    double (*value)(int element);
};

double real_value(int k) {
    return rt_shared::load(rt_model.rpar[k]);
}
double int_value(int k) {
    return static_cast<double>(rt_shared::load(rt_model.ipar[k]));
}

ParamTable real_table() {
    return {*rt_model.nrpar,      *rt_model.ntotrpar, rt_model.str_rpar,
            rt_model.str_ty_rpar, rt_model.len_rpar,  real_value};
}
ParamTable int_table() {
    return {*rt_model.nipar,      *rt_model.ntotipar, rt_model.str_ipar,
            rt_model.str_ty_ipar, rt_model.len_ipar,  int_value};
}

void begin_record(RtParamRecord& rec) {
    memset(&rec, 0, sizeof rec);
    snprintf(rec.model, sizeof rec.model, "%s", rt_model.name);
    rec.rows = 1;
    rec.cols = 1;
}

// One record exchange per element, parameter after parameter. Each value is read when its record
// is built, so the records of one request may straddle model steps.
bool send_elements(const Request& r, RtParamRecord& rec, const ParamTable& t) {
    int offset = 0;
    for (int i = 0; i < t.count; ++i) {
        // Each text is written with NULs to the end of its field, so that no byte of the previous
        // element's text goes out after it: the wire bytes of a record depend on its element only.
        memset(rec.block, 0, sizeof rec.block);
        snprintf(rec.block, sizeof rec.block, "%s#%s", t.type[i], t.name[i]);
        for (int j = 0; j < t.len[i]; ++j) {
            memset(rec.element, 0, sizeof rec.element);
            snprintf(rec.element, sizeof rec.element, "Value[%d]", j);
            // A description table that counts more elements than the table holds is told 0
            // rather than read past the table.
            const int k = offset + j;
            rec.value[0] = k < t.total ? t.value(k) : 0.0;
            char ignored;
            if (exchange(r, &ignored, sizeof ignored, &rec, sizeof rec) < 0) return false;
        }
        offset += t.len[i];
    }
    return true;
}

bool send_all_elements(const Request& r, RtParamRecord& rec) {
    return send_elements(r, rec, real_table()) && send_elements(r, rec, int_table());
}

// Real values beyond int32 saturate and NaN gives 0: the plain conversion is undefined there.
int32_t to_int_element(double v) {
    if (isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    if (v >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

// The base-rate task reads the elements at every step and may pre-empt this task anywhere: each
// element is replaced by one atomic store, so a block never reads half of an old value.
void apply_change(int32_t x, double v) {
    const int nreal = *rt_model.ntotrpar;
    if (x < nreal) {
        if (x < 0) return;
        std::atomic_ref<double>(rt_model.rpar[x]).store(v, std::memory_order_relaxed);
        if (verbose) printf("RPAR1[%d] : %le.\n", x, rt_shared::load(rt_model.rpar[x]));
        return;
    }
    const int k = x - nreal;
    if (k >= *rt_model.ntotipar) return;
    const int32_t w = to_int_element(v);
    std::atomic_ref<int32_t>(rt_model.ipar[k]).store(w, std::memory_order_relaxed);
    if (verbose) printf("IPAR1[%d] : %d.\n", k, w);
}

// ---- Instruments

enum class Item { Count, Dim1, Dim2, Name, Tsamp };

struct Phase {
    Item items[4];
    int nitems;
};

// Kind after kind, in the order the client expects them.
constexpr Phase kScopes = {{Item::Count, Item::Name, Item::Tsamp}, 3};
constexpr Phase kLogs = {{Item::Dim1, Item::Dim2, Item::Name, Item::Tsamp}, 4};
constexpr Phase kLeds = {{Item::Count, Item::Name, Item::Tsamp}, 3};
constexpr Phase kMeters = {{Item::Name, Item::Tsamp}, 2};

// What one reply of an instrument holds: an index that names no entry (negative, or 100 or more)
// is described as a free entry, zeros of the item's size, so no read leaves the table.
struct ItemReply {
    union {
        int32_t i;
        float f;
        char name[RT_HOST_TEXT];
    } u;
    int size;
};

ItemReply log_item(Item item, int32_t index) {
    ItemReply r{};
    LogEntry e{};
    if (index >= 0 && index < ZUKA_REGISTRY_SIZE) rt_read_log(&zukaLogData[index], &e);
    switch (item) {
        case Item::Dim1:
            r.u.i = e.dim1;
            r.size = 4;
            break;
        case Item::Dim2:
            r.u.i = e.dim2;
            r.size = 4;
            break;
        default:
            memcpy(r.u.name, e.name, sizeof r.u.name);
            r.size = RT_HOST_TEXT;
            break;
    }
    return r;
}

ItemReply instrument_item(const InstrumentEntry* table, Item item, int32_t index) {
    ItemReply r{};
    InstrumentEntry e{};
    if (index >= 0 && index < ZUKA_REGISTRY_SIZE) rt_read_instrument(&table[index], &e);
    if (item == Item::Count) {
        r.u.i = e.nchan;
        r.size = 4;
    } else {
        memcpy(r.u.name, e.name, sizeof r.u.name);
        r.size = RT_HOST_TEXT;
    }
    return r;
}

// table: the phase's registry table; none for the log phase, whose entries are of their own kind.
ItemReply item_reply(const InstrumentEntry* table, Item item, int32_t index) {
    if (item == Item::Tsamp) {
        ItemReply r{};
        r.u.f = static_cast<float>(rt_model.tsamp());
        r.size = 4;
        return r;
    }
    return table == nullptr ? log_item(item, index) : instrument_item(table, item, index);
}

// The client drives a phase with instrument indexes and ends it with a negative one, which comes
// back unchanged.
bool describe_phase(const Request& r, const Phase& phase, const InstrumentEntry* table) {
    int32_t index = 0;
    if (receive_from(r, &index, sizeof index) < 0) return false;
    while (index >= 0) {
        for (int k = 0; k < phase.nitems; ++k) {
            // The first item answers the index just taken; each further one is asked for by a
            // message of its own, whose index names the entry.
            if (k > 0 && receive_from(r, &index, sizeof index) < 0) return false;
            const ItemReply item = item_reply(table, phase.items[k], index);
            reply_to(r, &item.u, item.size);
        }
        if (receive_from(r, &index, sizeof index) < 0) return false;
    }
    reply_to(r, &index, sizeof index);
    return true;
}

void serve_connect(const Request& r) {
    const int32_t word = (rt_shared::load(isRunning) << 16) | (element_count() & 0xFFFF);
    rt_return(r.client, word);
    RtParamRecord rec;
    begin_record(rec);
    char ignored;
    if (exchange(r, &ignored, sizeof ignored, &rec, sizeof rec) < 0) return;
    if (!send_all_elements(r, rec)) return;
    if (!describe_phase(r, kScopes, zukaScope)) return;
    if (!describe_phase(r, kLogs, nullptr)) return;
    if (!describe_phase(r, kLeds, zukaLed)) return;
    describe_phase(r, kMeters, zukaMeter);
}

void serve_get(const Request& r) {
    rt_return(r.client, rt_shared::load(isRunning));
    RtParamRecord rec;
    begin_record(rec);
    send_all_elements(r, rec);
}

void serve_change(const Request& r) {
    rt_return(r.client, rt_shared::load(isRunning));
    int32_t index = 0;
    double value = 0;
    int32_t ignored = 0;
    // The acknowledgements of the index and the value are fixed: the client learns nothing of
    // them until the last reply.
    const int index_len = reply_int(r, &index, sizeof index, 0);
    if (index_len < 0) return;
    const int value_len = reply_int(r, &value, sizeof value, 1);
    if (value_len < 0) return;
    // Applied only once the client's last message came: a client that dies half-way changes
    // nothing. An index or a value that came short is no change at all.
    if (receive_from(r, &ignored, sizeof ignored) < 0) return;
    const bool whole =
        index_len >= static_cast<int>(sizeof index) && value_len >= static_cast<int>(sizeof value);
    if (whole) apply_change(index, value);
    const int32_t result = whole ? RT_HOST_CHANGE_APPLIED : RT_HOST_CHANGE_REFUSED;
    reply_to(r, &result, sizeof result);
}

// One request at a time, so one batch buffer serves; it is static rather than on the stack since
// a model may have up to 65535 elements (1 MiB of change records).
RtChangeRecord g_batch[0xFFFF];

void serve_batch(const Request& r) {
    rt_return(r.client, rt_shared::load(isRunning));
    int32_t n = 0;
    const int count_len = reply_int(r, &n, sizeof n, 0);
    if (count_len < 0) return;
    // A count that came short, or that the model cannot hold, is refused; its records are still
    // taken (the kernel copies at most the room given and drops the rest), so the next request
    // word is not mistaken for them.
    const bool refused = count_len < static_cast<int>(sizeof n) || n < 0 || n > element_count();
    const int size = refused ? 0 : n * static_cast<int>(sizeof(RtChangeRecord));
    const int len = receive_from(r, g_batch, size);
    if (len < 0) return;
    // Only the whole records that came in this message are applied; the batch then ends with
    // the refusal when fewer came than it announced.
    const int came = len / static_cast<int>(sizeof(RtChangeRecord));
    const int whole = refused ? 0 : (came < n ? came : n);
    for (int i = 0; i < whole; ++i)
        apply_change(g_batch[i].index, g_batch[i].value);
    const int32_t result = !refused && whole == n ? RT_HOST_BATCH_APPLIED : RT_HOST_BATCH_REFUSED;
    reply_to(r, &result, sizeof result);
}

// "n": the names and units of the scopes' channels, one record an exchange, by index.
void serve_channel_names(const Request& r) {
    int32_t count = 0;
    while (count < RT_HOST_CHANNEL_RECORDS && rt_channel_names[count].scope != nullptr)
        ++count;
    rt_return(r.client, count);
    for (int32_t i = 0; i < count; ++i) {
        int32_t index = -1;
        const int len = receive_from(r, &index, sizeof index);
        if (len < 0) return;
        RtChannelRecord rec{};
        if (len >= static_cast<int>(sizeof index) && index >= 0 && index < count) {
            const RtChannelName& n = rt_channel_names[index];
            snprintf(rec.scope, sizeof rec.scope, "%s", n.scope);
            snprintf(rec.name, sizeof rec.name, "%s", n.name != nullptr ? n.name : "");
            snprintf(rec.unit, sizeof rec.unit, "%s", n.unit != nullptr ? n.unit : "");
            rec.channel = n.channel;
        }
        reply_to(r, &rec, sizeof rec);
    }
}

}  // namespace

}  // namespace rt_host

extern "C" int rt_serve_request(ZukaTask client, long request) {
    const rt_host::Request r{client, rt_get_time() + RT_HOST_REQUEST_TIMEOUT_NS};
    switch (request & 0xFF) {
        case 'b':
            rt_return(client, static_cast<long>(rt_shared::acquire(rt_BaseRateTask)));
            return 0;
        case 'm': {
            const float now = static_cast<float>(rt_shared::load(TIME));
            rt_return(client, rt_shared::load(isRunning));
            int32_t ignored = 0;
            if (rt_host::receive_from(r, &ignored, sizeof ignored) >= 0)
                rt_host::reply_to(r, &now, sizeof now);
            return 0;
        }
        case 's':
            rt_task_resume(rt_shared::acquire(rt_MainTask));
            rt_return(client, 1);
            return 0;
        case 't':
            rt_shared::store(endex, 1);
            rt_return(client, 0);
            return 0;
        case 'c':
            rt_host::serve_connect(r);
            return 0;
        case 'g':
            rt_host::serve_get(r);
            return 0;
        case 'p':
            rt_host::serve_change(r);
            return 0;
        case 'd':
            rt_host::serve_batch(r);
            return 0;
        case 'n':
            rt_host::serve_channel_names(r);
            return 0;
        default:
            rt_return(client, static_cast<long>(static_cast<int32_t>(0xFFFFFFFF)));
            return 0;
    }
}

extern "C" void* rt_HostInterface(void*) {
    const ZukaTask self =
        rt_create_task(nam2num(HostInterfaceTaskName), kHostPriority, SCHED_RR, 0xFF);
    if (self == 0) {
        fprintf(stderr, "Cannot init rt_HostInterfaceTask.\n");
        // The usual cause: another target took the name. Say so, and what to do.
        if (rt_get_adr(nam2num(HostInterfaceTaskName)) != 0)
            fprintf(stderr,
                    "The host interface task name %s is taken (another target runs): start this "
                    "one with -n NAME and -i PREFIX of its own.\n",
                    HostInterfaceTaskName);
        return reinterpret_cast<void*>(1);
    }
    rt_shared::publish(rt_HostInterfaceTask, self);
    if (!rt_report_started(&rt_HostInterfaceStarted)) {
        // Too late: the main task has ended the start-up without this task.
        rt_task_delete(self);
        return reinterpret_cast<void*>(1);
    }
    while (!rt_shared::load(endInterface)) {
        long request = 0;
        // Timed, so that a stop is seen within kIdlePoll without a message to wake the task.
        const long from = rt_receive_timed(0, &request, kIdlePoll);
        // A request word taken together with the stop gets no reply: its client's call fails
        // once this task is gone.
        if (rt_shared::load(endInterface)) break;
        if (from > 0) {
            rt_serve_request(static_cast<ZukaTask>(from), request);
        } else if (from != ZUKA_ETIMEDOUT) {
            // A receive the kernel refuses at once must not turn the loop into a spin.
            poll(nullptr, 0, kIdlePoll / 1000000);
        }
    }
    rt_make_soft_real_time();
    rt_task_delete(self);
    return nullptr;
}
