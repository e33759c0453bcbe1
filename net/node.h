// Another node as the tools (rtmon --node, zuka --node) reach it: one port on its agent for the
// length of one command, and the services they use on it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "kernel/inspect.h"

namespace zuka::net {

// What Op::Timing brings back: timing records, and the programs that own the node's objects with
// the node's clock to weigh their CPU time.
struct TaskTiming {
    uint32_t handle;
    uint32_t name;
    int32_t owner_pid;
    bool busy;  // no consistent copy could be taken
    zuka::kernel::TimingSnapshot timing;
};
struct ProgramUse {
    int32_t pid;
    std::string name;  // empty: the node's /proc knows it no more
    uint64_t cpu_ticks;
    uint64_t started_ticks;
};
struct NodeTiming {
    std::vector<TaskTiming> tasks;
    std::vector<ProgramUse> programs;
    int64_t clock_ticks = 0;  // a second
    int64_t uptime_ns = 0;
};

class RemoteNode {
  public:
    RemoteNode() = default;
    ~RemoteNode();
    RemoteNode(const RemoteNode&) = delete;
    RemoteNode& operator=(const RemoteNode&) = delete;

    // Obtains a port on the agent of the node at `address` (dotted IPv4); false with why.
    bool open(const std::string& address, std::string& why);
    const std::string& address() const { return address_; }
    // "node ADDRESS: " and the text of a result code.
    std::string describe(long code) const;

    // The services, with the results of their local forms; a negative code of the call itself
    // (no answer in time, a restarted agent) comes the same way.
    long get_adr(uint32_t name);
    long rpc(uint32_t task, long msg, long* reply);
    long rpcx(uint32_t task, const void* smsg, void* rmsg, int ssize, int rsize);
    long mbx_receive_if(uint32_t mbx, void* msg, int size);
    long mbx_ovrwr_send(uint32_t mbx, const void* msg, int size);
    // Whole messages of `message` bytes taken without waiting, at most `most` bytes, appended to
    // `out`; the bytes taken or a negative code.
    long drain(uint32_t mbx, int message, int most, std::vector<uint8_t>& out);
    // The oldest whole message of `size` bytes, copied and left for the mailbox's reader: 0,
    // `size` when none is whole, or a negative code (ZUKA_ENOSYS: an agent without the look).
    long peek(uint32_t mbx, void* msg, int size);
    // The node's objects as `zuka ls` shows them, and its release margin (-1: unknown); 0 or a
    // negative code.
    long list(std::vector<zuka::kernel::ObjectInfo>& out, int64_t* margin);
    // The timing of the periodic task named `name` (kTimingReset in flags: its record starts
    // again afterwards), or with name 0 of every periodic task and the programs; the number of
    // task records, or a negative code (ZUKA_EBADH: no such task).
    long timing(uint32_t name, uint32_t flags, NodeTiming& out);
    // list() with each periodic task's timing record filled in, as `zuka ls -l` shows it, and
    // the programs that own the objects.
    long list_with_timing(std::vector<zuka::kernel::ObjectInfo>& out, int64_t* margin,
                          NodeTiming* timing = nullptr);

  private:
    long call(unsigned code, unsigned long transfer, std::vector<long> inner);

    std::string address_;
    uint32_t node_ = 0;
    long port_ = 0;
};

}  // namespace zuka::net
