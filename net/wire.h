// What travels between a node's agent and its callers: one ZeroMQ frame per request and per
// reply, a fixed little-endian header followed by the inner argument block as 32-bit words and
// the bytes that go to the node (requests) or come back to the caller (replies).
//
// A request names its caller (a number the caller draws once per process), the agent session its
// port belongs to and a request id that the reply repeats, so a late reply to a request that was
// given up is recognised and dropped, and a port of an earlier session of the agent is refused.
#pragma once

#include <stdint.h>
#include <string.h>

namespace zuka::net {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire format is little-endian");

constexpr uint32_t kRequestMagic = 0x31524E5Au;  // "ZNR1"
constexpr uint32_t kReplyMagic = 0x31414E5Au;    // "ZNA1"

enum class Op : uint32_t {
    Heartbeat = 1,    // keeps the caller's ports; the reply carries the agent's session
    PortRequest = 2,  // `service` holds the id (an encoded name); the result is the port
    PortRelease = 3,  // `port` is released with everything obtained through it
    Call = 4,         // one service on the node's kernel
    List = 5,         // the node's objects for the tools: a ListHeader, then ObjectRecords
    Drain = 6,        // inner {mailbox, message bytes, most bytes}: whole messages taken now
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

struct ReplyHeader {
    uint32_t magic;
    uint32_t request;
    uint64_t session;
    int64_t result;
    uint32_t data_bytes;  // bytes to the caller that follow
    uint32_t unused;
};
static_assert(sizeof(ReplyHeader) == 32);

// The most words of an inner block, and the most bytes that travel either way in one call: the
// largest extended message of the host protocol fits many times over.
constexpr uint32_t kMaxInnerWords = 8;
constexpr uint32_t kMaxTransfer = 1u << 20;
constexpr size_t kMaxRequestBytes = sizeof(RequestHeader) + 4 * kMaxInnerWords + kMaxTransfer;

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
    char state[20];  // a task's state, NUL-padded
};
static_assert(sizeof(ObjectRecord) == 104);
enum class ObjectKind : uint32_t { Task = 1, Sem = 2, Mbx = 3 };
constexpr uint32_t kOwnerAlive = 1, kHard = 2;

struct ListHeader {
    uint32_t count;          // records that follow
    uint32_t truncated;      // 1: the node holds more than one answer carries
    int64_t release_margin;  // ns; -1 when the node could not tell
};
static_assert(sizeof(ListHeader) == 16);
constexpr uint32_t kMaxRecords = (kMaxTransfer - sizeof(ListHeader)) / sizeof(ObjectRecord);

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

// The port number of the agent's node that ZUKA_NET_PORT names, 7130 without it; 0 when the
// setting is no port number.
int net_port_from_environment();

}  // namespace zuka::net
