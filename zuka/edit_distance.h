// How far one name is from another, for the tools that suggest the closest names to one that
// matched nothing.
#pragma once

#include <stddef.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace zuka {

// How many single-byte insertions, deletions or replacements make one text the other.
inline size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), size_t{0});
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

}  // namespace zuka
