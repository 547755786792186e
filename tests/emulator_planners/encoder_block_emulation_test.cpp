// The planned encoder block, run on the emulated card, against the FP32 reference of the
// same block on the same FP16 operands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "planner_emulation_support.hpp"
#include "tarn/encoder_block.hpp"

namespace tarn {
namespace {

using planner_emulation::rounded;

// The gather copies bits: values no arithmetic would keep (subnormals, infinities, a NaN
// payload, negative zero) arrive unchanged, each in its own panel of the shard.
TEST(RowShardGatherEmulation, CopiesEveryBlockBitForBitIntoItsColumns) {
    const planner_emulation::GatherFixture fixture = planner_emulation::gather_fixture();
    ASSERT_EQ(fixture.shards.size(), 2u);
    EmulatedCard card(fixture.schedule.tile_count);
    const std::uint16_t specials[] = {0x0001, 0x8000, 0x7c00, 0xfc00, 0x7e01, 0x03ff};
    // Element (row, column) of the 24 x 128 matrix the four blocks tile.
    std::map<std::pair<std::size_t, std::size_t>, std::uint16_t> expected;
    for (std::uint16_t tile = 0; tile < 4; ++tile) {
        std::vector<std::uint8_t> block(12 * 64 * 2);
        for (std::size_t i = 0; i < 12 * 64; ++i) {
            const auto bits =
                static_cast<std::uint16_t>(i % 7 == 0 ? specials[i % 6] : 0x3c00 + i + 1000 * tile);
            block[2 * i] = static_cast<std::uint8_t>(bits & 0xff);
            block[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
            expected[{(tile / 2) * 12 + i / 64, (tile % 2) * 64 + i % 64}] = bits;
        }
        ASSERT_TRUE(card.write(tile, 0xa0000, block));
    }
    const auto ran = planner_emulation::run(card, fixture.schedule);
    ASSERT_TRUE(ran) << ran.error().to_string();
    for (const auto& [element, bits] : expected) {
        const auto& [row, column] = element;
        const RowShardPlacement& shard = fixture.shards[row / 12];
        // A16: 16-column panels of the shard's rows, each panel row by row.
        const auto offset = static_cast<std::uint32_t>(
            ((column / 16) * shard.rows * 16 + (row % 12) * 16 + column % 16) * 2);
        std::vector<std::uint8_t> stored(2);
        ASSERT_TRUE(card.read(shard.tile, shard.address + offset, stored));
        ASSERT_EQ(static_cast<std::uint16_t>(stored[0] | (stored[1] << 8)), bits)
            << "row " << row << ", column " << column;
    }
}

EncoderConfig reference_config(const EncoderBlockConfig& config) {
    return EncoderConfig{config.sequence, config.hidden, config.heads, config.feed_forward};
}

// Loads one block's parameters: the weights as given, gains 1 and biases 0 (the reference
// has neither).
EmulationResult<void> load_parameters(EmulatedCard& card, const EncoderBlockParameters& parameters,
                                      const EncoderWeights& weights, std::size_t hidden,
                                      std::size_t feed_forward) {
    std::vector<float> affine(2 * hidden, 0.0f);
    std::fill_n(affine.begin(), hidden, 1.0f);
    for (const auto* norm : {&parameters.norm1, &parameters.norm2}) {
        if (auto loaded = load_row_shards(card, affine, 2, hidden, *norm, MatrixFormat::A16);
            !loaded) {
            return loaded;
        }
    }
    struct Matrix {
        const std::vector<BlockPlacement>* weights;
        const std::vector<BlockPlacement>* bias;
        const std::vector<float>* values;
        std::size_t rows;
        std::size_t columns;
    };
    const Matrix matrices[] = {
        {&parameters.query_weights, &parameters.query_bias, &weights.wq, hidden, hidden},
        {&parameters.key_weights, &parameters.key_bias, &weights.wk, hidden, hidden},
        {&parameters.value_weights, &parameters.value_bias, &weights.wv, hidden, hidden},
        {&parameters.output_weights, &parameters.output_bias, &weights.wo, hidden, hidden},
        {&parameters.up_weights, &parameters.up_bias, &weights.w1, hidden, feed_forward},
        {&parameters.down_weights, &parameters.down_bias, &weights.w2, feed_forward, hidden},
    };
    for (const Matrix& m : matrices) {
        if (auto loaded =
                load_blocks(card, *m.values, m.rows, m.columns, *m.weights, MatrixFormat::F16);
            !loaded) {
            return loaded;
        }
        const std::vector<float> zeros(m.columns, 0.0f);
        if (auto loaded = load_blocks(card, zeros, 1, m.columns, *m.bias, MatrixFormat::F16);
            !loaded) {
            return loaded;
        }
    }
    return {};
}

// The deterministic weights rounded to FP16, wq and wk scaled by a power of two (exact),
// which scales the attention scores by its square.
EncoderWeights stored_weights(const EncoderConfig& config, float query_key_scale) {
    EncoderWeights weights = EncoderWeights::deterministic(config);
    for (auto* w : {&weights.wq, &weights.wk, &weights.wv, &weights.wo, &weights.w1, &weights.w2}) {
        *w = rounded(std::move(*w));
    }
    for (auto* w : {&weights.wq, &weights.wk}) {
        for (float& value : *w) {
            value *= query_key_scale;
        }
    }
    return weights;
}

struct Emulated {
    std::vector<float> input;
    std::vector<float> output;
    std::vector<float> reference;
};

// Runs `layers` blocks of `config` on the card with `weights` in every block (wq and wk
// swapped on the card when asked), and the reference applied `layers` times.
Emulated emulate_stack(const EncoderBlockConfig& config, std::uint16_t layers,
                       const EncoderWeights& weights, bool swap_query_and_key) {
    Emulated result;
    const EncoderConfig shape = reference_config(config);
    EncoderWeights loaded_weights = weights;
    if (swap_query_and_key) {
        std::swap(loaded_weights.wq, loaded_weights.wk);
    }
    result.input = rounded(planner_emulation::matrix(config.sequence, config.hidden, 7));
    const auto plan = plan_encoder_f16(config, layers);
    EXPECT_TRUE(plan) << (plan ? "" : plan.error().to_string());
    if (!plan) {
        return result;
    }
    EmulatedCard card(plan->schedule.tile_count);
    auto loaded = load_row_shards(card, result.input, config.sequence, config.hidden, plan->input,
                                  MatrixFormat::A16);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().to_string());
    for (const EncoderBlockParameters& parameters : plan->blocks) {
        loaded =
            load_parameters(card, parameters, loaded_weights, config.hidden, config.feed_forward);
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().to_string());
    }
    const auto ran = planner_emulation::run(card, plan->schedule);
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().to_string());
    auto output =
        read_row_shards(card, config.sequence, config.hidden, plan->output, MatrixFormat::A16);
    EXPECT_TRUE(output) << (output ? "" : output.error().to_string());
    if (output) {
        result.output = std::move(*output);
    }
    result.reference = result.input;
    for (std::uint16_t layer = 0; layer < layers; ++layer) {
        auto next = encoder_reference(shape, result.reference, weights);
        EXPECT_TRUE(next);
        if (next) {
            result.reference = std::move(*next);
        }
    }
    return result;
}

// The largest magnitude of a scaled attention score q.k / sqrt(head size) of one block of
// the reference on `input`. Binary16 storage of q and k moves a score by about u |s| per
// operand, and the softmax turns an exponent error into a like relative error of its
// weights: with scores in the hundreds this, not the count of roundings, sets the error.
float largest_score(const std::vector<float>& input, const EncoderConfig& config,
                    const EncoderWeights& weights) {
    const std::size_t s = config.sequence;
    const std::size_t h = config.hidden;
    const std::size_t d = h / config.heads;
    auto norm = layer_norm(input, s, h, ENCODER_LAYER_NORM_EPSILON);
    EXPECT_TRUE(norm);
    if (!norm) {
        return 0.0f;
    }
    const auto q = matmul(*norm, weights.wq, s, h, h);
    const auto k = matmul(*norm, weights.wk, s, h, h);
    EXPECT_TRUE(q && k);
    if (!q || !k) {
        return 0.0f;
    }
    const float root = std::sqrt(static_cast<float>(d));
    float largest = 0.0f;
    for (std::size_t r = 0; r < s; ++r) {
        for (std::size_t j = 0; j < s; ++j) {
            for (std::size_t first = 0; first < h; first += d) {
                float sum = 0.0f;
                for (std::size_t i = first; i < first + d; ++i) {
                    sum = (*q)[r * h + i] * (*k)[j * h + i] + sum;
                }
                largest = std::max(largest, std::fabs(sum / root));
            }
        }
    }
    return largest;
}

// Binary16 roundings one block adds along its longest path from input to output: norm1,
// the q/k/v accumulators, the attention's scores, weights, block output and output
// conversion, the output projection, residual1, norm2, the up projection, GELU, the down
// projection's accumulator once per 64-row inner block and the final residual add. The
// layer norms round within 2^-10 and count twice.
std::size_t block_roundings(const EncoderConfig& config) {
    return 2 + 1 + 4 + 1 + 1 + 2 + 1 + 1 + (config.feed_forward + 63) / 64 + 1;
}

// The bound on max |emulated - reference| for `layers` stacked blocks whose reference
// outputs have largest magnitude `outputs[l]` and largest scaled score `scores[l]`: per
// block 2^-11 x (roundings + 2 x max |s|) x max |output|, summed over the blocks (the
// residual path carries an earlier block's error on with gain 1).
double tolerance(const EncoderConfig& config, const std::vector<float>& outputs,
                 const std::vector<float>& scores) {
    double bound = 0.0;
    for (std::size_t l = 0; l < outputs.size(); ++l) {
        bound += std::ldexp(static_cast<double>(block_roundings(config)) + 2.0 * scores[l], -11) *
                 outputs[l];
    }
    return bound;
}

TEST(EncoderBlockEmulation, BlocksAndStacksStayWithinTheToleranceOfTheReference) {
    struct Case {
        const char* name;
        std::uint16_t layers;
        // 64 is the block asked for; at 128 the gathers join two column blocks per shard.
        std::uint16_t hidden;
        // 1 keeps the deterministic weights, whose scores reach 130 and make the softmax
        // nearly one-hot; 1/8 brings them near 2, where the count of roundings dominates
        // and the tolerance is a few per cent of the output.
        float query_key_scale;
        // Loads the key weights into the query blocks: a plan or loader that mixes up two
        // parameter placements must not pass.
        bool swap_query_and_key;
        bool within;
    };
    const Case cases[] = {
        {"one block", 1, 64, 1.0f, false, true},
        {"two blocks", 2, 64, 1.0f, false, true},
        {"one block, small scores", 1, 64, 0.125f, false, true},
        {"two blocks, small scores", 2, 64, 0.125f, false, true},
        {"one block of hidden 128, small scores", 1, 128, 0.125f, false, true},
        {"one block, key weights in the query blocks", 1, 64, 1.0f, true, false},
        {"one block, small scores, key weights in the query blocks", 1, 64, 0.125f, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncoderBlockConfig config{};
        config.hidden = c.hidden;
        const EncoderConfig shape = reference_config(config);
        const EncoderWeights weights = stored_weights(shape, c.query_key_scale);
        const Emulated e = emulate_stack(config, c.layers, weights, c.swap_query_and_key);
        ASSERT_EQ(e.output.size(), e.reference.size());
        std::vector<float> outputs;
        std::vector<float> scores;
        std::vector<float> x = e.input;
        for (std::uint16_t l = 0; l < c.layers; ++l) {
            scores.push_back(largest_score(x, shape, weights));
            auto next = encoder_reference(shape, x, weights);
            ASSERT_TRUE(next);
            x = std::move(*next);
            float largest = 0.0f;
            for (const float value : x) {
                largest = std::max(largest, std::fabs(value));
            }
            outputs.push_back(largest);
        }
        double worst = 0.0;
        std::size_t at = 0;
        for (std::size_t i = 0; i < e.output.size(); ++i) {
            const double error = std::fabs(static_cast<double>(e.output[i]) - e.reference[i]);
            // A NaN fails the comparison below, so it is kept once found.
            if (std::isnan(error) || error > worst) {
                worst = error;
                at = i;
                if (std::isnan(error)) {
                    break;
                }
            }
        }
        const double bound = tolerance(shape, outputs, scores);
        EXPECT_EQ(worst <= bound, c.within) << fmt::format(
            "row {}, column {}: {} against {}, error {}, tolerance {}", at / config.hidden,
            at % config.hidden, e.output[at], e.reference[at], worst, bound);
    }
}

}  // namespace
}  // namespace tarn
