// Sets up this test process's kernel domain before any test runs and removes it after the last.
#include <gtest/gtest.h>

#include "support/domain.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    zuka::testing::test_domain();
    int rc = RUN_ALL_TESTS();
    zuka::testing::remove_test_domain();
    return rc;
}
