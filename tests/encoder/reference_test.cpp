// The host reference of the encoder block and its kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "tarn/encoder.hpp"

namespace tarn {
namespace {

// Four rows of width 8 give a 32-element input; two heads split the hidden size into 4 columns
// each, and the feed-forward layer is 16 wide.
const EncoderConfig SMALL{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};

std::vector<float> small_input() {
    std::vector<float> input(32);
    for (std::size_t i = 0; i < input.size(); ++i) {
        // Values run from -9/16 at i = 0, through exactly 0 at i = 9, to 22/16 at i = 31; dividing
        // by a power of two keeps each one exact in float.
        input[i] = (static_cast<float>(i) - 9.0f) / 16.0f;
    }
    return input;
}

bool bitwise_equal(const std::vector<float>& a, const std::vector<float>& b) {
    // memcmp compares bit patterns, so 0.0 and -0.0 differ and identical NaNs match, which is
    // stricter than element-wise ==.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The second run builds its weights afresh, so equality shows that both the weights and the
// computation reproduce, not only that one object was reused.
TEST(EncoderReference, MatchesTheKnownChecksumBitForBitAcrossRuns) {
    EncoderWeights weights = EncoderWeights::deterministic(SMALL);
    auto first = encoder_reference(SMALL, small_input(), weights);
    auto second = encoder_reference(SMALL, small_input(), EncoderWeights::deterministic(SMALL));
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(first->size(), 32u);
    float sum = 0.0f;
    for (float value : *first) {
        EXPECT_TRUE(std::isfinite(value));
        // The sum is taken in element order, so the checksum depends on that order as well as on
        // the values.
        sum = sum + value;
    }
    EXPECT_NEAR(sum, 107.46423f, 1e-4f);
    EXPECT_TRUE(bitwise_equal(*first, *second));
}

TEST(EncoderReference, DeterministicWeightsFollowTheFormula) {
    EncoderWeights weights = EncoderWeights::deterministic(SMALL);
    // wq is hidden x hidden = 8 x 8 = 64 elements; w1 is 8 x 16 and w2 is 16 x 8, both 128.
    EXPECT_EQ(weights.wq.size(), 64u);
    EXPECT_EQ(weights.w1.size(), 128u);
    EXPECT_EQ(weights.w2.size(), 128u);
    // matrix(8, 8, 1): (31 - 50) / sqrt(400) and (48 - 50) / 20.
    EXPECT_FLOAT_EQ(weights.wq[0], -0.95f);
    EXPECT_FLOAT_EQ(weights.wq[1], -0.1f);
    // w2 is 16 x 8 with salt 6: element 0 is (186 mod 101 - 50) / sqrt(800).
    EXPECT_EQ(weights.w2[0], (85.0f - 50.0f) / std::sqrt(800.0f));
    // Each matrix gets its own salt, so wq and wk differ even though their shapes match.
    EXPECT_NE(weights.wq, weights.wk);
}

// Zero feed-forward width fails even with weights built for that configuration, and the huge case,
// whose weights are also mismatched, reports its size rather than the weight mismatch.
TEST(EncoderReference, RefusesArgumentsItCannotUse) {
    const EncoderWeights weights = EncoderWeights::deterministic(SMALL);
    EncoderWeights short_w2 = weights;
    short_w2.w2.pop_back();
    std::vector<float> short_input = small_input();
    short_input.pop_back();
    // 2^40 per dimension is far beyond the reference's limit.
    const std::size_t huge = std::size_t{1} << 40;
    struct Case {
        const char* name;
        EncoderConfig config;
        std::vector<float> input;
        EncoderWeights weights;
        const char* message;
    };
    const Case cases[] = {
        {"input one short", SMALL, short_input, weights, "encoder input size mismatch"},
        {"input empty", SMALL, {}, weights, "encoder input size mismatch"},
        {"weight one short", SMALL, small_input(), short_w2, "encoder weights size mismatch"},
        {"weights of another config", SMALL, small_input(),
         EncoderWeights::deterministic(EncoderConfig{}), "encoder weights size mismatch"},
        {"zero heads", {4, 8, 0, 16}, small_input(), weights, "invalid encoder dimensions"},
        // The graph of this configuration cannot compile, so it has no meaning to check.
        {"zero feed-forward width", {4, 8, 2, 0}, small_input(),
         EncoderWeights::deterministic({4, 8, 2, 0}), "invalid encoder dimensions"},
        {"hidden not a multiple of heads", {4, 8, 3, 16}, small_input(), weights,
         "invalid encoder dimensions"},
        {"huge", {huge, huge, 1, huge}, small_input(), weights,
         "encoder dimensions too large for the reference"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = encoder_reference(c.config, c.input, c.weights);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), CompileError::graph(c.message));
    }
}

TEST(EncoderReference, HugeConfigurationsGiveEmptyWeights) {
    const std::size_t huge = std::size_t{1} << 40;
    // Over the limit, deterministic returns empty matrices rather than failing; w1 here is hidden
    // x feed_forward = 2^40 x 1 elements.
    EncoderWeights weights = EncoderWeights::deterministic({huge, huge, 1, 1});
    EXPECT_TRUE(weights.wq.empty());
    EXPECT_TRUE(weights.w1.empty());  // huge x 1 is over the limit too
}

TEST(ReferenceKernels, MatmulSumsInOrder) {
    const std::vector<float> left{1, 2, 3, 4, 5, 6};      // 2 x 3
    const std::vector<float> right{7, 8, 9, 10, 11, 12};  // 3 x 2
    auto product = matmul(left, right, 2, 3, 2);
    ASSERT_TRUE(product.has_value());
    // Row-major: the first entry is 1*7 + 2*9 + 3*11 = 58 and the last is 4*8 + 5*10 + 6*12 = 154.
    EXPECT_EQ(*product, (std::vector<float>{58, 64, 139, 154}));

    // Ordered accumulation: 1e8 + 1 - 1e8 in float gives 0, not 1.
    auto ordered = matmul(std::vector<float>{1e8f, 1.0f, -1e8f}, std::vector<float>{1, 1, 1}, 1,
                          3, 1);
    ASSERT_TRUE(ordered.has_value());
    // Near 1e8 adjacent floats are 8 apart, so the 1 added first is lost and the later -1e8 leaves
    // exactly 0.
    EXPECT_EQ((*ordered)[0], 0.0f);

    struct Case {
        std::size_t rows, inner, columns;
        const char* message;
    };
    // 3 x 2 by 2 x 2 needs 6 and 4 elements, and 2 x 3 by 3 x 3 needs 6 and 9, but right has 6;
    // the third case's rows * inner, 2^64, does not fit std::size_t, and it too is reported as a
    // mismatch.
    const Case cases[] = {
        {3, 2, 2, "matmul: operand sizes do not match"},
        {2, 3, 3, "matmul: operand sizes do not match"},
        {std::size_t{1} << 63, 2, 2, "matmul: operand sizes do not match"},
    };
    for (const Case& c : cases) {
        auto result = matmul(left, right, c.rows, c.inner, c.columns);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), CompileError::graph(c.message));
    }
    // Empty operands with a huge result: refused before allocating.
    auto huge = matmul({}, {}, std::size_t{1} << 40, 0, std::size_t{1} << 20);
    // Both operands are empty and inner is 0, so the sizes match; the 2^60-element result is
    // reported as too large, not the 2^40 row count as a too-large dimension.
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error(), CompileError::graph("matmul: result too large"));
}

TEST(ReferenceKernels, LayerNormCentresAndScalesEachRow) {
    // Row [1, 3] has mean 2 and, dividing by the row length, variance 1, so it maps to -1 and 1
    // over sqrt(1 + epsilon); row [10, 10] has variance 0, and each deviation is 0.
    auto normed = layer_norm(std::vector<float>{1, 3, 10, 10}, 2, 2, 1e-5f);
    ASSERT_TRUE(normed.has_value());
    ASSERT_EQ(normed->size(), 4u);
    // Variance 1 plus epsilon; a constant row centres to exact zeros.
    const float scale = 1.0f / std::sqrt(1.0f + 1e-5f);
    EXPECT_EQ(*normed, (std::vector<float>{-scale, scale, 0.0f, 0.0f}));
    auto mismatched = layer_norm(std::vector<float>{1, 2, 3}, 2, 2, 1e-5f);
    ASSERT_FALSE(mismatched.has_value());
    EXPECT_EQ(mismatched.error(), CompileError::graph("layer_norm: input size does not match"));
}

TEST(ReferenceKernels, SoftmaxNormalisesRowsAndIgnoresNaNForTheMaximum) {
    std::vector<float> equal(8, 3.5f);
    ASSERT_TRUE(softmax_rows(equal, 2, 4).has_value());
    for (float value : equal) {
        // Each row of four equal values gives exp(0) / 4, exactly 0.25; softmax_rows writes its
        // result in place.
        EXPECT_EQ(value, 0.25f);
    }
    // Huge values do not overflow exp because the maximum is subtracted first.
    std::vector<float> large{1000.0f, 1000.0f};
    ASSERT_TRUE(softmax_rows(large, 1, 2).has_value());
    // After subtracting 1000 both terms are exp(0) = 1, giving 1 / 2 each.
    EXPECT_EQ(large, (std::vector<float>{0.5f, 0.5f}));

    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> with_nan{nan, 0.0f};
    ASSERT_TRUE(softmax_rows(with_nan, 1, 2).has_value());
    // Only the NaN entry is checked; it stays NaN.
    EXPECT_TRUE(std::isnan(with_nan[0]));

    std::vector<float> mismatched{1, 2, 3};
    auto refused = softmax_rows(mismatched, 2, 2);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), CompileError::graph("softmax_rows: input size does not match"));
    // A refused call leaves the buffer as it was.
    EXPECT_EQ(mismatched, (std::vector<float>{1, 2, 3}));
}

TEST(ReferenceKernels, RefuseDimensionsBeyondTheReferenceAtOnce) {
    // Empty operands match any dimension whose partner is 0; a dimension the reference can
    // never hold is refused instead of being walked row by row.
    const std::size_t huge = std::size_t{1} << 40;
    std::vector<float> empty;
    struct Case {
        const char* name;
        Result<void> result;
        const char* message;
    };
    // matmul and layer_norm return vectors while softmax_rows returns nothing; dropped keeps only
    // the error, so all cases share Result<void>.
    auto dropped = [](auto result) -> Result<void> {
        if (!result) {
            return std::unexpected(result.error());
        }
        return {};
    };
    const Case cases[] = {
        {"matmul rows", dropped(matmul({}, {}, huge, 0, 0)), "matmul: dimension too large"},
        {"matmul inner", dropped(matmul({}, {}, 0, huge, 0)), "matmul: dimension too large"},
        {"layer_norm rows", dropped(layer_norm({}, huge, 0, 1e-5f)),
         "layer_norm: dimension too large"},
        {"layer_norm columns", dropped(layer_norm({}, 0, huge, 1e-5f)),
         "layer_norm: dimension too large"},
        {"softmax_rows rows", softmax_rows(empty, huge, 0), "softmax_rows: dimension too large"},
        {"softmax_rows columns", softmax_rows(empty, 0, huge), "softmax_rows: dimension too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.result.has_value());
        EXPECT_EQ(c.result.error(), CompileError::graph(c.message));
    }
    // Within the cap an empty matrix is an empty result, whatever the other dimension.
    const std::size_t cap = ENCODER_REFERENCE_MAX_ELEMENTS;
    // Exactly the cap is still accepted, so the limit is inclusive; a value-initialised result
    // holds an empty vector.
    EXPECT_EQ(matmul({}, {}, cap, 0, 0), Result<std::vector<float>>{});
    EXPECT_EQ(layer_norm({}, cap, 0, 1e-5f), Result<std::vector<float>>{});
    EXPECT_TRUE(softmax_rows(empty, cap, 0).has_value());
}

TEST(ReferenceKernels, GeluFollowsTheTanhForm) {
    EXPECT_EQ(gelu(0.0f), 0.0f);
    EXPECT_NEAR(gelu(10.0f), 10.0f, 1e-5f);
    EXPECT_NEAR(gelu(-10.0f), 0.0f, 1e-5f);
    // In the tanh form gelu(x) - gelu(-x) = x, as here: 0.841192 - (-0.158808) = 1.
    EXPECT_NEAR(gelu(1.0f), 0.841192f, 1e-6f);
    EXPECT_NEAR(gelu(-1.0f), -0.158808f, 1e-6f);
}

}  // namespace
}  // namespace tarn
