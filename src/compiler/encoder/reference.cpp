/*
 * Computes the encoder block on the CPU in float, following the steps encoder_graph builds. Unlike
 * the graph, it splits the width into heads and divides each head's scores by sqrt(head_size).
 * encoder_reference validates every size through check_reference_arguments before any arithmetic,
 * then runs the unchecked kernels. attention and add are local helpers that rely on those checks
 * for every index they touch.
 */
#include <cmath>

#include "compiler/encoder/kernels.hpp"
#include "tarn/encoder.hpp"

namespace tarn {

namespace {

// Checks everything the reference indexes before anything is computed, so the kernels
// below can run unchecked.
Result<void> check_reference_arguments(const EncoderConfig& config, std::span<const float> input,
                                       const EncoderWeights& weights) {
    const std::size_t s = config.sequence;
    const std::size_t h = config.hidden;
    const std::size_t f = config.feed_forward;
    // The head size is hidden / heads; the graph's own rule keeps it defined and whole.
    if (!detail::encoder_dimensions_valid(config)) {
        return graph_error("invalid encoder dimensions");
    }
    // Each buffer the reference allocates is bounded by ENCODER_REFERENCE_MAX_ELEMENTS. This
    // includes the s x s score buffer and the s x f hidden activations, which no argument carries.
    auto activations = detail::reference_elements(s, h);
    auto square = detail::reference_elements(h, h);
    auto up = detail::reference_elements(h, f);
    auto scores = detail::reference_elements(s, s);
    auto hidden = detail::reference_elements(s, f);
    if (!activations || !square || !up || !scores || !hidden) {
        return graph_error("encoder dimensions too large for the reference");
    }
    if (input.size() != *activations) {
        return graph_error("encoder input size mismatch");
    }
    // w2 is f x h, which has the same element count as w1's h x f, so both are compared against
    // up.
    if (weights.wq.size() != *square || weights.wk.size() != *square ||
        weights.wv.size() != *square || weights.wo.size() != *square ||
        weights.w1.size() != *up || weights.w2.size() != *up) {
        return graph_error("encoder weights size mismatch");
    }
    return {};
}

// Returns the attention context of every head: per head, softmax(q k^T / sqrt(head_size))
// times v over that head's columns of the full width.
std::vector<float> attention(const EncoderConfig& config, std::span<const float> q,
                             std::span<const float> k, std::span<const float> v) {
    const std::size_t s = config.sequence;
    const std::size_t h = config.hidden;
    // With hidden 768 and 12 heads, head_size is 64 and root is 8, so head 3 reads columns 192 to
    // 255 of q, k and v.
    const std::size_t head_size = h / config.heads;
    const float root = std::sqrt(static_cast<float>(head_size));
    // context starts at zero, but each head writes only its own columns. Because heads divide
    // hidden, the heads together cover all h columns.
    std::vector<float> context(s * h, 0.0f);
    // Every head reuses one score buffer, and each head overwrites all s x s entries before its
    // softmax.
    std::vector<float> scores(s * s);
    for (std::size_t head = 0; head < config.heads; ++head) {
        const std::size_t first = head * head_size;
        for (std::size_t row = 0; row < s; ++row) {
            for (std::size_t column = 0; column < s; ++column) {
                float sum = 0.0f;
                for (std::size_t inner = 0; inner < head_size; ++inner) {
                    const std::size_t index = first + inner;
                    // k is indexed by key row and head column, which computes q times k transposed
                    // without forming the transpose.
                    sum = q[row * h + index] * k[column * h + index] + sum;
                }
                scores[row * s + column] = sum / root;
            }
        }
        detail::softmax_rows_unchecked(scores, s, s);
        for (std::size_t row = 0; row < s; ++row) {
            for (std::size_t inner = 0; inner < head_size; ++inner) {
                float sum = 0.0f;
                for (std::size_t column = 0; column < s; ++column) {
                    // Each query row's softmax weights mix the value rows, over this head's
                    // columns only.
                    sum = scores[row * s + column] * v[column * h + first + inner] + sum;
                }
                context[row * h + first + inner] = sum;
            }
        }
    }
    return context;
}

// Returns a + b element by element; both have the same length.
std::vector<float> add(std::span<const float> a, std::span<const float> b) {
    // The result is sized from a. Both callers pass two s x h spans, so b is never read past its
    // end.
    std::vector<float> sum(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        sum[i] = a[i] + b[i];
    }
    return sum;
}

}  // namespace

Result<std::vector<float>> encoder_reference(const EncoderConfig& config,
                                             std::span<const float> input,
                                             const EncoderWeights& weights) {
    if (auto valid = check_reference_arguments(config, input, weights); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    const std::size_t s = config.sequence;
    const std::size_t h = config.hidden;
    const std::size_t f = config.feed_forward;
    const float epsilon = ENCODER_LAYER_NORM_EPSILON;

    // The order mirrors encoder_graph: norm1 of the raw input, the three projections, attention
    // and wo, then residual1 adds the raw input rather than norm1.
    std::vector<float> norm1 = detail::layer_norm_unchecked(input, s, h, epsilon);
    std::vector<float> q = detail::matmul_unchecked(norm1, weights.wq, s, h, h);
    std::vector<float> k = detail::matmul_unchecked(norm1, weights.wk, s, h, h);
    std::vector<float> v = detail::matmul_unchecked(norm1, weights.wv, s, h, h);
    std::vector<float> context = attention(config, q, k, v);
    std::vector<float> projected = detail::matmul_unchecked(context, weights.wo, s, h, h);
    std::vector<float> residual1 = add(input, projected);
    std::vector<float> norm2 = detail::layer_norm_unchecked(residual1, s, h, epsilon);
    // hidden is s x f. gelu is applied element by element in place before the down projection
    // returns to s x h.
    std::vector<float> hidden = detail::matmul_unchecked(norm2, weights.w1, s, h, f);
    for (float& value : hidden) {
        value = gelu(value);
    }
    std::vector<float> down = detail::matmul_unchecked(hidden, weights.w2, s, f, h);
    return add(residual1, down);
}

}  // namespace tarn
