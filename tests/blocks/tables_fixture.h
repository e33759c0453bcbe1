// Every device-block test starts from empty tables, no stop request and the default scope prefix,
// as a program does when it starts.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "blocks/devices.h"
#include "runtime/rtmain.h"

namespace zuka::testing {

class CleanDeviceTables : public ::testing::Test {
  protected:
    void SetUp() override {
        release_held();
        memset(outDevStr, 0, sizeof outDevStr);
        memset(inpDevStr, 0, sizeof inpDevStr);
        pout_cnt = 0;
        pinp_cnt = 0;
        memset(zukaScope, 0, sizeof zukaScope);
        clear_stop_flags();
        TargetMbxID = "RTS";
    }

    void TearDown() override { release_held(); }

    // What receive blocks left open when a test did not end them.
    static void release_held() {
        for (DevRecord& r : inpDevStr) {
            free(r.held);
            r.held = nullptr;
        }
    }

    static void clear_stop_flags() {
        endex = 0;
        endBaseRate = 0;
        endInterface = 0;
    }

    bool stop_requested() const { return endex == 1 && endBaseRate == 1 && endInterface == 1; }
};

}  // namespace zuka::testing
