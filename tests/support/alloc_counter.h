// Counts the heap allocations of this process, to show that a hot path makes none.
#pragma once

namespace zuka::testing {

// False where the count cannot be taken (under the address sanitizer, which owns malloc).
bool allocations_counted();
long allocations();

}  // namespace zuka::testing
