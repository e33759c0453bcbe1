// The caller's side of the remote-node services: what rt_remote_port and rt_remote_call do in a
// program. Each node is reached through its agent (`zuka net serve`) at the node's address and
// the port that ZUKA_NET_PORT names. A calling thread sends its requests on a connection of its
// own; one network thread of the program keeps the heartbeats and the mirrors. The kernel reaches
// these calls through the provider that remote_services.cpp registers.
//
// A hard real-time step never waits on the network. The mailbox a program obtains through a port
// (service 77) gets a local mirror of one message: an overwrite-send to it stores the message in
// the mirror and returns, and the network thread carries the newest message to the node; a
// receive-if takes the newest message the network thread fetched from the node, if a fresh one
// came since the last take, and never more than one step's worth of work. The set-up of a mirror
// fetches a message already waiting on the node, and a later call on the mailbox (its delete) or
// the port's release first lets the step's last message reach the node. Every other call waits
// for the node's answer, at most kCallTimeout (kRpcCallTimeout for rpcs).
#pragma once

#include <stdint.h>

#include <vector>

#include "net/wire.h"

namespace zuka::net {

constexpr int64_t kCallTimeout = 1'000'000'000;
constexpr int64_t kRpcCallTimeout = 3'000'000'000;
// How long a call on a mirrored mailbox (its delete at a block's end) or the release of its port
// waits for the message the step sent last to reach the node first. A node that does not answer
// holds an end this long, and then the call itself its time-out.
constexpr int64_t kFlushTimeout = kCallTimeout;
// How often a mirror that the step reads asks the node for a fresh message.
constexpr int64_t kMirrorPoll = 1'000'000;
constexpr int64_t kHeartbeat = 500'000'000;

// A port on the node (an IPv4 address in network byte order) for the id (an encoded name); the
// port (> 0) or a negative result code.
long request_port(uint32_t node, uint32_t id);
// Gives the port back, with everything obtained through it on the node.
long release_port(uint32_t node, long port);
// One service on the node of the port that `word` names (port << 18 | service code), with the
// inner block of `size` bytes (machine words) and its transfer word. The service's result, or a
// negative result code of the call itself.
long remote_call(unsigned long word, unsigned long transfer, long* inner, int size);
// The calling thread, a periodic task, is about to sleep to its next release: the network thread
// is woken now for what its step sent (a periodic task's step wakes it there rather than at its
// first send, so that the step itself makes no system call).
void before_period_sleep();
// A request of the tools (Op::List, Op::Drain) on the node of a port; the result, and the bytes
// of the answer in `out`.
long node_request(long port, Op op, const uint32_t* inner, uint32_t words,
                  std::vector<uint8_t>& out);

}  // namespace zuka::net
