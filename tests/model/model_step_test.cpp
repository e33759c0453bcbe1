// The whole model with its real block functions, over fake devices: the noise it draws, what
// reaches the scope and "FDBK", and a step that allocates nothing.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <new>

#include "fakes/fake_devices.h"
#include "model/rotor_drift.h"
#include "runtime/model_table.h"

extern "C" {
double TIME = 0.0;
}

namespace {
bool counting = false;
int allocations = 0;
}  // namespace

// Every heap request of the program's own code passes here (the C allocator is wrapped at link
// time and operator new is replaced), so a step that allocates shows up in the count.
extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t n, size_t size);
void* __real_realloc(void* p, size_t size);
void* __wrap_malloc(size_t size) {
    if (counting) ++allocations;
    return __real_malloc(size);
}
void* __wrap_calloc(size_t n, size_t size) {
    if (counting) ++allocations;
    return __real_calloc(n, size);
}
void* __wrap_realloc(void* p, size_t size) {
    if (counting) ++allocations;
    return __real_realloc(p, size);
}
}

void* operator new(size_t size) {
    void* p = malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void operator delete(void* p) noexcept {
    free(p);
}
void operator delete(void* p, size_t) noexcept {
    free(p);
}

namespace {

double link(int j) {
    return z[ROTOR_DRIFT_Z_OUTTB + j];
}

// Box-Muller in mode 1 with amplitude 0.1 and offset 1.0, from the next two accepted draws.
double next_noise() {
    double u[2];
    for (double& x : u) {
        do {
            x = rand() / 2147483647.0;
        } while (x <= 0.0 || x >= 1.0);
    }
    return 1.0 + 0.1 * sqrt(-2.0 * log(u[0])) * sin(6.283185307179586 * u[1]);
}

class ModelStep : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fake_devices::reset();
        ASSERT_EQ(rt_model.init_blk(), 0);
    }
    void SetUp() override { fake_devices::reset(); }
    static void step(double t) {
        TIME = t;
        rt_model.exec();
    }
};

TEST_F(ModelStep, SetUpOpensTheThreeDevices) {
    // The suite's set-up ran the start pass before this test's reset; run the end and compare.
    rotor_drift_end(block_rotor_drift, z, &TIME);
    EXPECT_EQ(fake_devices::describe_all(), "scope_end 11\nsend_end 12\nreceive_end 13\n");
}

// The generator is never seeded, so every run draws the C library's sequence for seed 1: block 2
// first, then block 1, two draws each.
TEST_F(ModelStep, NoiseIsTheSeedOneSequenceAtEveryRun) {
    srand(1);
    step(0.1);
    const double n2 = link(2), n1 = link(5);
    srand(1);
    EXPECT_DOUBLE_EQ(n2, next_noise());
    EXPECT_DOUBLE_EQ(n1, next_noise());
    EXPECT_NE(n1, n2);
    // With PLANT at 0.0 and unit gains, the plant passes block 2's noise on.
    for (int j : {3, 4, 0, 9})
        EXPECT_EQ(link(j), n2) << "link " << j;
    EXPECT_EQ(link(8), n2 + n1);
}

TEST_F(ModelStep, StepPublishesItsOwnValuesAtItsOwnTime) {
    fake_devices::plant[0] = 2.0;
    fake_devices::plant[1] = 3.0;
    step(0.5);
    EXPECT_EQ(link(6), 2.0);
    EXPECT_EQ(link(1), 3.0);
    EXPECT_EQ(link(9), link(2) + 2.0);
    ASSERT_EQ(fake_devices::call_count, 3) << fake_devices::describe_all();
    char expected[200];
    snprintf(expected, sizeof expected,
             "receive_input 13 [2 3] t=0.5\nscope_output 11 [3 %g] t=0.5\nsend_output 12 [%g] "
             "t=0.5\n",
             link(8), link(9));
    EXPECT_EQ(fake_devices::describe_all(), expected);
    EXPECT_EQ(fake_devices::calls[1].values[1], link(8));
    EXPECT_EQ(fake_devices::calls[2].values[0], link(9));
}

TEST_F(ModelStep, StepAllocatesNothing) {
    // The count sees an allocation when there is one (kept through a volatile, which the
    // compiler may not elide).
    static int* volatile made;
    static void* volatile taken;
    counting = true;
    made = new int(5);
    taken = malloc(16);
    counting = false;
    delete made;
    free(taken);
    ASSERT_EQ(allocations, 2);

    allocations = 0;
    counting = true;
    for (int i = 1; i <= 50; ++i)
        step(0.1 * i);
    counting = false;
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(fake_devices::call_count, 150);
}

}  // namespace
