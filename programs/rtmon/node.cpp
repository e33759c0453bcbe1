/*
 * Carries rtmon's requests, listings and mailbox drains either straight into the local kernel or
 * over a port to another node's agent. Locally, ready() makes the task that the destructor
 * deletes. Remotely, ready() opens the port, and until it has succeeded once the calls return
 * ZUKA_ENONODE. Each remote call works on its own shared copy of the port, so threads can call
 * side by side while one of them swaps in a new port.
 */
#include "programs/rtmon/node.h"

#include "net/proc_use.h"

namespace rtmon {
namespace {

// The most bytes one take brings: a drain of a scope stream in one network trip.
constexpr int kTakeBytes = 64 * 1024;

}  // namespace

LocalNode::~LocalNode() {
    // self_ stays 0 when ready() was not called or got no task, so there is nothing to delete.
    if (self_ != 0) rt_task_delete(self_);
}

bool LocalNode::ready(std::string& why) {
    if (!zuka::kernel::attached()) {
        why.clear();  // the kernel said why
        return false;
    }
    self_ = rt_task_init_schmod(0, 50, 0, 0, 0, cpus_);
    if (self_ == 0) why = "cannot become a task of the kernel: its object table is full";
    return self_ != 0;
}

long LocalNode::rpc(ZukaTask task, long msg, long* reply, RTIME timeout) {
    return rt_rpc_timed(task, msg, reply, timeout);
}

long LocalNode::rpcx(ZukaTask task, const void* smsg, void* rmsg, int ssize, int rsize,
                     RTIME timeout) {
    return rt_rpcx_timed(task, smsg, rmsg, ssize, rsize, timeout);
}

long LocalNode::take(ZukaMbx mbx, int message, std::vector<uint8_t>& out) {
    const size_t start = out.size();
    long taken = 0;
    while (taken + message <= kTakeBytes) {
        // Room for one more message is made first, so that the receive writes straight into the
        // end of out.
        out.resize(start + static_cast<size_t>(taken + message));
        const int r = rt_mbx_receive_if(mbx, out.data() + start + taken, message);
        if (r != 0) {
            out.resize(start + static_cast<size_t>(taken));
            // A positive result is the size of a whole message that is not there yet.
            if (taken == 0 && r < 0 && r != ZUKA_EWOULDBLOCK) return r;
            // A failure after the first message is not reported here: the bytes already taken are
            // returned.
            break;
        }
        taken += message;
    }
    return taken;
}

bool LocalNode::list(std::vector<zuka::kernel::ObjectInfo>& out) {
    return zuka::kernel::list_objects(out);
}

bool LocalNode::census(std::vector<zuka::kernel::ObjectInfo>& out,
                       std::map<int32_t, std::string>& programs) {
    if (!zuka::kernel::list_objects(out)) return false;
    // Each live owner is looked up once, however many objects it has; a pid already in programs
    // keeps its name.
    for (const auto& o : out)
        if (o.owner_alive && programs.count(o.owner_pid) == 0)
            programs[o.owner_pid] = zuka::net::proc_use(o.owner_pid).name;
    return true;
}

bool RemoteNode::ready(std::string& why) {
    auto fresh = std::make_shared<zuka::net::RemoteNode>();
    // Opened before the lock is taken, so other threads do not wait on the network for port(). A
    // failed open leaves the old port in place.
    if (!fresh->open(address_, why)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    port_ = std::move(fresh);  // an old port goes back to the agent with its last user
    return true;
}

RemoteNode::Port RemoteNode::port() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return port_;
}

template <class Call>
long RemoteNode::through_port(Call call) {
    const Port used = port();
    if (used == nullptr) return ZUKA_ENONODE;
    const long result = call(*used);
    if (result != ZUKA_ESTALE) return result;
    // One thread renews; the others that met the same stale port find it renewed.
    std::lock_guard<std::mutex> renewing(renewing_);
    std::string why;
    // If threads A and B both fail on port P, A swaps in Q; B then finds Q, not P, and opens
    // nothing. The copy in used keeps P alive, so a new port cannot have its address. ready()
    // takes mutex_ while renewing_ is held, so never lock them the other way round.
    if (port() == used) ready(why);
    return result;
}

long RemoteNode::get_adr(uint32_t name) {
    return through_port([&](zuka::net::RemoteNode& n) { return n.get_adr(name); });
}

// The agent keeps a task's answer within its own bound, and the call library bounds the trip.
long RemoteNode::rpc(ZukaTask task, long msg, long* reply, RTIME) {
    return through_port([&](zuka::net::RemoteNode& n) { return n.rpc(task, msg, reply); });
}

long RemoteNode::rpcx(ZukaTask task, const void* smsg, void* rmsg, int ssize, int rsize, RTIME) {
    return through_port(
        [&](zuka::net::RemoteNode& n) { return n.rpcx(task, smsg, rmsg, ssize, rsize); });
}

long RemoteNode::take(ZukaMbx mbx, int message, std::vector<uint8_t>& out) {
    if (message <= 0 || message > kTakeBytes) return ZUKA_EINVAL;
    return through_port([&](zuka::net::RemoteNode& n) {
        // The limit is cut to whole messages: for 24 bytes, 65536 - 16 = 65520, or 2730 messages.
        // The check above keeps zero out of the remainder.
        return n.drain(mbx, message, kTakeBytes - kTakeBytes % message, out);
    });
}

bool RemoteNode::list(std::vector<zuka::kernel::ObjectInfo>& out) {
    return through_port([&](zuka::net::RemoteNode& n) { return n.list(out, nullptr); }) == 0;
}

bool RemoteNode::census(std::vector<zuka::kernel::ObjectInfo>& out,
                        std::map<int32_t, std::string>& programs) {
    zuka::net::NodeTiming timing;
    const long r = through_port(
        [&](zuka::net::RemoteNode& n) { return n.list_with_timing(out, nullptr, &timing); });
    if (r != 0) return false;
    for (const auto& p : timing.programs)
        programs[p.pid] = p.name;
    return true;
}

std::string RemoteNode::node_failure(long code) const {
    // drain_scope relies on this: an empty text for a failed take can mean that the target's
    // mailbox is gone, while these codes let the capture go on.
    if (code != ZUKA_ETIMEDOUT && code != ZUKA_ESTALE && code != ZUKA_ENONODE) return "";
    return "node " + address_ + ": " + zuka_error_text(code);
}

}  // namespace rtmon
