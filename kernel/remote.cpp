// Remote nodes. No node service runs on this machine yet, so every port request and remote call
// answers that there is no such node; the address conversion works as it will with one.
#include <arpa/inet.h>

#include "kernel/internal.h"
#include "kernel/services.h"

namespace zuka::kernel {

int64_t svc_remote_port(const long*) {
    return ZUKA_ENONODE;
}

int64_t svc_remote_call(const long*) {
    return ZUKA_ENONODE;
}

int64_t svc_address_to_node(const long* b) {
    const char* text = arg_ptr<const char>(b, 0);
    in_addr addr{};
    if (text == nullptr || inet_aton(text, &addr) == 0) return 0;
    return static_cast<int64_t>(addr.s_addr);
}

}  // namespace zuka::kernel
