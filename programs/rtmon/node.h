// Where the target runs: this machine's domain, or another node's through its agent. rtmon's
// requests, listings and scope draining go through this, and print the same either way.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/inspect.h"
#include "net/node.h"
#include "zuka/zuka.h"

namespace rtmon {

class Node {
  public:
    virtual ~Node() = default;
    // False with why when rtmon cannot use the node (no domain, no agent, no task slot).
    virtual bool ready(std::string& why) = 0;
    // The object's handle, 0 when none bears the name, or a negative code of the node.
    virtual long get_adr(uint32_t name) = 0;
    virtual long rpc(ZukaTask task, long msg, long* reply, RTIME timeout) = 0;
    virtual long rpcx(ZukaTask task, const void* smsg, void* rmsg, int ssize, int rsize,
                      RTIME timeout) = 0;
    // Whole messages of `message` bytes taken without waiting, appended to `out`: the bytes
    // taken, ZUKA_EBUSY when the writer held the mailbox, or another negative code.
    virtual long take(ZukaMbx mbx, int message, std::vector<uint8_t>& out) = 0;
    virtual bool list(std::vector<zuka::kernel::ObjectInfo>& out) = 0;
    // The objects with every periodic task's timing record, and the command names of the live
    // programs that own them, by pid.
    virtual bool census(std::vector<zuka::kernel::ObjectInfo>& out,
                        std::map<int32_t, std::string>& programs) = 0;
    // How long a capture waits before it looks again at an empty mailbox.
    virtual int idle_pause_us() const = 0;
    // Why a call failed when the node, not the target, is to blame; empty otherwise.
    virtual std::string node_failure(long code) const = 0;
    // rtmon's own task on the node once ready, 0 when it has none there.
    virtual ZukaTask own_task() const = 0;
};

// This machine's domain: rtmon is a task of it for the length of one command.
class LocalNode final : public Node {
  public:
    // `cpus`: the CPU mask rtmon's task is made with (all by default).
    explicit LocalNode(uint32_t cpus = 0xFF) : cpus_(cpus) {}
    ~LocalNode() override;
    bool ready(std::string& why) override;
    long get_adr(uint32_t name) override { return rt_get_adr(name); }
    long rpc(ZukaTask task, long msg, long* reply, RTIME timeout) override;
    long rpcx(ZukaTask task, const void* smsg, void* rmsg, int ssize, int rsize,
              RTIME timeout) override;
    long take(ZukaMbx mbx, int message, std::vector<uint8_t>& out) override;
    bool list(std::vector<zuka::kernel::ObjectInfo>& out) override;
    bool census(std::vector<zuka::kernel::ObjectInfo>& out,
                std::map<int32_t, std::string>& programs) override;
    int idle_pause_us() const override { return 500; }
    std::string node_failure(long) const override { return ""; }
    ZukaTask own_task() const override { return self_; }

  private:
    uint32_t cpus_;
    ZukaTask self_ = 0;
};

// Another node: its agent makes the calls there, within its own time-outs. rtmon is no task of
// that node; the agent's task makes the calls for it. The calls may come from several threads.
class RemoteNode final : public Node {
  public:
    explicit RemoteNode(std::string address) : address_(std::move(address)) {}
    bool ready(std::string& why) override;
    long get_adr(uint32_t name) override;
    long rpc(ZukaTask task, long msg, long* reply, RTIME timeout) override;
    long rpcx(ZukaTask task, const void* smsg, void* rmsg, int ssize, int rsize,
              RTIME timeout) override;
    long take(ZukaMbx mbx, int message, std::vector<uint8_t>& out) override;
    bool list(std::vector<zuka::kernel::ObjectInfo>& out) override;
    bool census(std::vector<zuka::kernel::ObjectInfo>& out,
                std::map<int32_t, std::string>& programs) override;
    // Each look is a trip over the network.
    int idle_pause_us() const override { return 5000; }
    std::string node_failure(long code) const override;
    ZukaTask own_task() const override { return 0; }

  private:
    using Port = std::shared_ptr<zuka::net::RemoteNode>;
    Port port() const;
    // Makes call(port) on the current port. A call that the agent refused as stale (it started
    // again, or it took rtmon for gone and released its port) gets a new port for the calls that
    // follow; its own result stays.
    template <class Call>
    long through_port(Call call);

    const std::string address_;
    mutable std::mutex mutex_;  // guards port_, not the calls made through it
    Port port_;
    std::mutex renewing_;
};

}  // namespace rtmon
