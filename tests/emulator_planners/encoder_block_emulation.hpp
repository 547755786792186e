// Planned encoder blocks run on the emulated card against the FP32 reference of the same
// blocks on the same operands: the weights as the card holds them (binary16, or f143
// expanded with the plan's scale), gains 1 and biases 0, and the whole-block tolerance.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "emulator_planners/planner_emulation_support.hpp"
#include "tarn/encoder_block.hpp"

namespace tarn::encoder_block_emulation {

inline EncoderConfig reference_config(const EncoderBlockConfig& config) {
    return EncoderConfig{config.sequence, config.hidden, config.heads, config.feed_forward};
}

// Returns `values` as the card holds them once loaded as right blocks of `formats` and, for
// f143, expanded: stored as value / 2^scale in f143, expanded to the binary16 nearest to
// f143 x 2^scale. Fails for a value f143 cannot hold with that scale.
inline std::expected<std::vector<float>, std::string> held(std::vector<float> values,
                                                            const GemmOperandFormats& formats) {
    for (float& value : values) {
        if (formats.right != MatrixFormat::F8F143) {
            value = f16_to_float(float_to_f16(value));
            continue;
        }
        const auto stored = float_to_f143(std::ldexp(value, -formats.weight_scale));
        if (!stored) {
            return std::unexpected(fmt::format("{} has no f143 encoding with scale {}", value,
                                               formats.weight_scale));
        }
        value = f16_to_float(expand_f143_to_f16(*stored, formats.weight_scale));
    }
    return values;
}

// The deterministic weights with wq and wk scaled by a power of two (which scales the
// attention scores by its square), then rounded to what the card holds for `weights`.
inline std::expected<EncoderWeights, std::string> held_weights(const EncoderConfig& config,
                                                               float query_key_scale,
                                                               const GemmDataType& weights) {
    EncoderWeights result = EncoderWeights::deterministic(config);
    for (auto* w : {&result.wq, &result.wk}) {
        for (float& value : *w) {
            value *= query_key_scale;
        }
    }
    const GemmOperandFormats formats = gemm_operand_formats(weights);
    for (auto* w : {&result.wq, &result.wk, &result.wv, &result.wo, &result.w1, &result.w2}) {
        auto rounded = held(std::move(*w), formats);
        if (!rounded) {
            return std::unexpected(std::move(rounded.error()));
        }
        *w = std::move(*rounded);
    }
    return result;
}

// Loads one block's parameters: the weights in the plan's right-block format, gains 1 and
// biases 0 (the reference has neither).
inline EmulationResult<void> load_parameters(EmulatedCard& card,
                                             const EncoderBlockParameters& parameters,
                                             const EncoderWeights& weights, std::size_t hidden,
                                             std::size_t feed_forward,
                                             const GemmOperandFormats& formats) {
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
        if (auto loaded = load_blocks(card, *m.values, m.rows, m.columns, *m.weights,
                                      formats.right, formats.weight_scale);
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

// Runs `schedule` (blocks of `config` reading `input` and writing `output`, one parameter
// set per block) on a card loaded with `input_values` and `weights` in every block (wq and
// wk swapped on the card when asked); returns the output read back.
inline std::expected<std::vector<float>, std::string> emulate_blocks(
    const EncoderBlockConfig& config, const Schedule& schedule,
    std::span<const RowShardPlacement> input, std::span<const EncoderBlockParameters> blocks,
    std::span<const RowShardPlacement> output, const std::vector<float>& input_values,
    const EncoderWeights& weights, bool swap_query_and_key = false) {
    EncoderWeights loaded_weights = weights;
    if (swap_query_and_key) {
        std::swap(loaded_weights.wq, loaded_weights.wk);
    }
    const GemmOperandFormats formats = gemm_operand_formats(config.weights);
    EmulatedCard card(schedule.tile_count);
    if (auto loaded = load_row_shards(card, input_values, config.sequence, config.hidden, input,
                                      MatrixFormat::A16);
        !loaded) {
        return std::unexpected("input: " + loaded.error().to_string());
    }
    for (const EncoderBlockParameters& parameters : blocks) {
        if (auto loaded = load_parameters(card, parameters, loaded_weights, config.hidden,
                                          config.feed_forward, formats);
            !loaded) {
            return std::unexpected("parameters: " + loaded.error().to_string());
        }
    }
    if (auto ran = planner_emulation::run(card, schedule); !ran) {
        return std::unexpected(ran.error().to_string());
    }
    auto read = read_row_shards(card, config.sequence, config.hidden, output, MatrixFormat::A16);
    if (!read) {
        return std::unexpected("output: " + read.error().to_string());
    }
    return std::move(*read);
}

// The largest magnitude of a scaled attention score q.k / sqrt(head size) of one block of
// the reference on `input`. Binary16 storage of q and k moves a score by about u |s| per
// operand, and the softmax turns an exponent error into a like relative error of its
// weights: with scores in the hundreds this, not the count of roundings, sets the error.
inline std::expected<float, std::string> largest_score(const std::vector<float>& input,
                                                       const EncoderConfig& config,
                                                       const EncoderWeights& weights) {
    const std::size_t s = config.sequence;
    const std::size_t h = config.hidden;
    const std::size_t d = h / config.heads;
    auto norm = layer_norm(input, s, h, ENCODER_LAYER_NORM_EPSILON);
    if (!norm) {
        return std::unexpected(norm.error().to_string());
    }
    const auto q = matmul(*norm, weights.wq, s, h, h);
    const auto k = matmul(*norm, weights.wk, s, h, h);
    if (!q || !k) {
        return std::unexpected(std::string("query or key product failed"));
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
inline std::size_t block_roundings(const EncoderConfig& config) {
    return 2 + 1 + 4 + 1 + 1 + 2 + 1 + 1 + (config.feed_forward + 63) / 64 + 1;
}

// How far an emulated output lies from the reference applied block after block, and the
// bound it is held to: per block 2^-11 x (roundings + 2 x max |s|) x max |output|, summed
// over the blocks (the residual path carries an earlier block's error on with gain 1).
struct Comparison {
    double worst{};
    std::size_t at{};
    double bound{};
    std::vector<float> reference;

    [[nodiscard]] bool within() const { return worst <= bound; }
};

inline std::expected<Comparison, std::string> compare(const EncoderConfig& config,
                                                      std::size_t layers,
                                                      const EncoderWeights& weights,
                                                      const std::vector<float>& input,
                                                      const std::vector<float>& output) {
    Comparison result;
    result.reference = input;
    for (std::size_t l = 0; l < layers; ++l) {
        const auto score = largest_score(result.reference, config, weights);
        if (!score) {
            return std::unexpected(score.error());
        }
        auto next = encoder_reference(config, result.reference, weights);
        if (!next) {
            return std::unexpected(next.error().to_string());
        }
        result.reference = std::move(*next);
        float largest = 0.0f;
        for (const float value : result.reference) {
            largest = std::max(largest, std::fabs(value));
        }
        result.bound += std::ldexp(static_cast<double>(block_roundings(config)) + 2.0 * *score,
                                   -11) *
                        largest;
    }
    if (output.size() != result.reference.size()) {
        return std::unexpected(fmt::format("{} output elements against {}", output.size(),
                                           result.reference.size()));
    }
    for (std::size_t i = 0; i < output.size(); ++i) {
        const double error =
            std::fabs(static_cast<double>(output[i]) - static_cast<double>(result.reference[i]));
        // A NaN fails within(), so it is kept once found.
        if (std::isnan(error)) {
            result.worst = error;
            result.at = i;
            break;
        }
        if (error > result.worst) {
            result.worst = error;
            result.at = i;
        }
    }
    return result;
}

inline std::string describe(const Comparison& c, const std::vector<float>& output,
                            std::size_t hidden) {
    return fmt::format("row {}, column {}: {} against {}, error {}, tolerance {}", c.at / hidden,
                       c.at % hidden, output[c.at], c.reference[c.at], c.worst, c.bound);
}

}  // namespace tarn::encoder_block_emulation
