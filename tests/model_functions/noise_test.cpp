// The noise generators of rotor_drift, driven by a scripted random source where the value must be
// known (rand() is wrapped at link time) and by the real one where the sequence matters.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <initializer_list>
#include <vector>

#include "model_functions/rotor_driftc.h"

extern "C" {
double TIME = 0.0;
int __real_rand(void);

static int script[16];
static int script_len = 0;
static int script_pos = 0;
static int draws = 0;

// Hands out the scripted values first and then falls back to the real generator. Both kinds count
// in draws.
int __wrap_rand(void) {
    ++draws;
    if (script_pos < script_len) return script[script_pos++];
    return __real_rand();
}
}

namespace {

constexpr double kRandMax = 2147483647.0;

// Replaces the script and sets the draw count to zero. The list may hold at most 16 values, the
// size of script; an empty list sends each draw to the real generator.
void script_rand(std::initializer_list<int> values) {
    script_len = 0;
    script_pos = 0;
    for (int v : values)
        script[script_len++] = v;
    draws = 0;
}

// Draws that make sqrt(-2 ln u1) = 2 and 2 pi u2 = pi / 6, so sin = 1/2 and cos = sqrt(3)/2.
int u1_root_two() {
    // ln u1 = -2 gives sqrt(4) = 2. Rounding to a whole draw shifts the result by less than the
    // 1e-8 the tests allow.
    return static_cast<int>(lround(kRandMax * exp(-2.0)));
}
int u2_sixth_pi() {
    // One twelfth of the range: 2 pi / 12 = pi / 6.
    return static_cast<int>(lround(kRandMax / 12.0));
}

// The record points into the object's own arrays, so a copy would still refer to the original.
// There is room for two outputs even when only one is declared, which lets a test see a write to
// the second.
struct NoiseBlock {
    double out[2] = {-7.0, -7.0};
    double* outs[2] = {&out[0], &out[1]};
    int32_t sizes[2] = {1, 1};
    double rpar[2] = {0.1, 1.0};  // amplitude, offset
    int32_t ipar[2] = {69, 1};    // seed, mode
    BlockRecord rec{};

    explicit NoiseBlock(int outputs = 1, int mode = 1) {
        ipar[1] = mode;
        rec.output_count = outputs;
        rec.output_sizes = sizes;
        rec.outputs = outs;
        rec.real_param_count = 2;
        rec.real_params = rpar;
        rec.int_param_count = 2;
        rec.int_params = ipar;
    }
};

using BlockFn = void (*)(BlockRecord*, int);

class NoiseBlockTest : public ::testing::TestWithParam<BlockFn> {
  protected:
    // Drops unused scripted draws, which the next test would otherwise receive.
    void TearDown() override { script_rand({}); }
};

TEST_P(NoiseBlockTest, ModeChoosesFormulaAndOutput) {
    struct Case {
        int mode;
        int outputs;
        double y1, y2;  // -7 = not written
    };
    const double r3 = sqrt(3.0) / 2.0;
    const double s = 0.1 * sqrt(2.0);  // mode 2: no factor 2 under the root
    // Modes 0 and 1 scale by 0.1 x 2 = 0.2 and write one output, from the cosine (1.1732) or the
    // sine (1.1). Mode 2 scales by 0.1414 and writes both, 1.1225 and 1.0707.
    const Case cases[] = {
        {0, 1, 1.0 + 0.2 * r3, -7.0},        {1, 1, 1.0 + 0.2 * 0.5, -7.0},
        {0, 2, 1.0 + 0.2 * r3, -7.0},        {1, 2, 1.0 + 0.2 * 0.5, -7.0},
        {2, 2, 1.0 + s * r3, 1.0 + s * 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << ", outputs " << c.outputs);
        NoiseBlock b(c.outputs, c.mode);
        script_rand({u1_root_two(), u2_sixth_pi()});
        GetParam()(&b.rec, FLAG_OUTPUTS);
        EXPECT_NEAR(b.out[0], c.y1, 1e-8);
        EXPECT_NEAR(b.out[1], c.y2, 1e-8);
        EXPECT_EQ(draws, 2);
    }
}

TEST_P(NoiseBlockTest, DrawsAtBothEndsOfTheRangeAreDiscarded) {
    NoiseBlock b;
    // 0 maps to u = 0 and 2147483647 to u = 1, and both are refused. Each of the two uniforms
    // skips two such draws before it takes a good one, which makes six.
    script_rand({0, 2147483647, u1_root_two(), 2147483647, 0, u2_sixth_pi()});
    GetParam()(&b.rec, FLAG_OUTPUTS);
    EXPECT_EQ(draws, 6);
    EXPECT_NEAR(b.out[0], 1.1, 1e-8);
}

TEST_P(NoiseBlockTest, ZeroAmplitudeGivesTheOffsetAndStillDrawsTwice) {
    NoiseBlock b;
    b.rpar[0] = 0.0;
    b.rpar[1] = 2.5;
    script_rand({});
    GetParam()(&b.rec, FLAG_OUTPUTS);
    EXPECT_EQ(b.out[0], 2.5);
    // The sequence is shared by both generators, so the amplitude must not change how far a call
    // advances it.
    EXPECT_EQ(draws, 2);
}

// Mode 2 on a block with one output is treated as an unknown mode, so it never writes past the
// block's outputs; like mode 3 it keeps the output and leaves the shared sequence alone.
TEST_P(NoiseBlockTest, UnknownModesAndOneOutputMode2DrawNothing) {
    for (int mode : {2, 3, -1}) {
        SCOPED_TRACE(::testing::Message() << "mode " << mode);
        NoiseBlock b(1, mode);
        script_rand({});
        GetParam()(&b.rec, FLAG_OUTPUTS);
        EXPECT_EQ(b.out[0], -7.0);
        EXPECT_EQ(b.out[1], -7.0);
        EXPECT_EQ(draws, 0);
    }
}

TEST_P(NoiseBlockTest, OtherFlagsNeitherDrawNorReseed) {
    NoiseBlock b;
    srand(7);
    // The first number after seed 7. If it still comes next after the calls below, none of them
    // drew or reseeded. FLAG_REINIT is left out because it does reseed.
    const int expected = rand();
    srand(7);
    for (int flag : {FLAG_UPDATE, 3, FLAG_START, FLAG_END})
        GetParam()(&b.rec, flag);
    EXPECT_EQ(rand(), expected);
    EXPECT_EQ(b.out[0], -7.0);
}

TEST_P(NoiseBlockTest, ReinitReseedsFromTheSeedParameterOfTheCall) {
    NoiseBlock b;
    // Takes three outputs in a row. No script is set here, so they depend on the seed alone.
    auto three = [&] {
        double v[3];
        for (double& x : v) {
            GetParam()(&b.rec, FLAG_OUTPUTS);
            x = b.out[0];
        }
        return std::vector<double>(v, v + 3);
    };
    GetParam()(&b.rec, FLAG_REINIT);
    const auto first = three();
    // A different seed in between shows that the block reads its parameter at each reinit and that
    // the match at the end is not a constant output.
    b.ipar[0] = 123;
    GetParam()(&b.rec, FLAG_REINIT);
    const auto other = three();
    b.ipar[0] = 69;
    GetParam()(&b.rec, FLAG_REINIT);
    EXPECT_EQ(three(), first);
    EXPECT_NE(other, first);
}

TEST_P(NoiseBlockTest, ParametersAreReadAtEveryCall) {
    NoiseBlock b;
    // Three calls with the same pair of draws, so that only the parameters can change the result.
    script_rand(
        {u1_root_two(), u2_sixth_pi(), u1_root_two(), u2_sixth_pi(), u1_root_two(), u2_sixth_pi()});
    GetParam()(&b.rec, FLAG_OUTPUTS);
    EXPECT_NEAR(b.out[0], 1.1, 1e-8);
    b.rpar[0] = 0.5;
    b.rpar[1] = -1.0;
    GetParam()(&b.rec, FLAG_OUTPUTS);
    // -1 + 0.5 x 2 x 0.5 = -0.5.
    EXPECT_NEAR(b.out[0], -1.0 + 1.0 * 0.5, 1e-8);
    b.ipar[1] = 0;
    GetParam()(&b.rec, FLAG_OUTPUTS);
    EXPECT_NEAR(b.out[0], -1.0 + 1.0 * sqrt(3.0) / 2.0, 1e-8);
}

INSTANTIATE_TEST_SUITE_P(BothGenerators, NoiseBlockTest, ::testing::Values(noiseblk, noiseblk2));

// Mode 2 spreads by a factor sqrt(2) less than modes 0 and 1 with the same draws.
TEST(NoiseVector, ElementsUseTheirOwnAmplitudeAndOffset) {
    const int32_t n = 2;
    const double a[2] = {0.1, 1.0};
    const double b[2] = {1.0, -3.0};
    for (auto gen : {noiseblkv_c, noiseblkv_c2}) {
        double y1[2] = {-7.0, -7.0};
        double y2[2] = {-7.0, -7.0};
        const int32_t mode = 2;
        // One pair of draws for each of the two elements.
        script_rand({u1_root_two(), u2_sixth_pi(), u1_root_two(), u2_sixth_pi()});
        gen(&n, &mode, a, b, y1, y2);
        // Element 0 gives 1 + 0.1 x 1.4142 x 0.8660 = 1.1225 in y1, and element 1 gives -3 +
        // 1.4142 x 0.5 = -2.2929 in y2.
        EXPECT_NEAR(y1[0], 1.0 + 0.1 * sqrt(2.0) * sqrt(3.0) / 2.0, 1e-8);
        EXPECT_NEAR(y2[1], -3.0 + 1.0 * sqrt(2.0) * 0.5, 1e-8);
        EXPECT_EQ(draws, 4);
    }
    // A plain TEST has no fixture TearDown to clear the script.
    script_rand({});
}

TEST(NoiseVector, UnknownModeWritesNothingButDraws) {
    const int32_t n = 2;
    const int32_t mode = 7;
    const double a[2] = {1.0, 1.0};
    const double b[2] = {0.0, 0.0};
    double y[2] = {-7.0, -7.0};
    script_rand({});
    noiseblkv_c(&n, &mode, a, b, y, y);
    EXPECT_EQ(y[0], -7.0);
    EXPECT_EQ(y[1], -7.0);
    // Unlike the block functions, which draw nothing in an unknown mode, the vector function still
    // takes two draws per element: 2 x 2 = 4.
    EXPECT_EQ(draws, 4);
}

}  // namespace
