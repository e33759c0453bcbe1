// A run that stops before its first step still ends every block it started.
#include <gtest/gtest.h>

#include "fake_blocks.h"

namespace {

TEST(StartEnd, EndPassFollowsStartPassWithoutAStep) {
    fake_blocks::reset();
    ASSERT_EQ(rotor_drift_init_blk(), 0);
    rotor_drift_end(block_rotor_drift, z, &TIME);
    std::vector<fake_blocks::Call> expected;
    for (int flag : {FLAG_START, FLAG_END}) {
        for (int k = 0; k <= 10; ++k)
            expected.push_back({k, flag, 0});
    }
    EXPECT_EQ(fake_blocks::calls, expected);
    // The gains computed their outputs in the start pass, from links that were still 0.0.
    for (int j = 0; j < ROTOR_DRIFT_NLNK; ++j)
        EXPECT_EQ(z[ROTOR_DRIFT_Z_OUTTB + j], 0.0);
}

}  // namespace
