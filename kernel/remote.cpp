// Remote nodes: the port requests and remote calls go to the node's agent through this program's
// network thread (net/client.cpp); the address conversion needs no node.
#include <arpa/inet.h>

#include "kernel/internal.h"
#include "kernel/services.h"
#include "net/client.h"

namespace zuka::kernel {

int64_t svc_remote_port(const long* b) {
    const uint32_t node = arg_u32(b, 0);
    const int32_t port = arg_i32(b, 1);
    if (port < 0) return ZUKA_EINVAL;
    if (port == 0) return zuka::net::request_port(node, arg_u32(b, 2));
    return zuka::net::release_port(node, port);
}

int64_t svc_remote_call(const long* b) {
    return zuka::net::remote_call(static_cast<unsigned long>(b[0]),
                                  static_cast<unsigned long>(b[1]), arg_ptr<long>(b, 2),
                                  arg_i32(b, 3));
}

int64_t svc_address_to_node(const long* b) {
    const char* text = arg_ptr<const char>(b, 0);
    in_addr addr{};
    if (text == nullptr || inet_aton(text, &addr) == 0) return 0;
    return static_cast<int64_t>(addr.s_addr);
}

}  // namespace zuka::kernel
