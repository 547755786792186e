// Shared fixtures of the planner emulation tests: running a whole schedule on a card,
// binary16 blocks in and out of SRAM, and the FP32 attention the plans are held to.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulator_test_support.hpp"
#include "tarn/attention.hpp"
#include "tarn/emulate.hpp"
#include "tarn/encoder.hpp"
#include "tarn/exchange/topology.hpp"

namespace tarn::planner_emulation {

using emulator_test::matrix;

// Lowers `schedule` for the brisa fabric and runs it on `card`.
inline EmulationResult<void> run(EmulatedCard& card, const Schedule& schedule) {
    const auto lowered = schedule.lower(exchange::Topology::brisa());
    if (!lowered) {
        return emulation_error("lowering: " + lowered.error().to_string());
    }
    return run_lowered_schedule(card, schedule, *lowered, exchange::Topology::brisa());
}

// Returns `values` rounded to binary16, as the card stores them.
inline std::vector<float> rounded(std::vector<float> values) {
    for (float& value : values) {
        value = f16_to_float(float_to_f16(value));
    }
    return values;
}

// Writes rows x columns of `source` (row-major, `stride` floats a row, from `first`) as a
// binary16 block of `padded_rows` x `padded_columns` row by row, zero elsewhere.
inline EmulationResult<void> write_f16_block(EmulatedCard& card, std::uint16_t tile,
                                             std::uint32_t address, const std::vector<float>& source,
                                             std::size_t first, std::size_t stride,
                                             std::size_t rows, std::size_t columns,
                                             std::size_t padded_rows, std::size_t padded_columns) {
    std::vector<std::uint8_t> bytes(padded_rows * padded_columns * 2, 0);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < columns; ++c) {
            const std::uint16_t bits = float_to_f16(source[first + r * stride + c]);
            bytes[2 * (r * padded_columns + c)] = static_cast<std::uint8_t>(bits & 0xff);
            bytes[2 * (r * padded_columns + c) + 1] = static_cast<std::uint8_t>(bits >> 8);
        }
    }
    return card.write(tile, address, bytes);
}

// Returns a rows x columns binary16 block stored row by row.
inline EmulationResult<std::vector<float>> read_f16_block(const EmulatedCard& card,
                                                          std::uint16_t tile,
                                                          std::uint32_t address, std::size_t rows,
                                                          std::size_t columns) {
    std::vector<std::uint8_t> bytes(rows * columns * 2);
    if (auto read = card.read(tile, address, bytes); !read) {
        return std::unexpected(read.error());
    }
    std::vector<float> values(rows * columns);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = f16_to_float(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    }
    return values;
}

// Multi-head attention over row-major matrices of `hidden` columns: query rows
// [batch x query_length), key and value rows [batch x sequence). Per batch and head,
// softmax(Q K^T / sqrt(head dimension)) V in FP32 with the reference's softmax, and per
// output element the bound the binary16 flash pipeline stays within:
//   2^-11 x (6 + 2 x max_j |s_rj|) x max_j |v_jc|
// for scaled scores s: the score, weight, block output and output roundings, and the
// rounded scores' error in the exponent, which grows with their size.
struct AttentionReference {
    std::vector<float> output;
    std::vector<float> bound;
};

inline AttentionReference attention_reference(const std::vector<float>& query,
                                              const std::vector<float>& key,
                                              const std::vector<float>& value,
                                              std::size_t batch, std::size_t query_length,
                                              std::size_t sequence, std::size_t hidden,
                                              std::size_t heads) {
    const std::size_t dimension = hidden / heads;
    const float scale = std::sqrt(static_cast<float>(dimension));
    AttentionReference reference{std::vector<float>(batch * query_length * hidden),
                                 std::vector<float>(batch * query_length * hidden)};
    std::vector<float> scores(query_length * sequence);
    for (std::size_t b = 0; b < batch; ++b) {
        for (std::size_t h = 0; h < heads; ++h) {
            const std::size_t column = h * dimension;
            for (std::size_t r = 0; r < query_length; ++r) {
                for (std::size_t j = 0; j < sequence; ++j) {
                    float sum = 0.0f;
                    for (std::size_t k = 0; k < dimension; ++k) {
                        sum = query[(b * query_length + r) * hidden + column + k] *
                                  key[(b * sequence + j) * hidden + column + k] +
                              sum;
                    }
                    scores[r * sequence + j] = sum / scale;
                }
            }
            std::vector<float> largest(query_length, 0.0f);
            for (std::size_t r = 0; r < query_length; ++r) {
                for (std::size_t j = 0; j < sequence; ++j) {
                    largest[r] = std::max(largest[r], std::fabs(scores[r * sequence + j]));
                }
            }
            EXPECT_TRUE(softmax_rows(scores, query_length, sequence));
            for (std::size_t r = 0; r < query_length; ++r) {
                for (std::size_t c = 0; c < dimension; ++c) {
                    float sum = 0.0f;
                    float magnitude = 0.0f;
                    for (std::size_t j = 0; j < sequence; ++j) {
                        const float v = value[(b * sequence + j) * hidden + column + c];
                        sum = scores[r * sequence + j] * v + sum;
                        magnitude = std::max(magnitude, std::fabs(v));
                    }
                    const std::size_t at = (b * query_length + r) * hidden + column + c;
                    reference.output[at] = sum;
                    reference.bound[at] =
                        std::ldexp(6.0f + 2.0f * largest[r], -11) * magnitude;
                }
            }
        }
    }
    return reference;
}

// Returns the first element of `actual` outside its bound around the reference.
inline std::optional<std::string> outside_bound(const std::vector<float>& actual,
                                                const AttentionReference& reference,
                                                std::size_t columns) {
    if (actual.size() != reference.output.size()) {
        return fmt::format("{} elements against {}", actual.size(), reference.output.size());
    }
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const float error = std::fabs(actual[i] - reference.output[i]);
        if (!(error <= reference.bound[i])) {
            return fmt::format("row {}, column {}: {} against {}, bound {}", i / columns,
                               i % columns, actual[i], reference.output[i], reference.bound[i]);
        }
    }
    return std::nullopt;
}

// The FP16-rounded query, key and value of an attention configuration, loaded into a flash
// attention plan's query blocks and key/value blocks (padding zero), and the output read
// back as row-major batch x query length x hidden.
struct AttentionInputs {
    std::vector<float> query;
    std::vector<float> key;
    std::vector<float> value;
};

inline AttentionInputs attention_inputs(const FlashAttentionConfig& config, std::uint32_t seed) {
    const std::size_t query_length =
        config.query_sequence_length == 0 ? config.sequence_length : config.query_sequence_length;
    return AttentionInputs{
        rounded(matrix(std::size_t{config.batch_size} * query_length, config.hidden_size, seed)),
        rounded(matrix(std::size_t{config.batch_size} * config.sequence_length, config.hidden_size,
                       seed + 1)),
        rounded(matrix(std::size_t{config.batch_size} * config.sequence_length, config.hidden_size,
                       seed + 2))};
}

inline EmulationResult<void> load_attention(EmulatedCard& card, const FlashAttentionPlan& plan,
                                            const FlashAttentionConfig& config,
                                            const AttentionInputs& inputs) {
    const std::size_t query_length =
        config.query_sequence_length == 0 ? config.sequence_length : config.query_sequence_length;
    const std::size_t hidden = config.hidden_size;
    for (const AttentionTaskPlacement& task : plan.tasks) {
        const std::size_t first = (task.batch * query_length + task.query_row_start) * hidden +
                                  std::size_t{task.head} * plan.head_dimension;
        if (auto written = write_f16_block(card, task.tile, task.query_address, inputs.query, first,
                                           hidden, task.query_rows, plan.head_dimension,
                                           task.query_rows, plan.padded_head_dimension);
            !written) {
            return written;
        }
    }
    for (const AttentionKeyValuePlacement& block : plan.key_values) {
        const std::size_t first =
            (std::size_t{block.batch} * config.sequence_length + block.key_row_start) * hidden +
            std::size_t{block.head} * plan.head_dimension;
        for (const auto& [address, values] :
             {std::pair{block.key_address, &inputs.key}, std::pair{block.value_address, &inputs.value}}) {
            if (auto written = write_f16_block(card, block.tile, address, *values, first, hidden,
                                               block.key_rows, plan.head_dimension,
                                               plan.key_block_columns, plan.padded_head_dimension);
                !written) {
                return written;
            }
        }
    }
    return {};
}

inline EmulationResult<std::vector<float>> read_attention(const EmulatedCard& card,
                                                          const FlashAttentionPlan& plan,
                                                          const FlashAttentionConfig& config) {
    const std::size_t query_length =
        config.query_sequence_length == 0 ? config.sequence_length : config.query_sequence_length;
    const std::size_t hidden = config.hidden_size;
    std::vector<float> output(config.batch_size * query_length * hidden);
    for (const AttentionTaskPlacement& task : plan.tasks) {
        auto block = read_f16_block(card, task.tile, task.output_address, task.query_rows,
                                    plan.head_dimension);
        if (!block) {
            return std::unexpected(block.error());
        }
        for (std::size_t r = 0; r < task.query_rows; ++r) {
            for (std::size_t c = 0; c < plan.head_dimension; ++c) {
                output[(task.batch * query_length + task.query_row_start + r) * hidden +
                       std::size_t{task.head} * plan.head_dimension + c] =
                    (*block)[r * plan.head_dimension + c];
            }
        }
    }
    return output;
}

}  // namespace tarn::planner_emulation
