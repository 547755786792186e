// Shared fixtures of the planner emulation tests: running a whole schedule on a card,
// binary16 blocks in and out of SRAM, and the FP32 attention the plans are held to.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulator_test_support.hpp"
#include "tarn/attention.hpp"
#include "tarn/attention_compose.hpp"
#include "tarn/emulate.hpp"
#include "tarn/encoder.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/mlp.hpp"
#include "tarn/row_shard_gather.hpp"
#include "tarn/rowwise.hpp"

namespace tarn::planner_emulation {

using emulator_test::matrix;

// Lowers `schedule` for the brisa fabric and runs it on `card`.
inline EmulationResult<void> run(EmulatedCard& card, const Schedule& schedule,
                                 ExchangeMode mode = ExchangeMode::Transfer) {
    const auto lowered = schedule.lower(exchange::Topology::brisa());
    if (!lowered) {
        return emulation_error("lowering: " + lowered.error().to_string());
    }
    return run_lowered_schedule(card, schedule, *lowered, exchange::Topology::brisa(), mode);
}

// Four 12 x 64 C16 blocks on tiles 0 to 3 (block (r, c) on tile 2r + c, rows 12r.., columns
// 64c.., at 0xa0000) gathered into two 12 x 128 A16 shards.
struct GatherFixture {
    Schedule schedule;
    std::vector<RowShardPlacement> shards;
};

inline GatherFixture gather_fixture() {
    GatherFixture fixture;
    fixture.schedule.tile_count = 4;
    std::vector<BlockPlacement> source;
    for (std::uint16_t b = 0; b < 4; ++b) {
        const auto row_block = static_cast<std::uint16_t>(b / 2);
        const auto column_block = static_cast<std::uint16_t>(b % 2);
        source.push_back(BlockPlacement{TensorId{b}, b, 0xa0000, row_block, column_block,
                                        static_cast<std::uint16_t>(12 * row_block), 12,
                                        static_cast<std::uint16_t>(64 * column_block), 64});
        fixture.schedule.allocations.push_back(
            Allocation{TensorId{b}, b, 0xa0000, 12 * 128, 0, LIVE_FOREVER, AllocationKind::Home{}});
    }
    auto shards = append_c16_to_a16_row_shards(fixture.schedule, source, 0xa0000, 0xe8000);
    EXPECT_TRUE(shards);
    if (shards) {
        fixture.shards = std::move(*shards);
    }
    return fixture;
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
                                             std::uint32_t address,
                                             const std::vector<float>& source, std::size_t first,
                                             std::size_t stride, std::size_t rows,
                                             std::size_t columns, std::size_t padded_rows,
                                             std::size_t padded_columns) {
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
                                                          std::uint16_t tile, std::uint32_t address,
                                                          std::size_t rows, std::size_t columns) {
    std::vector<std::uint8_t> bytes(rows * columns * 2);
    if (auto read = card.read(tile, address, bytes); !read) {
        return std::unexpected(read.error());
    }
    std::vector<float> values(rows * columns);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] =
            f16_to_float(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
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
                                              const std::vector<float>& value, std::size_t batch,
                                              std::size_t query_length, std::size_t sequence,
                                              std::size_t hidden, std::size_t heads) {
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
                    reference.bound[at] = std::ldexp(6.0f + 2.0f * largest[r], -11) * magnitude;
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
        for (const auto& [address, values] : {std::pair{block.key_address, &inputs.key},
                                              std::pair{block.value_address, &inputs.value}}) {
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

// Returns what goes wrong when `plan` runs on a card loaded with deterministic binary16
// inputs from `seed`: a failed run, or the first output element outside the bound around
// softmax attention of the same inputs. Runs `schedule`, the plan's unless a test altered
// a copy.
inline std::optional<std::string> attention_emulation_fault(
    const FlashAttentionPlan& plan, const Schedule& schedule, const FlashAttentionConfig& config,
    std::uint32_t seed, ExchangeMode mode = ExchangeMode::Transfer) {
    const AttentionInputs inputs = attention_inputs(config, seed);
    EmulatedCard card(config.tile_count);
    if (auto loaded = load_attention(card, plan, config, inputs); !loaded) {
        return loaded.error().to_string();
    }
    if (auto ran = run(card, schedule, mode); !ran) {
        return ran.error().to_string();
    }
    auto output = read_attention(card, plan, config);
    if (!output) {
        return output.error().to_string();
    }
    const std::size_t query_length =
        config.query_sequence_length == 0 ? config.sequence_length : config.query_sequence_length;
    const auto reference =
        attention_reference(inputs.query, inputs.key, inputs.value, config.batch_size, query_length,
                            config.sequence_length, config.hidden_size, config.attention_heads);
    return outside_bound(*output, reference, config.hidden_size);
}

// Returns `shards` as A16 shards of `columns` rounded up to whole 16-column panels: the
// bytes an A16 producer lays out for a width that ends in a partial panel.
inline std::vector<RowShardPlacement> whole_panels(std::span<const RowShardPlacement> shards) {
    std::vector<RowShardPlacement> padded(shards.begin(), shards.end());
    for (RowShardPlacement& shard : padded) {
        shard.columns = static_cast<std::uint16_t>((shard.columns + 15) / 16 * 16);
    }
    return padded;
}

// Returns rows x columns `values` widened to `padded` columns with zeros.
inline std::vector<float> widened(const std::vector<float>& values, std::size_t rows,
                                  std::size_t columns, std::size_t padded) {
    std::vector<float> wide(rows * padded, 0.0f);
    for (std::size_t r = 0; r < rows; ++r) {
        std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(r * columns), columns,
                    wide.begin() + static_cast<std::ptrdiff_t>(r * padded));
    }
    return wide;
}

// Returns what goes wrong when `schedule` (attention composed from the A16 row shards
// `query`, `key` and `value` of `config`, gathered into `gathered`) runs with deterministic
// binary16 inputs from `seed`: the gathered shards must hold softmax attention of them.
// Shards whose width ends in a partial panel are loaded and read as whole panels.
inline std::optional<std::string> composed_attention_fault(
    const Schedule& schedule, std::span<const RowShardPlacement> query,
    std::span<const RowShardPlacement> key, std::span<const RowShardPlacement> value,
    std::span<const RowShardPlacement> gathered, const FlashAttentionConfig& config,
    std::uint32_t seed, ExchangeMode mode = ExchangeMode::Transfer) {
    const std::size_t query_length =
        config.query_sequence_length == 0 ? config.sequence_length : config.query_sequence_length;
    const std::size_t hidden = config.hidden_size;
    const std::size_t padded = (hidden + 15) / 16 * 16;
    const std::size_t lengths[3] = {query_length, config.sequence_length, config.sequence_length};
    const std::span<const RowShardPlacement> shards[3] = {query, key, value};
    std::vector<float> values[3];
    EmulatedCard card(schedule.tile_count);
    for (std::size_t m = 0; m < 3; ++m) {
        values[m] = rounded(matrix(lengths[m], hidden, seed + static_cast<std::uint32_t>(m)));
        if (auto loaded =
                load_row_shards(card, widened(values[m], lengths[m], hidden, padded), lengths[m],
                                padded, whole_panels(shards[m]), MatrixFormat::A16);
            !loaded) {
            return loaded.error().to_string();
        }
    }
    if (auto ran = run(card, schedule, mode); !ran) {
        return ran.error().to_string();
    }
    auto wide =
        read_row_shards(card, query_length, padded, whole_panels(gathered), MatrixFormat::A16);
    if (!wide) {
        return wide.error().to_string();
    }
    std::vector<float> output(query_length * hidden);
    for (std::size_t r = 0; r < query_length; ++r) {
        std::copy_n(wide->begin() + static_cast<std::ptrdiff_t>(r * padded), hidden,
                    output.begin() + static_cast<std::ptrdiff_t>(r * hidden));
    }
    const auto reference =
        attention_reference(values[0], values[1], values[2], 1, query_length,
                            config.sequence_length, hidden, config.attention_heads);
    return outside_bound(output, reference, hidden);
}

// Returns the first element of a layer norm output (rows x columns, row-major) outside
// 2^-10 x (|gain x normalized| + |bias|) around layer_norm(input) x gain + bias; `affine`
// holds the gain row, then the bias row.
inline std::optional<std::string> outside_layer_norm_bound(const std::vector<float>& input,
                                                           const std::vector<float>& affine,
                                                           const std::vector<float>& output,
                                                           std::size_t rows, std::size_t columns,
                                                           float epsilon) {
    const auto normalized = layer_norm(input, rows, columns, epsilon);
    if (!normalized) {
        return normalized.error().to_string();
    }
    for (std::size_t i = 0; i < output.size(); ++i) {
        const float gain = affine[i % columns];
        const float bias = affine[columns + i % columns];
        const float expected = (*normalized)[i] * gain + bias;
        const float bound = std::ldexp(std::fabs((*normalized)[i] * gain) + std::fabs(bias), -10);
        if (!(std::fabs(output[i] - expected) <= bound)) {
            return fmt::format("row {}, column {}: {} against {}, bound {}", i / columns,
                               i % columns, output[i], expected, bound);
        }
    }
    return std::nullopt;
}

// Returns what goes wrong when an appended layer norm over `input` (covering rows [0,
// rows)) runs on `schedule` with deterministic A16 inputs from `seed`.
inline std::optional<std::string> layer_norm_emulation_fault(
    const Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendedAffineLayerNorm& appended, std::size_t rows, float epsilon, std::uint32_t seed,
    ExchangeMode mode = ExchangeMode::Transfer) {
    const std::size_t columns = input.front().columns;
    const std::vector<float> values = rounded(matrix(rows, columns, seed));
    const std::vector<float> affine = rounded(matrix(2, columns, seed + 1));
    EmulatedCard card(schedule.tile_count);
    if (auto loaded = load_row_shards(card, values, rows, columns, input, MatrixFormat::A16);
        !loaded) {
        return loaded.error().to_string();
    }
    if (auto loaded = load_row_shards(card, affine, 2, columns, appended.affine, MatrixFormat::A16);
        !loaded) {
        return loaded.error().to_string();
    }
    if (auto ran = run(card, schedule, mode); !ran) {
        return ran.error().to_string();
    }
    auto output = read_row_shards(card, rows, columns, appended.output, MatrixFormat::A16);
    if (!output) {
        return output.error().to_string();
    }
    return outside_layer_norm_bound(values, affine, *output, rows, columns, epsilon);
}

// Returns what goes wrong when an in-place add of `source` into `destination` (both
// covering rows [0, rows), binary16 row by row) runs on `schedule`: each sum must be the
// correctly rounded binary16 sum.
inline std::optional<std::string> add_emulation_fault(
    const Schedule& schedule, std::span<const RowShardPlacement> destination,
    std::span<const RowShardPlacement> source, std::size_t rows, std::uint32_t seed,
    ExchangeMode mode = ExchangeMode::Transfer) {
    const std::size_t columns = destination.front().columns;
    const std::vector<float> left = rounded(matrix(rows, columns, seed));
    const std::vector<float> right = rounded(matrix(rows, columns, seed + 1));
    EmulatedCard card(schedule.tile_count);
    for (const auto& [shards, values] :
         {std::pair{destination, &left}, std::pair{source, &right}}) {
        if (auto loaded = load_row_shards(card, *values, rows, columns, shards, MatrixFormat::F16);
            !loaded) {
            return loaded.error().to_string();
        }
    }
    if (auto ran = run(card, schedule, mode); !ran) {
        return ran.error().to_string();
    }
    auto sums = read_row_shards(card, rows, columns, destination, MatrixFormat::F16);
    if (!sums) {
        return sums.error().to_string();
    }
    for (std::size_t i = 0; i < sums->size(); ++i) {
        const float expected = f16_to_float(float_to_f16(left[i] + right[i]));
        if ((*sums)[i] != expected) {
            return fmt::format("row {}, column {}: {} against {}", i / columns, i % columns,
                               (*sums)[i], expected);
        }
    }
    return std::nullopt;
}

// Returns what goes wrong when C16 blocks `source` (each its own rows x 64 matrix) convert
// to the A16 blocks `output` on `schedule`: each value must be the rounded GELU.
inline std::optional<std::string> gelu_emulation_fault(const Schedule& schedule,
                                                       std::span<const BlockPlacement> source,
                                                       std::span<const BlockPlacement> output,
                                                       std::uint32_t seed,
                                                       ExchangeMode mode = ExchangeMode::Transfer) {
    EmulatedCard card(schedule.tile_count);
    std::vector<std::vector<float>> values;
    for (std::size_t b = 0; b < source.size(); ++b) {
        BlockPlacement block = source[b];
        block.row_start = 0;
        block.column_start = 0;
        std::vector<float> v =
            matrix(block.rows, block.columns, seed + static_cast<std::uint32_t>(b));
        for (float& value : v) {
            value = f16_to_float(float_to_f16(6.0f * value));
        }
        if (auto loaded =
                load_blocks(card, v, block.rows, block.columns,
                            std::span<const BlockPlacement>(&block, 1), MatrixFormat::F16);
            !loaded) {
            return loaded.error().to_string();
        }
        values.push_back(std::move(v));
    }
    if (auto ran = run(card, schedule, mode); !ran) {
        return ran.error().to_string();
    }
    for (std::size_t b = 0; b < output.size(); ++b) {
        BlockPlacement block = output[b];
        block.row_start = 0;
        block.column_start = 0;
        auto converted = read_blocks(card, block.rows, block.columns,
                                     std::span<const BlockPlacement>(&block, 1), MatrixFormat::A16);
        if (!converted) {
            return converted.error().to_string();
        }
        for (std::size_t i = 0; i < converted->size(); ++i) {
            const float expected = f16_to_float(float_to_f16(gelu(values[b][i])));
            if ((*converted)[i] != expected) {
                return fmt::format("block {}, element {}: {} against {}", b, i, (*converted)[i],
                                   expected);
            }
        }
    }
    return std::nullopt;
}

// Returns what goes wrong when `plan` runs with deterministic inputs and weights (scaled by
// 1/4) from `seed`: the output must equal the chain of matmul then GELU per layer on the
// values as the card holds them, binary16-rounded after each product and each GELU for the
// 16-bit types. Exact only while every layer's product is one inner block (one rounding of
// the accumulator), which the caller ensures.
inline std::optional<std::string> mlp_emulation_fault(const BlockedMlpPlan& plan,
                                                      const BlockedMlpConfig& config,
                                                      std::uint32_t seed,
                                                      ExchangeMode mode = ExchangeMode::Transfer) {
    const bool f16 = !config.data_type.is<GemmDataType::F32>();
    const GemmOperandFormats formats = gemm_operand_formats(config.data_type);
    const auto store = [f16](std::vector<float> values) {
        return f16 ? rounded(std::move(values)) : values;
    };
    const std::size_t batch = config.batch;
    const std::size_t width = config.width;
    EmulatedCard card(config.tile_count);
    std::vector<float> expected = store(matrix(batch, width, seed));
    if (auto loaded = load_blocks(card, expected, batch, width, plan.input, formats.left);
        !loaded) {
        return loaded.error().to_string();
    }
    std::vector<std::vector<float>> weights;
    for (std::size_t layer = 0; layer < plan.weights.size(); ++layer) {
        std::vector<float> w = matrix(width, width, seed + 1 + static_cast<std::uint32_t>(layer));
        for (float& value : w) {
            value *= 0.25f;
        }
        if (auto loaded = load_blocks(card, w, width, width, plan.weights[layer], formats.right,
                                      formats.weight_scale);
            !loaded) {
            return loaded.error().to_string();
        }
        // The product uses the weights as stored (FP8 weights lose more than rounding).
        auto stored = read_blocks(card, width, width, plan.weights[layer], formats.right,
                                  formats.weight_scale);
        if (!stored) {
            return stored.error().to_string();
        }
        weights.push_back(std::move(*stored));
    }
    if (auto ran = run(card, plan.schedule, mode); !ran) {
        return ran.error().to_string();
    }
    auto output = read_blocks(card, batch, width, plan.output, formats.left);
    if (!output) {
        return output.error().to_string();
    }
    for (const std::vector<float>& w : weights) {
        auto product = matmul(expected, w, batch, width, width);
        if (!product) {
            return product.error().to_string();
        }
        expected = store(std::move(*product));
        for (float& value : expected) {
            value = gelu(value);
        }
        expected = store(std::move(expected));
    }
    auto comparison = compare_matrices(expected, *output, batch, width, plan.output);
    if (!comparison) {
        return comparison.error().to_string();
    }
    if (comparison->differing_elements != 0) {
        return fmt::format("{} elements differ; {}", comparison->differing_elements,
                           to_string(comparison->largest_absolute));
    }
    return std::nullopt;
}

}  // namespace tarn::planner_emulation
