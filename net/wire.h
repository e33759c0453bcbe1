// What travels between a node's agent and its callers: one ZeroMQ frame per request and per
// reply, a fixed little-endian header followed by the inner argument block as 32-bit words and
// the bytes that go to the node (requests) or come back to the caller (replies).
//
// No field is a machine word: every one has a fixed width and sits at a fixed offset (pinned
// below), 8-byte fields at offsets that are multiples of 8 and every record a multiple of 8
// bytes long, so the 32-bit build, where a 64-bit field aligns to 4 within a struct, lays the
// structs out byte for byte as the 64-bit build does, and a node of either width talks to a
// caller of either width. The frames are the structs' bytes on this little-endian machine.
//
// A request names its caller (a number the caller draws once per process), the agent session its
// port belongs to and a request id that the reply repeats, so a late reply to a request that was
// given up is recognised and dropped, and a port of an earlier session of the agent is refused.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "kernel/timing.h"

namespace zuka::net {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire format is little-endian");

constexpr uint32_t kRequestMagic = 0x32524E5Au;  // "ZNR2"
constexpr uint32_t kReplyMagic = 0x32414E5Au;    // "ZNA2"

enum class Op : uint32_t {
    Heartbeat = 1,    // keeps the caller's ports; the reply carries the agent's session
    PortRequest = 2,  // `service` holds the id (an encoded name); the result is the port
    PortRelease = 3,  // `port` is released with everything obtained through it
    Call = 4,         // one service on the node's kernel
    List = 5,         // the node's objects for the tools: a ListHeader, then ObjectRecords
    Drain = 6,        // inner {mailbox, message bytes, most bytes}: whole messages taken now
    // inner {task name, flags}: the timing of that periodic task (name 0: of every periodic
    // task, and the programs that own the node's objects): a TimingHeader, TimingRecords, then
    // ProgramRecords. kTimingReset in flags starts the named task's record again afterwards.
    Timing = 7,
    // inner {mailbox, message bytes}: a copy of the oldest whole message, left in the mailbox
    // for its reader; the result is 0 with the message, or the size when none is whole.
    Peek = 8,
};

struct RequestHeader {
    uint32_t magic;
    uint32_t op;
    uint64_t client;   // the caller's number
    uint64_t session;  // the agent session the port was granted in
    uint32_t request;  // repeated in the reply
    uint32_t port;
    uint32_t service;  // Call: the service code; PortRequest: the id
    uint32_t transfer;
    uint32_t inner_words;  // 32-bit words of the inner block that follow the header
    uint32_t data_bytes;   // bytes to the node that follow the inner block
};
static_assert(sizeof(RequestHeader) == 48);
static_assert(offsetof(RequestHeader, client) == 8 && offsetof(RequestHeader, session) == 16 &&
              offsetof(RequestHeader, request) == 24 && offsetof(RequestHeader, port) == 28 &&
              offsetof(RequestHeader, service) == 32 && offsetof(RequestHeader, transfer) == 36 &&
              offsetof(RequestHeader, inner_words) == 40 &&
              offsetof(RequestHeader, data_bytes) == 44);

struct ReplyHeader {
    uint32_t magic;
    uint32_t request;
    uint64_t session;
    int64_t result;
    uint32_t data_bytes;  // bytes to the caller that follow
    uint32_t unused;
};
static_assert(sizeof(ReplyHeader) == 32);
static_assert(offsetof(ReplyHeader, request) == 4 && offsetof(ReplyHeader, session) == 8 &&
              offsetof(ReplyHeader, result) == 16 && offsetof(ReplyHeader, data_bytes) == 24);

// The most words of an inner block, and the most bytes that travel either way in one call: the
// largest extended message of the host protocol fits many times over.
constexpr uint32_t kMaxInnerWords = 8;
constexpr uint32_t kMaxTransfer = 1u << 20;
constexpr size_t kMaxRequestBytes = sizeof(RequestHeader) + 4 * kMaxInnerWords + kMaxTransfer;

// A remote rpc's reply word travels as 4 bytes, a signed 32-bit value: the word of the 32-bit
// machine, which the host protocol's replies fit (handles stay below 2^28). The caller's side
// sign-extends it into a long of its own width; the inner block names 4 as its length.
constexpr uint32_t kRpcReplyBytes = 4;

// What a tool on another node sees of an object (`zuka --node ADDR ls`, rtmon's scope mailboxes).
struct ObjectRecord {
    uint32_t handle;
    uint32_t name;
    uint32_t kind;  // ObjectKind
    int32_t owner_pid;
    uint32_t flags;  // kOwnerAlive, kHard
    int32_t priority;
    int32_t count;
    uint32_t capacity, held, users;
    uint64_t sent, refused, busy, overwritten;
    int64_t last_write_age;  // ns from the last stored message to the listing; -1: none yet
    int32_t last_writer;
    char state[20];    // a task's state, NUL-padded
    int32_t busy_pid;  // a stopped program that holds the object up, 0 none
    uint32_t unused;
};
static_assert(sizeof(ObjectRecord) == 112);
static_assert(offsetof(ObjectRecord, kind) == 8 && offsetof(ObjectRecord, flags) == 16 &&
              offsetof(ObjectRecord, capacity) == 28 && offsetof(ObjectRecord, sent) == 40 &&
              offsetof(ObjectRecord, overwritten) == 64 &&
              offsetof(ObjectRecord, last_write_age) == 72 &&
              offsetof(ObjectRecord, last_writer) == 80 && offsetof(ObjectRecord, state) == 84 &&
              offsetof(ObjectRecord, busy_pid) == 104);
enum class ObjectKind : uint32_t { Task = 1, Sem = 2, Mbx = 3 };
constexpr uint32_t kOwnerAlive = 1, kHard = 2;

struct ListHeader {
    uint32_t count;          // records that follow
    uint32_t truncated;      // 1: the node holds more than one answer carries
    int64_t release_margin;  // ns; -1 when the node could not tell
};
static_assert(sizeof(ListHeader) == 16 && offsetof(ListHeader, release_margin) == 8);
constexpr uint32_t kMaxRecords = (kMaxTransfer - sizeof(ListHeader)) / sizeof(ObjectRecord);

// The answer to Op::Timing.
struct TimingHeader {
    uint32_t tasks;       // TimingRecords that follow
    uint32_t programs;    // ProgramRecords that follow them
    uint32_t truncated;   // 1: the node holds more than one answer carries
    uint32_t bins;        // kTimingBins: the lateness histogram's bins in each record
    int64_t clock_ticks;  // the node's clock ticks a second, in which ProgramRecords count
    int64_t uptime_ns;    // since the node's boot
};
static_assert(sizeof(TimingHeader) == 32 && offsetof(TimingHeader, clock_ticks) == 16 &&
              offsetof(TimingHeader, uptime_ns) == 24);

// A periodic task's timing record, as `zuka timing` and `zuka ls -l` show it.
constexpr uint32_t kTimingBins = 208;
constexpr uint32_t kTimingBusy = 1;   // TimingRecord flags: no consistent copy could be taken
constexpr uint32_t kTimingReset = 1;  // Op::Timing flags
struct TimingRecord {
    uint32_t handle;
    uint32_t name;
    uint32_t flags;  // kTimingBusy
    int32_t owner_pid;
    int64_t period;
    uint64_t steps;
    int64_t late_last, late_min, late_max, late_sum;
    uint64_t exec_count;
    int64_t exec_last, exec_max, exec_sum;
    uint64_t overruns, skipped;
    uint64_t worst_step;
    int64_t worst_at;
    uint64_t overrun_step;
    int64_t overrun_at;
    uint64_t hist[kTimingBins];
};
static_assert(sizeof(TimingRecord) == 16 + 16 * 8 + kTimingBins * 8);
static_assert(offsetof(TimingRecord, period) == 16 && offsetof(TimingRecord, exec_count) == 64 &&
              offsetof(TimingRecord, overruns) == 96 && offsetof(TimingRecord, overrun_at) == 136 &&
              offsetof(TimingRecord, hist) == 144);

// A program that owns objects of the node, as the node's /proc tells of it (`zuka top`).
constexpr uint32_t kProgramKnown = 1;  // ProgramRecord flags: /proc knows it (else it is gone)
struct ProgramRecord {
    int32_t pid;
    uint32_t flags;          // kProgramKnown
    uint64_t cpu_ticks;      // user and system time
    uint64_t started_ticks;  // after boot
    char name[24];           // its command name, NUL-padded
};
static_assert(sizeof(ProgramRecord) == 48 && offsetof(ProgramRecord, cpu_ticks) == 8 &&
              offsetof(ProgramRecord, started_ticks) == 16 && offsetof(ProgramRecord, name) == 24);
// Both kinds of record share one answer's bytes.
constexpr uint32_t kMaxTimingRecords = 256;
constexpr uint32_t kMaxProgramRecords = 1024;
static_assert(sizeof(TimingHeader) + kMaxTimingRecords * sizeof(TimingRecord) +
                  kMaxProgramRecords * sizeof(ProgramRecord) <=
              kMaxTransfer);

// The transfer word of a remote call says which inner words (numbered from 1) point at bytes
// that travel and which word holds their length: bits 3-5 and 6-8 for bytes that go to the node,
// bits 19-21 and 22-24 for bytes that the node's answer fills. Nothing else may be set.
struct Transfer {
    unsigned to_node_buf, to_node_len;      // 0: none
    unsigned to_caller_buf, to_caller_len;  // 0: none
};
constexpr uint32_t transfer_word(const Transfer& t) {
    return (t.to_node_buf << 3) | (t.to_node_len << 6) | (t.to_caller_buf << 19) |
           (t.to_caller_len << 22);
}
// False when bits outside the four fields are set, a field names a word past the block, a buffer
// comes without its length (or the other way round), or two fields name the same word.
inline bool decode_transfer(uint64_t word, unsigned inner_words, Transfer* t) {
    if ((word & ~static_cast<uint64_t>(transfer_word({7, 7, 7, 7}))) != 0) return false;
    *t = {static_cast<unsigned>(word >> 3) & 7u, static_cast<unsigned>(word >> 6) & 7u,
          static_cast<unsigned>(word >> 19) & 7u, static_cast<unsigned>(word >> 22) & 7u};
    const unsigned f[4] = {t->to_node_buf, t->to_node_len, t->to_caller_buf, t->to_caller_len};
    if ((f[0] == 0) != (f[1] == 0) || (f[2] == 0) != (f[3] == 0)) return false;
    for (int i = 0; i < 4; ++i) {
        if (f[i] > inner_words) return false;
        for (int j = 0; j < i; ++j)
            if (f[i] != 0 && f[i] == f[j]) return false;
    }
    return true;
}

static_assert(kTimingBins == static_cast<uint32_t>(zuka::kernel::kTimingBins));

// A task's timing record and the tools' copy of it, field for field.
inline TimingRecord timing_record(const zuka::kernel::TimingSnapshot& t) {
    TimingRecord r{};
    r.period = t.period;
    r.steps = t.steps;
    r.late_last = t.late_last;
    r.late_min = t.late_min;
    r.late_max = t.late_max;
    r.late_sum = t.late_sum;
    r.exec_count = t.exec_count;
    r.exec_last = t.exec_last;
    r.exec_max = t.exec_max;
    r.exec_sum = t.exec_sum;
    r.overruns = t.overruns;
    r.skipped = t.skipped;
    r.worst_step = t.worst_step;
    r.worst_at = t.worst_at;
    r.overrun_step = t.overrun_step;
    r.overrun_at = t.overrun_at;
    memcpy(r.hist, t.hist, sizeof r.hist);
    return r;
}

inline zuka::kernel::TimingSnapshot timing_snapshot(const TimingRecord& r) {
    zuka::kernel::TimingSnapshot t{};
    t.period = r.period;
    t.steps = r.steps;
    t.late_last = r.late_last;
    t.late_min = r.late_min;
    t.late_max = r.late_max;
    t.late_sum = r.late_sum;
    t.exec_count = r.exec_count;
    t.exec_last = r.exec_last;
    t.exec_max = r.exec_max;
    t.exec_sum = r.exec_sum;
    t.overruns = r.overruns;
    t.skipped = r.skipped;
    t.worst_step = r.worst_step;
    t.worst_at = r.worst_at;
    t.overrun_step = r.overrun_step;
    t.overrun_at = r.overrun_at;
    memcpy(t.hist, r.hist, sizeof t.hist);
    return t;
}

// A request frame: the header (whose counts are set here), the inner block and the bytes to the
// node.
inline std::vector<uint8_t> encode_request(RequestHeader h, const uint32_t* inner, uint32_t words,
                                           const void* data, uint32_t bytes) {
    h.inner_words = words;
    h.data_bytes = bytes;
    std::vector<uint8_t> f(sizeof h + 4ull * words + bytes);
    memcpy(f.data(), &h, sizeof h);
    if (words != 0) memcpy(f.data() + sizeof h, inner, 4ull * words);
    if (bytes != 0) memcpy(f.data() + sizeof h + 4ull * words, data, bytes);
    return f;
}

// A request frame read back: false when it is shorter than its header, its magic is wrong, its
// counts pass the bounds or do not add up to its size. `data` points into the frame.
inline bool decode_request(const uint8_t* frame, size_t size, RequestHeader* h,
                           uint32_t (&inner)[kMaxInnerWords], const uint8_t** data) {
    if (size < sizeof *h) return false;
    memcpy(h, frame, sizeof *h);
    if (h->magic != kRequestMagic || h->inner_words > kMaxInnerWords ||
        h->data_bytes > kMaxTransfer || sizeof *h + 4ull * h->inner_words + h->data_bytes != size)
        return false;
    memset(inner, 0, sizeof inner);
    memcpy(inner, frame + sizeof *h, 4ull * h->inner_words);
    *data = frame + sizeof *h + 4ull * h->inner_words;
    return true;
}

inline std::vector<uint8_t> encode_reply(uint32_t request, uint64_t session, int64_t result,
                                         const void* data, uint32_t bytes) {
    const ReplyHeader r{kReplyMagic, request, session, result, bytes, 0};
    std::vector<uint8_t> f(sizeof r + bytes);
    memcpy(f.data(), &r, sizeof r);
    if (bytes != 0) memcpy(f.data() + sizeof r, data, bytes);
    return f;
}

// A reply frame read back: false when it is no whole reply. `data` points into the frame.
inline bool decode_reply(const uint8_t* frame, size_t size, ReplyHeader* r, const uint8_t** data) {
    if (size < sizeof *r) return false;
    memcpy(r, frame, sizeof *r);
    if (r->magic != kReplyMagic || r->data_bytes > kMaxTransfer ||
        r->data_bytes != size - sizeof *r)
        return false;
    *data = frame + sizeof *r;
    return true;
}

// The port number of the agent's node that ZUKA_NET_PORT names, 7130 without it; 0 when the
// setting is no port number.
int net_port_from_environment();

}  // namespace zuka::net
