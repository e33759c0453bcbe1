// The node agent. One ROUTER socket serves every caller; each request is answered at once, by
// its id, with the result of the service run on this node's kernel. Nothing a caller sends is
// trusted: every frame is checked against its header, every length against the frame and the
// bounds, every port against the caller and the agent's session, before a word reaches the
// kernel, and a frame that fails a check is answered with an error.
//
// Ports are sessions: a port number carries its slot and that slot's generation, and every
// request repeats the session the port was granted in, which is drawn anew at each start, so a
// port of an earlier start is refused instead of being taken for a port of this one. A caller
// that stops sending (its heartbeat ends: it died, or its node is gone) loses its ports after
// kClientSilence, and with them its uses of this node's mailboxes.
#include "net/agent.h"

#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kernel/inspect.h"
#include "net/keys.h"
#include "net/proc_use.h"
#include "net/wire.h"
#include "zuka/clock.h"
#include "zuka/gate.h"
#include "zuka/zuka.h"

namespace zuka::net {
namespace {

constexpr int64_t kClientSilence = 3'000'000'000;  // ns without a request: the caller is gone
constexpr int64_t kRpcTimeout = 1'500'000'000;     // the longest a task may keep a remote rpc
constexpr uint32_t kPortSlots = 256;

// The services a remote caller may run: the inner block it sends, the transfer word that must
// come with it, and the block of the local call the agent makes for it (which may be longer: the
// local mailbox calls end with a word the remote block leaves out, and a blocking call becomes
// its timed form, so no caller keeps the agent longer than kRpcTimeout).
struct RemoteService {
    uint32_t code;
    uint32_t words;
    uint32_t transfer;
    unsigned local_code;
    unsigned local_words;
    bool timed;
};
constexpr uint32_t kToNode23 = transfer_word({2, 3, 0, 0});
constexpr uint32_t kToCaller23 = transfer_word({0, 0, 2, 3});
constexpr RemoteService kServices[] = {
    {ZS_TYPED_NAMED_MBX_INIT, 3, 0, ZS_TYPED_NAMED_MBX_INIT, 3, false},
    {ZS_NAMED_MBX_DELETE, 1, 0, ZS_NAMED_MBX_DELETE, 1, false},
    {ZS_MBX_SEND_IF, 3, kToNode23, ZS_MBX_SEND_IF, 4, false},
    {ZS_MBX_RECEIVE_IF, 3, kToCaller23, ZS_MBX_RECEIVE_IF, 4, false},
    {ZS_MBX_OVRWR_SEND, 3, kToNode23, ZS_MBX_OVRWR_SEND, 4, false},
    {ZS_GET_ADR, 1, 0, ZS_GET_ADR, 1, false},
    // task, message, reply word, its length (kRpcReplyBytes)
    {ZS_RPC, 4, transfer_word({0, 0, 3, 4}), ZS_RPC_TIMED, 3, true},
    // task, message, reply buffer, message length, reply length
    {ZS_RPCX, 5, transfer_word({2, 4, 3, 5}), ZS_RPCX_TIMED, 5, true},
};

const RemoteService* find_service(uint32_t code) {
    for (const RemoteService& s : kServices)
        if (s.code == code) return &s;
    return nullptr;
}

struct Port {
    uint32_t number = 0;  // 0: free
    uint32_t generation = 0;
    uint64_t client = 0;
    uint32_t id = 0;
    std::vector<uint32_t> mailboxes;  // one entry per use of a mailbox obtained through it
};

volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

class Agent {
  public:
    explicit Agent(uint64_t session) : session_(session), ports_(kPortSlots) {}

    // Answers one request frame; the reply goes into `reply`.
    void handle(const uint8_t* frame, size_t size, std::vector<uint8_t>& reply);
    void expire_silent(int64_t now);
    void release_all();

  private:
    int64_t port_request(uint64_t client, uint32_t id);
    int64_t port_release(uint64_t client, uint32_t number);
    Port* find_port(uint64_t client, uint64_t session, uint32_t number);
    int64_t call(const RequestHeader& h, const uint32_t* inner, const uint8_t* data,
                 std::vector<uint8_t>& out);
    int64_t list(const RequestHeader& h, std::vector<uint8_t>& out);
    int64_t drain(const RequestHeader& h, const uint32_t* inner, std::vector<uint8_t>& out);
    int64_t timing(const RequestHeader& h, const uint32_t* inner, std::vector<uint8_t>& out);
    void release(Port& p);

    uint64_t session_;
    std::vector<Port> ports_;
    std::map<uint64_t, int64_t> last_seen_;
};

void put_reply(std::vector<uint8_t>& reply, uint32_t request, uint64_t session, int64_t result,
               const std::vector<uint8_t>& data) {
    reply = encode_reply(request, session, result, data.data(), static_cast<uint32_t>(data.size()));
}

void Agent::handle(const uint8_t* frame, size_t size, std::vector<uint8_t>& reply) {
    std::vector<uint8_t> data;
    RequestHeader h{};
    if (size < sizeof h) {
        // Too short for a header: the request id is answered if the frame reaches it.
        uint32_t request = 0;
        if (size >= offsetof(RequestHeader, request) + sizeof request)
            memcpy(&request, frame + offsetof(RequestHeader, request), sizeof request);
        put_reply(reply, request, session_, ZUKA_EINVAL, data);
        return;
    }
    memcpy(&h, frame, sizeof h);
    const uint64_t expected = sizeof h + 4ull * h.inner_words + h.data_bytes;
    if (h.magic != kRequestMagic || h.inner_words > kMaxInnerWords || h.data_bytes > kMaxTransfer ||
        expected != size) {
        put_reply(reply, h.request, session_, ZUKA_EINVAL, data);
        return;
    }
    last_seen_[h.client] = now_ns();
    uint32_t inner[kMaxInnerWords] = {};
    memcpy(inner, frame + sizeof h, 4ull * h.inner_words);
    const uint8_t* bytes = frame + sizeof h + 4ull * h.inner_words;
    int64_t result = ZUKA_EINVAL;
    switch (static_cast<Op>(h.op)) {
        case Op::Heartbeat:
            result = 0;
            break;
        case Op::PortRequest:
            result = port_request(h.client, h.service);
            break;
        case Op::PortRelease:
            result = find_port(h.client, h.session, h.port) != nullptr
                         ? port_release(h.client, h.port)
                         : ZUKA_ESTALE;
            break;
        case Op::Call:
            result = call(h, inner, bytes, data);
            break;
        case Op::List:
            result = h.inner_words == 0 && h.data_bytes == 0 ? list(h, data) : ZUKA_EINVAL;
            break;
        case Op::Drain:
            result = h.inner_words == 3 && h.data_bytes == 0 ? drain(h, inner, data) : ZUKA_EINVAL;
            break;
        case Op::Timing:
            result = h.inner_words == 2 && h.data_bytes == 0 ? timing(h, inner, data) : ZUKA_EINVAL;
            break;
        default:
            result = ZUKA_ENOSYS;
            break;
    }
    put_reply(reply, h.request, session_, result, data);
}

int64_t Agent::port_request(uint64_t client, uint32_t id) {
    for (uint32_t i = 0; i < kPortSlots; ++i) {
        Port& p = ports_[i];
        if (p.number != 0) continue;
        p.generation = p.generation % 0x7FFFFFu + 1;
        p.number = p.generation * kPortSlots + i;
        p.client = client;
        p.id = id;
        p.mailboxes.clear();
        return p.number;
    }
    return ZUKA_ENOSPC;
}

Port* Agent::find_port(uint64_t client, uint64_t session, uint32_t number) {
    if (session != session_ || number == 0) return nullptr;
    Port& p = ports_[number % kPortSlots];
    if (p.number != number || p.client != client) return nullptr;
    return &p;
}

void Agent::release(Port& p) {
    for (uint32_t mbx : p.mailboxes)
        rt_named_mbx_delete(mbx);
    p.mailboxes.clear();
    p.number = 0;
    p.client = 0;
}

int64_t Agent::port_release(uint64_t client, uint32_t number) {
    Port& p = ports_[number % kPortSlots];
    if (p.number != number || p.client != client) return ZUKA_ESTALE;
    release(p);
    return 0;
}

int64_t Agent::call(const RequestHeader& h, const uint32_t* inner, const uint8_t* data,
                    std::vector<uint8_t>& out) {
    Port* port = find_port(h.client, h.session, h.port);
    if (port == nullptr) return ZUKA_ESTALE;
    const RemoteService* s = find_service(h.service);
    if (s == nullptr) return ZUKA_ENOSYS;
    Transfer t{};
    if (h.inner_words != s->words || h.transfer != s->transfer ||
        !decode_transfer(h.transfer, h.inner_words, &t))
        return ZUKA_EINVAL;
    long block[8] = {};
    for (uint32_t i = 0; i < s->words && i < s->local_words; ++i)
        block[i] = static_cast<long>(inner[i]);
    if (t.to_node_buf != 0) {
        if (inner[t.to_node_len - 1] != h.data_bytes) return ZUKA_EINVAL;
        block[t.to_node_buf - 1] = reinterpret_cast<long>(data);
    } else if (h.data_bytes != 0) {
        return ZUKA_EINVAL;
    }
    // An rpc's message and reply words are the 32-bit machine's, whatever this node's width:
    // the message comes sign-extended, and the reply goes back as 4 bytes.
    long rpc_reply = 0;
    if (t.to_caller_buf != 0) {
        const uint32_t n = inner[t.to_caller_len - 1];
        if (n > kMaxTransfer || (s->code == ZS_RPC && n != kRpcReplyBytes)) return ZUKA_EINVAL;
        out.assign(n, 0);
        block[t.to_caller_buf - 1] = s->code == ZS_RPC ? reinterpret_cast<long>(&rpc_reply)
                                                       : reinterpret_cast<long>(out.data());
    }
    if (s->code == ZS_RPC) block[1] = static_cast<int32_t>(inner[1]);
    // Only a use obtained through this port may be given up through it: another caller's use of
    // the same mailbox is the agent's too, and stays.
    auto use = port->mailboxes.end();
    if (s->code == ZS_NAMED_MBX_DELETE) {
        use = std::find(port->mailboxes.begin(), port->mailboxes.end(), inner[0]);
        if (use == port->mailboxes.end()) return ZUKA_EBADH;
    }
    unsigned words = s->local_words;
    if (s->timed) {
        block[words++] = static_cast<long>(static_cast<uint32_t>(kRpcTimeout));
        block[words++] = static_cast<long>(static_cast<uint64_t>(kRpcTimeout) >> 32);
    }
    long long result = 0;
    zuka_kernel_call(ZUKA_SRQ(s->local_code, words), block, &result);
    if (s->code == ZS_TYPED_NAMED_MBX_INIT && result > 0)
        port->mailboxes.push_back(static_cast<uint32_t>(result));
    if (s->code == ZS_NAMED_MBX_DELETE && result == 0) port->mailboxes.erase(use);
    if (s->code == ZS_RPC) {
        const int32_t word = static_cast<int32_t>(rpc_reply);
        memcpy(out.data(), &word, sizeof word);
    }
    // An answer that did not fill the caller's buffer sends nothing back.
    if (s->code == ZS_MBX_RECEIVE_IF && result != 0) out.clear();
    return result;
}

int64_t Agent::list(const RequestHeader& h, std::vector<uint8_t>& out) {
    if (find_port(h.client, h.session, h.port) == nullptr) return ZUKA_ESTALE;
    std::vector<zuka::kernel::ObjectInfo> objects;
    if (!zuka::kernel::list_objects(objects)) return ZUKA_EIO;
    ListHeader head{0, 0, -1};
    int64_t margin = 0;
    if (zuka::kernel::release_margin(&margin)) head.release_margin = margin;
    const size_t n = std::min<size_t>(objects.size(), kMaxRecords);
    head.count = static_cast<uint32_t>(n);
    head.truncated = n < objects.size() ? 1 : 0;
    out.assign(sizeof head + n * sizeof(ObjectRecord), 0);
    memcpy(out.data(), &head, sizeof head);
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    const int64_t coarse = static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    for (size_t i = 0; i < n; ++i) {
        const zuka::kernel::ObjectInfo& o = objects[i];
        ObjectRecord r{};
        r.handle = o.handle;
        r.name = o.name;
        r.kind = static_cast<uint32_t>(o.kind == "task"  ? ObjectKind::Task
                                       : o.kind == "sem" ? ObjectKind::Sem
                                                         : ObjectKind::Mbx);
        r.owner_pid = o.owner_pid;
        r.flags = (o.owner_alive ? kOwnerAlive : 0) | (o.hard ? kHard : 0);
        r.priority = o.priority;
        r.count = o.count;
        r.capacity = o.capacity;
        r.held = o.held;
        r.users = o.users;
        r.sent = o.sent;
        r.refused = o.refused;
        r.busy = o.busy;
        r.overwritten = o.overwritten;
        r.last_write_age = o.last_write != 0 ? std::max<int64_t>(0, coarse - o.last_write) : -1;
        r.last_writer = o.last_writer;
        strncpy(r.state, o.state.c_str(), sizeof r.state - 1);
        r.busy_pid = o.busy_pid;
        memcpy(out.data() + sizeof head + i * sizeof r, &r, sizeof r);
    }
    return static_cast<int64_t>(n);
}

// Takes whole messages of one size without waiting, at most the bytes asked for, so that a tool
// drains a scope's stream in one trip instead of one trip a sample.
int64_t Agent::drain(const RequestHeader& h, const uint32_t* inner, std::vector<uint8_t>& out) {
    if (find_port(h.client, h.session, h.port) == nullptr) return ZUKA_ESTALE;
    const uint32_t mbx = inner[0], message = inner[1], most = inner[2];
    if (message == 0 || most < message || most > kMaxTransfer) return ZUKA_EINVAL;
    out.assign(most - most % message, 0);
    size_t taken = 0;
    while (taken + message <= out.size()) {
        const int r = rt_mbx_receive_if(mbx, out.data() + taken, static_cast<int>(message));
        if (r != 0) {
            // Nothing taken yet and the mailbox refused: its answer is the caller's.
            if (taken == 0 && r < 0 && r != ZUKA_EWOULDBLOCK) {
                out.clear();
                return r;
            }
            break;
        }
        taken += message;
    }
    out.resize(taken);
    return static_cast<int64_t>(taken);
}

// The timing records of the node's periodic tasks, for `zuka --node ADDR timing | ls -l | top`:
// of one task by name, or of every one with the programs that own the node's objects.
int64_t Agent::timing(const RequestHeader& h, const uint32_t* inner, std::vector<uint8_t>& out) {
    if (find_port(h.client, h.session, h.port) == nullptr) return ZUKA_ESTALE;
    const uint32_t name = inner[0], flags = inner[1];
    if ((flags & ~kTimingReset) != 0 || (name == 0 && flags != 0)) return ZUKA_EINVAL;
    TimingHeader head{0, 0, 0, kTimingBins, sysconf(_SC_CLK_TCK), uptime_ns()};
    std::vector<TimingRecord> tasks;
    std::vector<ProgramRecord> programs;
    if (name != 0) {
        zuka::kernel::TimingSnapshot t{};
        int32_t owner = 0;
        const int got = zuka::kernel::task_timing(name, &t, &owner);
        if (got == -1) return ZUKA_EBADH;
        TimingRecord r = timing_record(t);
        r.name = name;
        r.owner_pid = owner;
        r.flags = got == -2 ? kTimingBusy : 0;
        tasks.push_back(r);
        if (got == 0 && (flags & kTimingReset) != 0) zuka::kernel::reset_task_timing(name);
    } else {
        std::vector<zuka::kernel::ObjectInfo> objects;
        if (!zuka::kernel::list_objects(objects)) return ZUKA_EIO;
        std::map<int32_t, bool> owners;  // pid: alive
        for (const zuka::kernel::ObjectInfo& o : objects) {
            owners[o.owner_pid] = o.owner_alive;
            if (o.kind != "task" || !o.periodic) continue;
            if (tasks.size() == kMaxTimingRecords) {
                head.truncated = 1;
                continue;
            }
            TimingRecord r = timing_record(o.timing);
            r.handle = o.handle;
            r.name = o.name;
            r.owner_pid = o.owner_pid;
            r.flags = o.timing_busy ? kTimingBusy : 0;
            tasks.push_back(r);
        }
        for (const auto& [pid, alive] : owners) {
            if (programs.size() == kMaxProgramRecords) {
                head.truncated = 1;
                break;
            }
            ProgramRecord p{pid, 0, 0, 0, {}};
            const ProcUse u = alive ? proc_use(pid) : ProcUse{};
            if (!u.name.empty()) {
                p.flags = kProgramKnown;
                p.cpu_ticks = u.ticks;
                p.started_ticks = u.started;
                strncpy(p.name, u.name.c_str(), sizeof p.name - 1);
            }
            programs.push_back(p);
        }
    }
    head.tasks = static_cast<uint32_t>(tasks.size());
    head.programs = static_cast<uint32_t>(programs.size());
    const size_t task_bytes = tasks.size() * sizeof(TimingRecord);
    out.assign(sizeof head + task_bytes + programs.size() * sizeof(ProgramRecord), 0);
    memcpy(out.data(), &head, sizeof head);
    if (!tasks.empty()) memcpy(out.data() + sizeof head, tasks.data(), task_bytes);
    if (!programs.empty())
        memcpy(out.data() + sizeof head + task_bytes, programs.data(),
               programs.size() * sizeof(ProgramRecord));
    return static_cast<int64_t>(tasks.size());
}

void Agent::expire_silent(int64_t now) {
    for (auto it = last_seen_.begin(); it != last_seen_.end();) {
        if (now - it->second < kClientSilence) {
            ++it;
            continue;
        }
        for (Port& p : ports_)
            if (p.number != 0 && p.client == it->first) release(p);
        it = last_seen_.erase(it);
    }
}

void Agent::release_all() {
    for (Port& p : ports_)
        if (p.number != 0) release(p);
}

// ZeroMQ asks the handler bound here whether a caller may connect (its ZAP protocol, one request
// a connection): a caller off loopback comes in only with a CURVE key on the allowed list.
constexpr const char* kZapEndpoint = "inproc://zeromq.zap.01";

class Gatekeeper {
  public:
    explicit Gatekeeper(std::vector<PublicKey> allowed) : allowed_(std::move(allowed)) {}

    // Answers one request waiting on the handler's socket.
    void answer(void* zap) {
        // version, request id, domain, address, routing id, mechanism, credentials...
        std::vector<std::string> parts;
        for (bool more = true; more;) {
            zmq_msg_t m;
            zmq_msg_init(&m);
            if (zmq_msg_recv(&m, zap, ZMQ_DONTWAIT) < 0) {
                zmq_msg_close(&m);
                break;
            }
            if (parts.size() < 8 && zmq_msg_size(&m) <= 256)
                parts.emplace_back(static_cast<const char*>(zmq_msg_data(&m)), zmq_msg_size(&m));
            more = zmq_msg_more(&m) != 0;
            zmq_msg_close(&m);
        }
        if (parts.empty()) return;
        const bool well_formed = parts.size() == 7 && parts[0] == "1.0";
        const bool allowed = well_formed && parts[5] == "CURVE" && parts[6].size() == 32 &&
                             std::any_of(allowed_.begin(), allowed_.end(), [&](const PublicKey& k) {
                                 return memcmp(k.data(), parts[6].data(), 32) == 0;
                             });
        if (!allowed)
            fprintf(stderr, "zuka net: refused a caller from %s: %s\n",
                    well_formed ? parts[3].c_str() : "(unknown)",
                    !well_formed          ? "malformed authentication request"
                    : parts[5] != "CURVE" ? "it does not authenticate with CURVE"
                                          : "its key is not on the allowed list");
        const std::string reply[6] = {"1.0",
                                      parts.size() > 1 ? parts[1] : "",
                                      allowed ? "200" : "400",
                                      allowed ? "OK" : "not allowed",
                                      "",
                                      ""};
        for (int i = 0; i < 6; ++i)
            zmq_send(zap, reply[i].data(), reply[i].size(), i < 5 ? ZMQ_SNDMORE : 0);
    }

  private:
    std::vector<PublicKey> allowed_;
};

uint64_t draw_session() {
    uint64_t s = 0;
    while (s == 0)
        if (getrandom(&s, sizeof s, 0) != sizeof s) s = static_cast<uint64_t>(now_ns());
    return s;
}

}  // namespace

int serve(const ServeOptions& options) {
    const int port = options.port != 0 ? options.port : net_port_from_environment();
    if (port == 0) {
        fprintf(stderr, "zuka net: ZUKA_NET_PORT is not a port number (1 to 65535)\n");
        return 1;
    }
    // Off loopback only callers with an allowed key come in, and only through CURVE.
    const bool secured = !is_loopback_address(options.bind);
    const std::string keys = options.keys_dir.empty() ? keys_directory() : options.keys_dir;
    std::string secret_key, why;
    std::vector<PublicKey> allowed;
    if (secured && (!read_secret_key(keys + "/server.key", secret_key, why) ||
                    !read_allowed(keys + "/allowed", allowed, why))) {
        fprintf(stderr,
                "zuka net: %s is no loopback address, which needs CURVE keys: %s ('zuka net "
                "keygen' makes them)\n",
                options.bind.c_str(), why.c_str());
        return 1;
    }
    // The agent is a task, so that it can carry remote rpcs to this node's tasks.
    const ZukaTask self = rt_task_init_schmod(0, 60, 0, 0, 0, 0xFF);
    if (self == 0) {
        fprintf(stderr, "zuka net: cannot become a task of this node's domain\n");
        return 1;
    }
    void* ctx = zmq_ctx_new();
    // The handler is bound before the agent listens, so no connection comes in unchecked.
    void* zap = nullptr;
    if (secured) {
        zap = zmq_socket(ctx, ZMQ_REP);
        const int zero = 0;
        zmq_setsockopt(zap, ZMQ_LINGER, &zero, sizeof zero);
        zmq_bind(zap, kZapEndpoint);
    }
    Gatekeeper gatekeeper(std::move(allowed));
    void* router = zmq_socket(ctx, ZMQ_ROUTER);
    if (secured) {
        const int one = 1;
        zmq_setsockopt(router, ZMQ_CURVE_SERVER, &one, sizeof one);
        zmq_setsockopt(router, ZMQ_CURVE_SECRETKEY, secret_key.data(), secret_key.size());
        zmq_setsockopt(router, ZMQ_ZAP_DOMAIN, "zuka", 4);
        explicit_bzero(secret_key.data(), secret_key.size());
    }
    const int zero = 0;
    const int64_t max_frame = static_cast<int64_t>(kMaxRequestBytes);
    const int hwm = 1000;
    zmq_setsockopt(router, ZMQ_LINGER, &zero, sizeof zero);
    zmq_setsockopt(router, ZMQ_MAXMSGSIZE, &max_frame, sizeof max_frame);
    zmq_setsockopt(router, ZMQ_SNDHWM, &hwm, sizeof hwm);
    zmq_setsockopt(router, ZMQ_RCVHWM, &hwm, sizeof hwm);
    const std::string endpoint = "tcp://" + options.bind + ":" + std::to_string(port);
    if (zmq_bind(router, endpoint.c_str()) != 0) {
        fprintf(stderr, "zuka net: cannot listen on %s: %s\n", endpoint.c_str(),
                zmq_strerror(zmq_errno()));
        zmq_close(router);
        if (zap != nullptr) zmq_close(zap);
        zmq_ctx_term(ctx);
        rt_task_delete(self);
        return 1;
    }
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    const uint64_t session = draw_session();
    printf("zuka net: serving on %s (session %016llx%s)\n", endpoint.c_str(),
           static_cast<unsigned long long>(session), secured ? ", CURVE" : "");
    fflush(stdout);

    Agent agent(session);
    std::vector<uint8_t> reply;
    while (!g_stop) {
        zmq_pollitem_t items[2] = {{router, 0, ZMQ_POLLIN, 0}, {zap, 0, ZMQ_POLLIN, 0}};
        if (zmq_poll(items, zap != nullptr ? 2 : 1, 200) < 0 && zmq_errno() != EINTR) break;
        if (zap != nullptr && (items[1].revents & ZMQ_POLLIN)) gatekeeper.answer(zap);
        // Everything that came is answered before silent callers are judged, so a heartbeat
        // that waited in the queue (a stopped agent resumed) still counts.
        for (;;) {
            // A request is the caller's routing id and one frame; a message of any other shape
            // is read whole and answered as malformed.
            std::vector<zmq_msg_t> parts;
            for (bool more = true; more;) {
                parts.emplace_back();
                zmq_msg_init(&parts.back());
                const int flags = parts.size() == 1 ? ZMQ_DONTWAIT : 0;
                if (zmq_msg_recv(&parts.back(), router, flags) < 0) {
                    zmq_msg_close(&parts.back());
                    parts.pop_back();
                    break;
                }
                more = zmq_msg_more(&parts.back()) != 0;
            }
            if (parts.empty()) break;
            if (parts.size() == 2) {
                agent.handle(static_cast<const uint8_t*>(zmq_msg_data(&parts[1])),
                             zmq_msg_size(&parts[1]), reply);
            } else {
                put_reply(reply, 0, session, ZUKA_EINVAL, {});
            }
            zmq_send(router, zmq_msg_data(&parts[0]), zmq_msg_size(&parts[0]),
                     ZMQ_SNDMORE | ZMQ_DONTWAIT);
            zmq_send(router, reply.data(), reply.size(), ZMQ_DONTWAIT);
            for (zmq_msg_t& m : parts)
                zmq_msg_close(&m);
        }
        agent.expire_silent(now_ns());
    }
    agent.release_all();
    zmq_close(router);
    if (zap != nullptr) zmq_close(zap);
    zmq_ctx_term(ctx);
    rt_task_delete(self);
    printf("zuka net: stopped\n");
    return 0;
}

}  // namespace zuka::net
