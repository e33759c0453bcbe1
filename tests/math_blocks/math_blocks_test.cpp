// Summation and gain blocks, the matrix gain through the system's BLAS, and the argument errors
// that the BLAS reports through our xerbla_.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "blocks/math/math_blocks.h"

extern "C" {
double TIME = 0.0;
}

namespace {

constexpr double kUntouched = 99.0;

// A block record over vectors of its own, laid out as the model's set-up lays one out.
struct TestBlock {
    std::vector<std::vector<double>> in;
    std::vector<double> out;
    std::vector<double*> in_ptrs;
    std::vector<int32_t> in_sizes;
    double* out_ptr;
    int32_t out_size;
    std::vector<double> rpar;
    std::vector<int32_t> ipar;
    BlockRecord rec{};

    TestBlock(std::vector<std::vector<double>> inputs, int out_n, std::vector<double> real,
              std::vector<int32_t> ints)
        : in(std::move(inputs)),
          out(out_n, kUntouched),
          rpar(std::move(real)),
          ipar(std::move(ints)) {
        for (auto& v : in) {
            in_ptrs.push_back(v.data());
            in_sizes.push_back(static_cast<int32_t>(v.size()));
        }
        out_ptr = out.data();
        out_size = out_n;
        rec.input_count = static_cast<int32_t>(in.size());
        rec.input_sizes = in_sizes.data();
        rec.inputs = in_ptrs.data();
        rec.output_count = 1;
        rec.output_sizes = &out_size;
        rec.outputs = &out_ptr;
        rec.real_param_count = static_cast<int32_t>(rpar.size());
        rec.real_params = rpar.empty() ? nullptr : rpar.data();
        rec.int_param_count = static_cast<int32_t>(ipar.size());
        rec.int_params = ipar.empty() ? nullptr : ipar.data();
    }
};

struct Case {
    const char* name;
    void (*fn)(BlockRecord*, int);
    int flag;
    std::vector<std::vector<double>> inputs;
    int out_n;
    std::vector<double> rpar;
    std::vector<int32_t> ipar;
    std::vector<double> expected;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"sum +1 +1", summation, 1, {{1.5}, {2.0}}, 1, {}, {1, 1}, {3.5}},
        {"sum +1 -1", summation, 1, {{1.5}, {2.0}}, 1, {}, {1, -1}, {-0.5}},
        {"sum sign 0 subtracts", summation, 1, {{1.5}, {2.0}}, 1, {}, {0, 1}, {0.5}},
        {"sum elementwise",
         summation,
         1,
         {{1, 2}, {10, 20}, {100, 200}},
         2,
         {},
         {1, -1, 1},
         {91, 182}},
        {"sum one input folds", summation, 1, {{1.0, 2.0, 4.0}}, 1, {}, {-1}, {7.0}},
        {"sum flag 2", summation, 2, {{1.5}, {2.0}}, 1, {}, {1, 1}, {kUntouched}},
        {"sum flag 3", summation, 3, {{1.5}, {2.0}}, 1, {}, {1, 1}, {kUntouched}},
        {"sum flag 4", summation, 4, {{1.5}, {2.0}}, 1, {}, {1, 1}, {kUntouched}},
        {"sum flag 5", summation, 5, {{1.5}, {2.0}}, 1, {}, {1, 1}, {kUntouched}},
        {"gain scalar", gainblk, 1, {{4.0}}, 1, {2.5}, {}, {10.0}},
        {"gain scalar vector", gainblk, 1, {{4.0, -2.0}}, 2, {2.5}, {}, {10.0, -5.0}},
        {"gain on flag 3", gainblk, 3, {{4.0}}, 1, {2.5}, {}, {10.0}},
        {"gain on flag 4", gainblk, 4, {{4.0}}, 1, {2.5}, {}, {10.0}},
        {"gain on flag 5", gainblk, 5, {{4.0}}, 1, {2.5}, {}, {10.0}},
        {"gain matrix by columns", gainblk, 1, {{1.0, 1.0}}, 2, {1, 2, 3, 4}, {}, {4.0, 6.0}},
        {"gain matrix 2x3",
         gainblk,
         1,
         {{1.0, 10.0, 100.0}},
         2,
         {1, 2, 3, 4, 5, 6},
         {},
         {531.0, 642.0}},
        {"gain matrix 1x2", gainblk, 2, {{3.0, 5.0}}, 1, {2, -1}, {}, {1.0}},
    };
    return table;
}

TEST(MathBlocks, Table) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        TestBlock b(c.inputs, c.out_n, c.rpar, c.ipar);
        c.fn(&b.rec, c.flag);
        EXPECT_EQ(b.out, c.expected);
    }
}

TEST(MathBlocks, ParametersAreReadAtEveryCall) {
    TestBlock gain({{4.0}}, 1, {2.5}, {});
    gainblk(&gain.rec, FLAG_OUTPUTS);
    gain.rpar[0] = -1.0;
    gainblk(&gain.rec, FLAG_OUTPUTS);
    EXPECT_EQ(gain.out[0], -4.0);

    TestBlock sum({{1.0}, {2.0}}, 1, {}, {1, 1});
    summation(&sum.rec, FLAG_OUTPUTS);
    sum.ipar[1] = -1;
    summation(&sum.rec, FLAG_OUTPUTS);
    EXPECT_EQ(sum.out[0], -1.0);
}

TEST(Dmmul, ProductReplacesTheOutputWithLeadingDimensions) {
    // a is 2x2 inside a 3-row array, b is 2x1 inside a 2-row array, c is 2x1 inside 4 rows.
    const double a[6] = {1, 2, -50, 3, 4, -50};
    const double b[2] = {1, 1};
    double c[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
    const int32_t na = 3, nb = 2, nc = 4, l = 2, m = 2, n = 1;
    dmmul_(a, &na, b, &nb, c, &nc, &l, &m, &n);
    EXPECT_EQ(c[0], 4.0);
    EXPECT_EQ(c[1], 6.0);
    EXPECT_EQ(c[2], kUntouched);
}

// The BLAS's own xerbla_ would stop the process; ours prints and lets the step go on, and the
// product leaves its output as it was.
TEST(Dmmul, ArgumentErrorsPrintOurMessageAndLeaveTheOutput) {
    struct Bad {
        const char* name;
        int32_t na, nb, nc, l, m, n;
        int argument;
    };
    const Bad bad[] = {
        {"negative rows", 2, 2, 2, -1, 2, 1, 3},
        {"negative columns", 2, 2, 2, 2, 2, -1, 4},
        {"a's leading dimension below its rows", 1, 2, 2, 2, 2, 1, 8},
        {"b's leading dimension below its rows", 2, 1, 2, 2, 2, 1, 10},
        {"c's leading dimension below its rows", 2, 2, 1, 2, 2, 1, 13},
    };
    const double a[4] = {1, 2, 3, 4};
    const double b[2] = {1, 1};
    for (const Bad& x : bad) {
        SCOPED_TRACE(x.name);
        double c[2] = {kUntouched, kUntouched};
        ::testing::internal::CaptureStdout();
        dmmul_(a, &x.na, b, &x.nb, c, &x.nc, &x.l, &x.m, &x.n);
        fflush(stdout);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "** On entry to DGEMM, parameter number " + std::to_string(x.argument) +
                      "  had an illegal value\n");
        EXPECT_EQ(c[0], kUntouched);
        EXPECT_EQ(c[1], kUntouched);
    }
}

// gfortran passes a routine name's hidden length as a size_t; the BLAS calls our hook that way.
static_assert(std::is_same_v<decltype(&xerbla_), void (*)(const char*, const int32_t*, size_t)>);

TEST(Dmmul, HookPrintsOnlyTheSignificantCharactersOfTheName) {
    const struct {
        const char* name;
        size_t len;
        const char* printed;
    } cases[] = {{"DGEMM ", 6, "DGEMM"}, {"DGEMMXYZ", 5, "DGEMM"}, {"      ", 6, ""}};
    const int32_t arg = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStdout();
        xerbla_(c.name, &arg, c.len);
        fflush(stdout);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  std::string("** On entry to ") + c.printed +
                      ", parameter number 7  had an illegal value\n");
    }
}

TEST(Dmmul, MatrixGainWithBadSizeKeepsItsOutput) {
    TestBlock b({{1.0, 1.0}}, 2, {1, 2, 3, 4}, {});
    gainblk(&b.rec, FLAG_OUTPUTS);
    b.out_size = -2;
    ::testing::internal::CaptureStdout();
    gainblk(&b.rec, FLAG_OUTPUTS);
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "** On entry to DGEMM, parameter number 3  had an illegal value\n");
    EXPECT_EQ(b.out, (std::vector<double>{4.0, 6.0}));
}

// The unit delay: a call sequence of flags, each with the input at that moment, and what the output
// and the state hold after it.
TEST(Dollar4, OutputIsTheInputOfTheStepBefore) {
    struct Call {
        int flag;
        double in0, in1;
        double out0, out1;
        double z0, z1;
    };
    const Call calls[] = {
        {FLAG_START, 5.0, 6.0, 0.5, -1.5, 0.5, -1.5},    // the initial condition is shown
        {FLAG_OUTPUTS, 5.0, 6.0, 0.5, -1.5, 0.5, -1.5},  // outputs never read the input
        {FLAG_UPDATE, 5.0, 6.0, 0.5, -1.5, 5.0, 6.0},    // the update takes it, output kept
        {FLAG_OUTPUTS, 7.0, 8.0, 5.0, 6.0, 5.0, 6.0},    // and the next step shows it
        {3, 9.0, 9.0, 5.0, 6.0, 5.0, 6.0},               // other flags change nothing
        {FLAG_END, 9.0, 9.0, 5.0, 6.0, 5.0, 6.0},
        {FLAG_UPDATE, -2.0, 0.25, 5.0, 6.0, -2.0, 0.25},
        {FLAG_REINIT, 1.0, 1.0, -2.0, 0.25, -2.0, 0.25},  // reinit shows the state too
    };
    TestBlock b({{0.0, 0.0}}, 2, {}, {});
    double state[2] = {0.5, -1.5};
    b.rec.state_count = 2;
    b.rec.state = state;
    for (size_t k = 0; k < sizeof calls / sizeof calls[0]; ++k) {
        const Call& c = calls[k];
        SCOPED_TRACE(::testing::Message() << "call " << k << ", flag " << c.flag);
        b.in[0][0] = c.in0;
        b.in[0][1] = c.in1;
        dollar4(&b.rec, c.flag);
        EXPECT_EQ(b.out, (std::vector<double>{c.out0, c.out1}));
        EXPECT_EQ(state[0], c.z0);
        EXPECT_EQ(state[1], c.z1);
    }
}

}  // namespace
