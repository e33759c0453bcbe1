/*
 * Picks the network port from ZUKA_NET_PORT: 7130 when it is unset or empty, 0 when its value is
 * refused.
 */
#include <errno.h>
#include <stdlib.h>

#include "net/wire.h"

namespace zuka::net {

int net_port_from_environment() {
    const char* text = getenv("ZUKA_NET_PORT");
    if (text == nullptr || *text == '\0') return 7130;
    char* end = nullptr;
    errno = 0;
    const long port = strtol(text, &end, 10);
    // Trailing text refuses the value: "7130x" gives 0.
    if (errno != 0 || *end != '\0' || port < 1 || port > 65535) return 0;
    return static_cast<int>(port);
}

}  // namespace zuka::net
