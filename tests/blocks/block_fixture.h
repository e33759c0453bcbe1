// Device-block tests against a fake kernel that has not been called yet.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "blocks/devices.h"
#include "runtime/rtmain.h"
#include "support/alloc_counter.h"
#include "support/capture.h"
#include "support/fake_gate.h"
#include "tables_fixture.h"
#include "zuka/gate.h"

namespace zuka::testing {

class DeviceBlocks : public CleanDeviceTables {
  protected:
    void SetUp() override {
        CleanDeviceTables::SetUp();
        reset_fake_kernel();
    }

    FakeKernel& kernel() { return fake_kernel(); }
    size_t calls() const { return fake_kernel().calls.size(); }

    // Runs a hot-path operation and checks what it may not do: allocate, print, or make more
    // than one kernel call.
    template <typename F>
    void expect_hard_real_time(F&& op) {
        size_t before = calls();
        long allocated = 0;
        Output printed = capture_output([&] {
            long a0 = allocations();
            op();
            allocated = allocations() - a0;
        });
        EXPECT_EQ(calls() - before, 1u);
        if (allocations_counted()) {
            EXPECT_EQ(allocated, 0);
        }
        EXPECT_EQ(printed.out, "");
        EXPECT_EQ(printed.err, "");
    }
};

inline std::vector<long> words_of(const FakeCall& c) {
    return std::vector<long>(c.words, c.words + c.nwords);
}
inline std::vector<long> inner_of(const FakeCall& c) {
    return std::vector<long>(c.inner, c.inner + c.ninner);
}
inline long word(const void* p) {
    return reinterpret_cast<long>(p);
}

inline std::string message_of(const std::vector<double>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * 8);
}

inline uint32_t node_of(const char* dotted) {
    return inet_addr(dotted);
}

}  // namespace zuka::testing
