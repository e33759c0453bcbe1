// A fixture whose thread is a task for the length of one test.
#pragma once

#include <gtest/gtest.h>

#include "zuka/zuka.h"

namespace zuka::testing {

class TaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        self = rt_task_init_schmod(nam2num(self_name()), 10, 0, 0, 0, 0xFF);
        ASSERT_NE(self, 0u);
    }
    void TearDown() override { EXPECT_EQ(rt_task_delete(self), 0); }
    virtual const char* self_name() { return "TSELF"; }
    ZukaTask self = 0;
};

}  // namespace zuka::testing
