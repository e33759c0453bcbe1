// Tests run each in a kernel domain of their own, so they can run side by side.
#pragma once

#include <string>

namespace zuka::testing {

// The domain of this test process (also in ZUKA_DOMAIN, inherited by every child it starts).
const std::string& test_domain();

// Removes the domain's shared memory; the next kernel call of a new process creates it anew.
void remove_test_domain();

}  // namespace zuka::testing
