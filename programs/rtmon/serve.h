// rtmon serve: the web console of one target, an HTTP server on the host protocol only.
#pragma once

#include <stddef.h>

#include <string>

#include "programs/rtmon/node.h"

namespace rtmon {

struct ServeOptions {
    std::string name = "IFTASK";            // the target's host interface task
    std::string node;                       // the address of its node, "" for this domain
    std::string prefix = "RTS";             // its scope mailboxes' prefix
    std::string listen = "127.0.0.1:8765";  // ADDR:PORT; port 0 takes a free one
    size_t ring_samples = 1 << 17;          // samples kept a scope for the pages
};

// Serves the target on `node`, not yet ready: the console makes it ready on its session thread,
// so that rtmon is one task of this domain, and none of another node's. Serves until SIGINT or
// SIGTERM; the exit status of rtmon.
int serve(const ServeOptions& options, Node& node);

// Whether ADDR (without the port) is a loopback address: 127.0.0.0/8, ::1 or localhost.
bool is_loopback(const std::string& addr);

}  // namespace rtmon
