// What a test reads off a running `rtmon serve`.
#pragma once

#include <stdlib.h>

#include <string>

namespace zuka::testing {

// The port out of "rtmon: console of IFTASK (model rotor_drift) at http://ADDR:PORT/" (with
// " on node ADDR" after the task for another node's target); 0 before that line came.
inline int served_port(const std::string& out) {
    const size_t at = out.find(" at http://");
    if (at == std::string::npos) return 0;
    const size_t slash = out.find('/', at + 11);
    const size_t colon = out.rfind(':', slash);
    if (slash == std::string::npos || colon == std::string::npos || colon < at) return 0;
    return atoi(out.substr(colon + 1, slash - colon - 1).c_str());
}

}  // namespace zuka::testing
