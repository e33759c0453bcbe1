// The node agent: serves this node's kernel to callers on other nodes (`zuka net serve`).
#pragma once

#include <string>

namespace zuka::net {

struct ServeOptions {
    std::string bind = "127.0.0.1";
    int port = 0;          // 0: the one ZUKA_NET_PORT names
    std::string keys_dir;  // the node's keys and the callers it accepts (needed off loopback)
};

// Serves until SIGINT or SIGTERM; the exit status of `zuka net serve`.
int serve(const ServeOptions& options);

}  // namespace zuka::net
