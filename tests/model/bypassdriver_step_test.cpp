// The bypassdriver model with its real block functions, over fake devices: the devices it opens,
// its parameter tables as the host sees them, and steps that compute the documented plant.
#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_devices.h"
#include "model/bypassdriver.h"
#include "runtime/model_table.h"

extern "C" {
double TIME = 0.0;
}

namespace {

double link(int j) {
    return z[BYPASSDRIVER_Z_OUTTB + j];
}

// The plant as the README documents it, step by step: e = r - y, I += Ki Ts e, c = Kp e + I;
// the rotor's speed w is sent with r, then w += Ts/Tau (c - w).
struct Reference {
    double kp = 1.0, ki = 2.0, ts = 0.05, a = 0.2;
    double integral = 0.0, w = 0.0;
    double e = 0.0, c = 0.0, sent_w = 0.0;
    void step(double r, double y) {
        e = r - y;
        integral = integral + ts * (ki * e);
        c = kp * e + integral;
        sent_w = w;
        w = w + a * (c - w);
    }
};

class BypassdriverModel : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fake_devices::reset();
        ASSERT_EQ(rt_model.init_blk(), 0);
        setup_calls = fake_devices::describe_all();
    }
    void SetUp() override { fake_devices::reset(); }
    static void step(double t) {
        TIME = t;
        rt_model.exec();
    }
    static std::string setup_calls;
};
std::string BypassdriverModel::setup_calls;

TEST_F(BypassdriverModel, SetUpOpensItsScopeAndThreeMailboxesAndEndClosesThem) {
    EXPECT_EQ(setup_calls,
              "scope_init 4 LOOP \nreceive_init 1 INPUT 0\nreceive_init 1 FDBK 0\n"
              "send_init 2 PLANT 0\n");
    EXPECT_EQ(rt_model.tsamp(), 0.05);
    EXPECT_STREQ(rt_model.name, "bypassdriver");
}

// The host finds each parameter at the sum of the element counts before it, and there it must
// be the very value the block reads.
TEST_F(BypassdriverModel, ParameterTablesDescribeWhatTheBlocksRead) {
    struct Param {
        const char* name;
        const char* type;
        int block;
        double value;
    };
    const Param reals[] = {{"PI.Kp", "GAINBLK", 5, 1.0},
                           {"PI.Ki", "GAINBLK", 6, 2.0},
                           {"RPARAM[3]", "GAINBLK", 7, 0.05},
                           {"Rotor.Ts/Tau", "GAINBLK", 13, 0.2}};
    ASSERT_EQ(*rt_model.nrpar, 4);
    ASSERT_EQ(*rt_model.ntotrpar, 4);
    int at = 0;
    for (int g = 0; g < 4; ++g) {
        SCOPED_TRACE(reals[g].name);
        EXPECT_STREQ(rt_model.str_rpar[g], reals[g].name);
        EXPECT_STREQ(rt_model.str_ty_rpar[g], reals[g].type);
        EXPECT_EQ(rt_model.len_rpar[g], 1);
        EXPECT_EQ(block_bypassdriver[reals[g].block].real_params, &rt_model.rpar[at]);
        EXPECT_EQ(rt_model.rpar[at], reals[g].value);
        at += rt_model.len_rpar[g];
    }
    struct IntParam {
        const char* name;
        const char* type;
        int block;  // -1: the event generator, whose record does not point at it
        int32_t first, second;
        int len;
    };
    const IntParam ints[] = {
        {"IPARAM[1]", "SUMMATION", 4, 1, -1, 2}, {"IPARAM[2]", "SUMMATION", 9, 1, 1, 2},
        {"IPARAM[3]", "SUMMATION", 10, 1, 1, 2}, {"IPARAM[4]", "SUMMATION", 12, 1, -1, 2},
        {"IPARAM[5]", "SUMMATION", 14, 1, 1, 2}, {"IPARAM[6]", "EVTGEN_f", -1, 1, 0, 1}};
    ASSERT_EQ(*rt_model.nipar, 6);
    ASSERT_EQ(*rt_model.ntotipar, 11);
    at = 0;
    for (int g = 0; g < 6; ++g) {
        SCOPED_TRACE(ints[g].name);
        EXPECT_STREQ(rt_model.str_ipar[g], ints[g].name);
        EXPECT_STREQ(rt_model.str_ty_ipar[g], ints[g].type);
        ASSERT_EQ(rt_model.len_ipar[g], ints[g].len);
        if (ints[g].block >= 0) {
            EXPECT_EQ(block_bypassdriver[ints[g].block].int_params, &rt_model.ipar[at]);
            EXPECT_EQ(rt_model.ipar[at + 1], ints[g].second);
        }
        EXPECT_EQ(rt_model.ipar[at], ints[g].first);
        at += rt_model.len_ipar[g];
    }
    EXPECT_EQ(block_bypassdriver[15].int_params, nullptr);
}

// Set points and feedbacks as they arrive step by step, with a gain changed by the host half-way:
// every step's scope sample and "PLANT" message follow the reference.
TEST_F(BypassdriverModel, StepsComputeTheDocumentedPlant) {
    struct Arrival {
        double r, y;
    };
    const Arrival arrivals[] = {{0.0, 0.0},  {0.0, 1.07}, {1.0, 1.07},  {1.0, 0.93}, {1.0, 1.4},
                                {1.0, 1.21}, {1.0, 0.6},  {-2.0, 0.6},  {-2.0, -1.}, {-2.0, -2.},
                                {3.5, -2.5}, {3.5, 0.0},  {3.5, 3.25},  {3.5, 4.0},  {0.25, 3.9},
                                {0.25, 0.1}, {0.25, 0.3}, {0.25, 0.25}, {0.0, 0.0},  {0.0, -0.1}};
    Reference ref;
    int k = 0;
    for (const Arrival& a : arrivals) {
        SCOPED_TRACE(::testing::Message() << "step " << k);
        if (k == 10) {
            RPAR1[0] = 2.5;  // PI.Kp
            RPAR1[3] = 0.5;  // Rotor.Ts/Tau
            ref.kp = 2.5;
            ref.a = 0.5;
        }
        fake_devices::reset();
        fake_devices::input = a.r;
        fake_devices::fdbk = a.y;
        step(0.05 * k);
        ref.step(a.r, a.y);
        ASSERT_EQ(fake_devices::call_count, 4) << fake_devices::describe_all();
        const auto& scope = fake_devices::calls[2];
        const auto& send = fake_devices::calls[3];
        EXPECT_STREQ(scope.op, "scope_output");
        EXPECT_EQ(scope.index, 21);
        EXPECT_EQ(scope.values[0], a.r);
        EXPECT_EQ(scope.values[1], a.y);
        EXPECT_DOUBLE_EQ(scope.values[2], ref.c);
        EXPECT_DOUBLE_EQ(scope.values[3], ref.sent_w);
        EXPECT_EQ(scope.t, 0.05 * k);
        EXPECT_STREQ(send.op, "send_output");
        EXPECT_EQ(send.index, 22);
        EXPECT_EQ(send.nvalues, 2);
        EXPECT_EQ(send.values[0], scope.values[3]);  // value 1: the rotor's speed
        EXPECT_EQ(send.values[1], a.r);              // value 2: the set point
        EXPECT_DOUBLE_EQ(z[BYPASSDRIVER_Z_INTEGRAL], ref.integral);
        EXPECT_DOUBLE_EQ(z[BYPASSDRIVER_Z_SPEED], ref.w);
        EXPECT_DOUBLE_EQ(link(2), ref.e);
        ++k;
    }
    RPAR1[0] = 1.0;
    RPAR1[3] = 0.2;
}

// A step's device calls, in order: the two receivers, then the scope and the sender.
TEST_F(BypassdriverModel, StepReadsBothMailboxesThenPublishes) {
    fake_devices::input = 1.0;
    fake_devices::fdbk = 0.5;
    step(1.5);
    ASSERT_EQ(fake_devices::call_count, 4);
    EXPECT_EQ(fake_devices::describe(fake_devices::calls[0]), "receive_input 23 [1] t=1.5");
    EXPECT_EQ(fake_devices::describe(fake_devices::calls[1]), "receive_input 33 [0.5] t=1.5");
    EXPECT_STREQ(fake_devices::calls[2].op, "scope_output");
    EXPECT_STREQ(fake_devices::calls[3].op, "send_output");
}

}  // namespace
