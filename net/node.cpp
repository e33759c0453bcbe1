/*
 * Turns calls on one remote node into requests through a port on its agent. open() must succeed
 * first, since it sets the node and port that the services use; the destructor gives the port
 * back. The kernel services go through call(), which packs their arguments as longs beside a word
 * that tells which are buffers. drain, peek, list and timing go through node_request() and check
 * the raw answer's size before they copy from it, so a malformed one ends as ZUKA_EINVAL.
 */
#include "net/node.h"

#include <arpa/inet.h>
#include <string.h>
#include <time.h>

#include "net/client.h"
#include "net/wire.h"
#include "zuka/gate.h"
#include "zuka/zuka.h"

namespace zuka::net {
namespace {

// Positions count the inner arguments from 1. In {2, 3, 0, 0} argument 2 points to the bytes to
// send and argument 3 is their size; the second pair says the same for bytes coming back, and 0, 0
// means none that way.
constexpr unsigned long kToNode23 = transfer_word({2, 3, 0, 0});
constexpr unsigned long kToCaller23 = transfer_word({0, 0, 2, 3});

const char* kind_text(uint32_t kind) {
    switch (static_cast<ObjectKind>(kind)) {
        case ObjectKind::Task:
            return "task";
        case ObjectKind::Sem:
            return "sem";
        case ObjectKind::Mbx:
            return "mbx";
    }
    // A kind outside the three makes list() refuse the whole answer.
    return nullptr;
}

}  // namespace

RemoteNode::~RemoteNode() {
    // port_ stays 0 until open() succeeds, so a failed open releases nothing.
    if (port_ > 0) release_port(node_, port_);
}

bool RemoteNode::open(const std::string& address, std::string& why) {
    in_addr a{};
    if (inet_aton(address.c_str(), &a) == 0 || a.s_addr == 0) {
        why = "not an IPv4 address: " + address;
        return false;
    }
    // Set before the request, because describe() puts the address into the failure text.
    address_ = address;
    node_ = a.s_addr;
    const long port = request_port(node_, nam2num("RTMON"));
    if (port <= 0) {
        why = describe(port) + (port == ZUKA_ETIMEDOUT ? " (is its agent running?)" : "");
        return false;
    }
    port_ = port;
    return true;
}

std::string RemoteNode::describe(long code) const {
    return "node " + address_ + ": " + zuka_error_text(code);
}

long RemoteNode::call(unsigned code, unsigned long transfer, std::vector<long> inner) {
    // The port sits above the low 18 bits and the service code within them: port 5 with code 3
    // gives 1310720 + 3 = 1310723. A code of 1 << 18 or more would change the port.
    const unsigned long word = (static_cast<unsigned long>(port_) << 18) | code;
    return remote_call(word, transfer, inner.data(), static_cast<int>(inner.size() * sizeof(long)));
}

long RemoteNode::get_adr(uint32_t name) {
    return call(ZS_GET_ADR, 0, {static_cast<long>(name)});
}

long RemoteNode::rpc(uint32_t task, long msg, long* reply) {
    return call(ZS_RPC, transfer_word({0, 0, 3, 4}),
                {static_cast<long>(task), msg, reinterpret_cast<long>(reply), sizeof(long)});
}

long RemoteNode::rpcx(uint32_t task, const void* smsg, void* rmsg, int ssize, int rsize) {
    // The pairs are smsg with ssize (2, 4) and rmsg with rsize (3, 5), so reordering the list
    // below means changing this word too.
    return call(ZS_RPCX, transfer_word({2, 4, 3, 5}),
                {static_cast<long>(task), reinterpret_cast<long>(smsg),
                 reinterpret_cast<long>(rmsg), ssize, rsize});
}

long RemoteNode::mbx_receive_if(uint32_t mbx, void* msg, int size) {
    return call(ZS_MBX_RECEIVE_IF, kToCaller23,
                {static_cast<long>(mbx), reinterpret_cast<long>(msg), size});
}

long RemoteNode::mbx_ovrwr_send(uint32_t mbx, const void* msg, int size) {
    return call(ZS_MBX_OVRWR_SEND, kToNode23,
                {static_cast<long>(mbx), reinterpret_cast<long>(msg), size});
}

long RemoteNode::drain(uint32_t mbx, int message, int most, std::vector<uint8_t>& out) {
    // A positive message size also keeps the remainder below from dividing by zero. With messages
    // of 16 and most 40, results 0, 16 and 32 pass, while 40 is refused because it leaves 8 over.
    if (message <= 0 || most < message) return ZUKA_EINVAL;
    const uint32_t inner[3] = {mbx, static_cast<uint32_t>(message), static_cast<uint32_t>(most)};
    std::vector<uint8_t> answer;
    const long r = node_request(port_, Op::Drain, inner, 3, answer);
    if (r < 0) return r;
    // The agent's word is checked against what came: whole messages, no more than asked for.
    if (static_cast<size_t>(r) != answer.size() || r > most || r % message != 0) return ZUKA_EINVAL;
    out.insert(out.end(), answer.begin(), answer.end());
    return r;
}

long RemoteNode::peek(uint32_t mbx, void* msg, int size) {
    // Size 0 would make the result for a message and the result for none the same number.
    if (size <= 0) return ZUKA_EINVAL;
    const uint32_t inner[2] = {mbx, static_cast<uint32_t>(size)};
    std::vector<uint8_t> answer;
    const long r = node_request(port_, Op::Peek, inner, 2, answer);
    if (r < 0) return r;
    // A message comes whole with the result 0, nothing with any other.
    if (r == 0 ? answer.size() != static_cast<size_t>(size) : (r != size || !answer.empty()))
        return ZUKA_EINVAL;
    if (r == 0) memcpy(msg, answer.data(), answer.size());
    return r;
}

long RemoteNode::list(std::vector<zuka::kernel::ObjectInfo>& out, int64_t* margin) {
    std::vector<uint8_t> answer;
    const long r = node_request(port_, Op::List, nullptr, 0, answer);
    if (r < 0) return r;
    ListHeader head{};
    if (answer.size() < sizeof head) return ZUKA_EINVAL;
    memcpy(&head, answer.data(), sizeof head);
    // The count is bounded before it is multiplied, and the exact size match keeps the loop's
    // copies inside the answer.
    if (head.count > kMaxRecords ||
        answer.size() != sizeof head + head.count * sizeof(ObjectRecord))
        return ZUKA_EINVAL;
    if (margin != nullptr) *margin = head.release_margin;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    // The agent sends ages, which become times on this node's own coarse clock. One reading serves
    // all records: at 5 s, an age of 2 s gives a last write at 3 s, and a negative age gives 0.
    const int64_t coarse = static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    out.clear();
    for (uint32_t i = 0; i < head.count; ++i) {
        ObjectRecord rec;
        memcpy(&rec, answer.data() + sizeof head + i * sizeof rec, sizeof rec);
        const char* kind = kind_text(rec.kind);
        if (kind == nullptr) return ZUKA_EINVAL;
        zuka::kernel::ObjectInfo o{};
        o.handle = rec.handle;
        o.name = rec.name;
        o.kind = kind;
        o.owner_pid = rec.owner_pid;
        o.owner_alive = (rec.flags & kOwnerAlive) != 0;
        o.priority = rec.priority;
        // The state may fill its field with no terminating zero.
        o.state.assign(rec.state, strnlen(rec.state, sizeof rec.state));
        o.hard = (rec.flags & kHard) != 0;
        o.count = rec.count;
        o.capacity = rec.capacity;
        o.held = rec.held;
        o.users = rec.users;
        o.sent = rec.sent;
        o.refused = rec.refused;
        o.busy = rec.busy;
        o.overwritten = rec.overwritten;
        o.last_write = rec.last_write_age >= 0 ? coarse - rec.last_write_age : 0;
        o.last_writer = rec.last_writer;
        o.busy_pid = rec.busy_pid;
        out.push_back(std::move(o));
    }
    return 0;
}

long RemoteNode::timing(uint32_t name, uint32_t flags, NodeTiming& out) {
    const uint32_t inner[2] = {name, flags};
    std::vector<uint8_t> answer;
    const long r = node_request(port_, Op::Timing, inner, 2, answer);
    if (r < 0) return r;
    TimingHeader head{};
    if (answer.size() < sizeof head) return ZUKA_EINVAL;
    memcpy(&head, answer.data(), sizeof head);
    if (head.bins != kTimingBins || head.tasks > kMaxTimingRecords ||
        head.programs > kMaxProgramRecords || r != static_cast<long>(head.tasks) ||
        answer.size() !=
            sizeof head + head.tasks * sizeof(TimingRecord) + head.programs * sizeof(ProgramRecord))
        return ZUKA_EINVAL;
    // Reset only after the checks, so a refused answer leaves the caller's data as it was.
    out = NodeTiming{};
    out.clock_ticks = head.clock_ticks;
    out.uptime_ns = head.uptime_ns;
    // One cursor walks both arrays: the program records begin where the task loop leaves it.
    const uint8_t* at = answer.data() + sizeof head;
    for (uint32_t i = 0; i < head.tasks; ++i, at += sizeof(TimingRecord)) {
        TimingRecord rec;
        memcpy(&rec, at, sizeof rec);
        out.tasks.push_back({rec.handle, rec.name, rec.owner_pid, (rec.flags & kTimingBusy) != 0,
                             timing_snapshot(rec)});
    }
    for (uint32_t i = 0; i < head.programs; ++i, at += sizeof(ProgramRecord)) {
        ProgramRecord rec;
        memcpy(&rec, at, sizeof rec);
        ProgramUse p{rec.pid, "", rec.cpu_ticks, rec.started_ticks};
        if ((rec.flags & kProgramKnown) != 0)
            p.name.assign(rec.name, strnlen(rec.name, sizeof rec.name));
        out.programs.push_back(std::move(p));
    }
    return r;
}

long RemoteNode::list_with_timing(std::vector<zuka::kernel::ObjectInfo>& out, int64_t* margin,
                                  NodeTiming* timing_out) {
    // list() gives 0 on success, but timing() gives a record count, so there only a negative
    // result is a failure.
    if (const long r = list(out, margin); r != 0) return r;
    NodeTiming t;
    if (const long r = timing(0, 0, t); r < 0) return r;
    // A task that came or went between the two answers shows without its record.
    for (zuka::kernel::ObjectInfo& o : out) {
        o.periodic = false;
        for (const TaskTiming& task : t.tasks) {
            // Handles are compared for tasks only, so a semaphore or mailbox never takes a timing
            // record.
            if (o.kind != "task" || task.handle != o.handle) continue;
            o.periodic = true;
            o.timing_busy = task.busy;
            o.timing = task.timing;
        }
    }
    // Moved out last, since the loop above still reads it.
    if (timing_out != nullptr) *timing_out = std::move(t);
    return 0;
}

}  // namespace zuka::net
