// The network client is the kernel's provider of the remote-node services. It registers itself
// before main: zuka_net_client asks the linker for the anchor below (INTERFACE link option), so
// every program that links the library carries this unit and its initializer, even though
// nothing calls into it by name.
#include "kernel/remote.h"
#include "net/client.h"

namespace {

long release(uint32_t node, long port) {
    return zuka::net::release_port(node, port);
}

constexpr zuka::kernel::RemoteProvider kProvider{
    zuka::net::request_port, release, zuka::net::remote_call, zuka::net::before_period_sleep};

const bool g_registered = [] {
    zuka::kernel::provide_remote_services(&kProvider);
    return true;
}();

}  // namespace

// What the linker is told to keep, and what the check of the programs looks for.
extern "C" const bool* const zuka_net_remote_services = &g_registered;
