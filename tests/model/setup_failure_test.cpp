// A set-up whose allocation fails stops where it is, starts no block and says so in its result;
// the end pass that follows reaches no block. Zero-length requests answered with null are not
// failures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "fake_blocks.h"
#include "support/process.h"

namespace {
bool injecting = false;
int nonempty_requests = 0;
int fail_at = 0;  // the n-th non-empty request fails
}  // namespace

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t n, size_t size);

static bool refuse(size_t bytes) {
    if (!injecting) return false;
    if (bytes == 0) return true;
    return ++nonempty_requests == fail_at;
}

void* __wrap_malloc(size_t size) {
    return refuse(size) ? nullptr : __real_malloc(size);
}
void* __wrap_calloc(size_t n, size_t size) {
    return refuse(n * size) ? nullptr : __real_calloc(n, size);
}
}

namespace {

// Blocks 0 to 4 make 14 non-empty requests (two per input or output list); the 15th is block 5's
// input sizes.
TEST(SetUpFailure, StopsAtTheFailedAllocationWithoutStartingABlock) {
    fake_blocks::reset();
    fail_at = 15;
    injecting = true;
    const int result = rotor_drift_init_blk();
    injecting = false;
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(fake_blocks::calls.empty());
    EXPECT_EQ(block_rotor_drift[4].outputs[1], &z[ROTOR_DRIFT_Z_OUTTB + 1]);
    EXPECT_EQ(block_rotor_drift[4].work, reinterpret_cast<void**>(&z[ROTOR_DRIFT_Z_WORK + 4]));
    EXPECT_EQ(block_rotor_drift[5].input_sizes, nullptr);
    EXPECT_EQ(block_rotor_drift[5].outputs, nullptr);
    EXPECT_EQ(block_rotor_drift[6].function_type, 0);
    EXPECT_EQ(block_rotor_drift[6].input_count, 0);
}

// Every allocation of the set-up fails in turn, each in a process of its own that starts from an
// untouched model; the end pass after it must call no block (the library's gain block, run for
// real here, would read the arrays it never got).
TEST(SetUpFailure, EndPassAfterEachFailedAllocationReachesNoBlock) {
    constexpr int kSetUpDone = 2;
    int failed_setups = 0;
    for (int n = 1; n <= 100; ++n) {
        SCOPED_TRACE(n);
        pid_t child = zuka::testing::fork_child([n] {
            fake_blocks::reset();
            nonempty_requests = 0;
            fail_at = n;
            injecting = true;
            const int result = rotor_drift_init_blk();
            injecting = false;
            if (result == 0) return kSetUpDone;
            EXPECT_EQ(result, -1);
            rotor_drift_end(block_rotor_drift, z, &TIME);
            EXPECT_TRUE(fake_blocks::calls.empty()) << fake_blocks::calls.size() << " calls";
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        const int status = zuka::testing::join_child(child);
        if (status == kSetUpDone) break;
        ASSERT_EQ(status, 0) << "the set-up failed at allocation " << n;
        ++failed_setups;
    }
    // Every block with an input or output list makes two requests, the event generator one.
    EXPECT_EQ(failed_setups, 39);
}

}  // namespace
