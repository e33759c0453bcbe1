// Remote nodes: the port requests and remote calls go to whatever registered itself as their
// provider (the network client, net/); the address conversion needs no node.
#include "kernel/remote.h"

#include <arpa/inet.h>

#include <atomic>

#include "kernel/internal.h"
#include "kernel/services.h"

namespace zuka::kernel {
namespace {

// Set once at start-up, read by every remote call: acquire pairs with the release in
// provide_remote_services, so a caller that sees the provider sees its table filled in.
std::atomic<const RemoteProvider*> g_provider{nullptr};

}  // namespace

void provide_remote_services(const RemoteProvider* provider) {
    g_provider.store(provider, std::memory_order_release);
}

void remote_before_sleep() {
    const RemoteProvider* p = g_provider.load(std::memory_order_acquire);
    if (p != nullptr && p->before_sleep != nullptr) p->before_sleep();
}

int64_t svc_remote_port(const long* b) {
    const RemoteProvider* p = g_provider.load(std::memory_order_acquire);
    if (p == nullptr) return ZUKA_ENOSYS;
    const uint32_t node = arg_u32(b, 0);
    const int32_t port = arg_i32(b, 1);
    if (port < 0) return ZUKA_EINVAL;
    if (port == 0) return p->request_port(node, arg_u32(b, 2));
    return p->release_port(node, port);
}

int64_t svc_remote_call(const long* b) {
    const RemoteProvider* p = g_provider.load(std::memory_order_acquire);
    if (p == nullptr) return ZUKA_ENOSYS;
    return p->call(static_cast<unsigned long>(b[0]), static_cast<unsigned long>(b[1]),
                   arg_ptr<long>(b, 2), arg_i32(b, 3));
}

int64_t svc_address_to_node(const long* b) {
    const char* text = arg_ptr<const char>(b, 0);
    in_addr addr{};
    if (text == nullptr || inet_aton(text, &addr) == 0) return 0;
    return static_cast<int64_t>(addr.s_addr);
}

}  // namespace zuka::kernel
