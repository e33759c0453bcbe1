// What the tools print on a node and through its agent, made comparable: the numbers that change
// from one look to the next masked, the agent's own tasks left out, a scope capture reduced to its
// shape.
#pragma once

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>

#include "support/run.h"

namespace zuka::testing {

// Numbers that change from one look to the next (times, counts, CPU use, values of a running
// model) become N; names, kinds, states and the shape of every line stay. Unnamed tasks are the
// agent's: its own and one for every caller's port, the remote look's own among them, so a look
// through the agent has one more than a look on the node.
inline std::string masked(const std::string& text) {
    std::string named;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
        if (text[at] != '#') named.append(text, at, end - at);
        at = end;
    }
    return std::regex_replace(named, std::regex(R"(-?[0-9]+(\.[0-9]+)?(e[-+][0-9]+)?)"), "N");
}

// The scope's rows with their time column dropped, and the summary with its count dropped: two
// captures one after the other differ only in those.
struct Capture {
    size_t rows = 0;
    bool rows_well_formed = true;
    std::string summary;
};
inline Capture capture_of(const Run& r) {
    Capture c;
    std::istringstream in(r.out);
    const std::regex row(R"(-?[0-9]+\.[0-9]{6} \S+ \S+)");
    for (std::string line; std::getline(in, line); ++c.rows)
        c.rows_well_formed &= std::regex_match(line, row);
    c.summary = std::regex_replace(r.err, std::regex("rtmon: [0-9]+ samples"), "rtmon: N samples");
    return c;
}

}  // namespace zuka::testing
