// The remote-node services (rt_remote_port, rt_remote_call) run in a library above the kernel: the
// network client registers itself here as their provider. Until one is registered, both services
// answer ZUKA_ENOSYS, so a program built without the network client fails its remote set-ups
// with a result, never a crash.
#pragma once

#include <stdint.h>

namespace zuka::kernel {

struct RemoteProvider {
    // A port on `node` (IPv4, network byte order) for the encoded name `id`: the port (> 0) or a
    // negative result code.
    long (*request_port)(uint32_t node, uint32_t id);
    // Gives the port back; the result code.
    long (*release_port)(uint32_t node, long port);
    // One service on the node of the port that `word` names (port << 18 | service code), with an
    // inner block of `size` bytes and its transfer word.
    long (*call)(unsigned long word, unsigned long transfer, long* inner, int size);
    // A periodic task is about to sleep to its next release (the start of each
    // rt_task_wait_period): what its step left for the provider goes now, after the step rather
    // than in it. May be null.
    void (*before_sleep)();
};

// Registers the provider (nullptr: none); the provider must live as long as the program.
void provide_remote_services(const RemoteProvider* provider);
// Runs the provider's before_sleep, when there is one; the periodic wait calls it.
void remote_before_sleep();

}  // namespace zuka::kernel
