/*
 * Checks a planner's schedule by running it on an emulated card and comparing the result with a
 * reference computed on the host. Each emulate_ function follows the same order: it makes
 * deterministic inputs and writes them to the card at the plan's placements. It then lowers and
 * runs the schedule through run_on and reads the output back. Finally it computes the reference
 * from the values the card holds and hands both results to print_comparison. Any failure along the
 * way is printed through fail, whose return becomes the exit status.
 */
#include "planner_emulation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "report.hpp"
#include "tarn/emulate.hpp"
#include "tarn/encoder.hpp"
#include "tarn/exchange/topology.hpp"

namespace tarn::tool {

namespace {

// Rounds each value through binary16, so the reference starts from exactly the numbers written to
// the card.
std::vector<float> rounded_to_f16(std::vector<float> values) {
    for (float& value : values) {
        value = f16_to_float(float_to_f16(value));
    }
    return values;
}

// Lowers and runs `schedule` on `card`; the error is the message to print.
EmulationResult<void> run_on(EmulatedCard& card, const Schedule& schedule,
                             const EmulationOptions& options) {
    // Lowers for the brisa topology and runs with that same topology. A lowering failure is
    // prefixed with "lowering: ".
    const exchange::Topology& topology = exchange::Topology::brisa();
    auto lowered = schedule.lower(topology);
    if (!lowered) {
        return emulation_error("lowering: " + lowered.error().to_string());
    }
    return run_lowered_schedule(card, schedule, *lowered, topology, exchange_mode(options));
}

// Writes a rows x columns window of `source` (`stride` floats a row, from `first`) as a
// binary16 block of `padded_rows` x `padded_columns`, row by row, zero elsewhere.
EmulationResult<void> write_f16_block(EmulatedCard& card, std::uint16_t tile, std::uint32_t address,
                                      const std::vector<float>& source, std::size_t first,
                                      std::size_t stride, std::size_t rows, std::size_t columns,
                                      std::size_t padded_rows, std::size_t padded_columns) {
    // The buffer is sized by the padded shape and zero-filled, so only the rows x columns window
    // carries data. Element (r, c) comes from source[first + r * stride + c] and lands at byte 2 *
    // (r * padded_columns + c). For example, with padded_columns 72, element (1, 3) starts at byte
    // 150.
    std::vector<std::uint8_t> bytes(padded_rows * padded_columns * 2, 0);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < columns; ++c) {
            const std::uint16_t bits = float_to_f16(source[first + r * stride + c]);
            // Copies the 16-bit pattern in host byte order.
            std::memcpy(bytes.data() + 2 * (r * padded_columns + c), &bits, 2);
        }
    }
    return card.write(tile, address, bytes);
}

}  // namespace

int emulate_attention(const FlashAttentionPlan& plan, const FlashAttentionConfig& config,
                      const EmulationOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t batch = config.batch_size;
    // A query length of 0 means the queries are as long as the key sequence.
    const std::size_t query_length =
        config.query_sequence_length == 0 ? config.sequence_length : config.query_sequence_length;
    const std::size_t sequence = config.sequence_length;
    const std::size_t hidden = config.hidden_size;
    const std::size_t dimension = plan.head_dimension;
    // Distinct seeds give query, key and value different deterministic streams. All three are
    // rounded because they are written to the card as binary16.
    const std::vector<float> query =
        rounded_to_f16(deterministic_values(batch * query_length * hidden, 1));
    const std::vector<float> key =
        rounded_to_f16(deterministic_values(batch * sequence * hidden, 2));
    const std::vector<float> value =
        rounded_to_f16(deterministic_values(batch * sequence * hidden, 3));
    EmulatedCard card(config.tile_count);
    for (const AttentionTaskPlacement& task : plan.tasks) {
        // Inputs are row-major [batch * length, hidden] with the heads side by side. A task's
        // block starts at its batch's first row plus query_row_start, in column head * dimension.
        // Its rows are not padded, and its columns are padded to padded_head_dimension.
        const std::size_t first =
            (task.batch * query_length + task.query_row_start) * hidden + task.head * dimension;
        if (auto written = write_f16_block(card, task.tile, task.query_address, query, first,
                                           hidden, task.query_rows, dimension, task.query_rows,
                                           plan.padded_head_dimension);
            !written) {
            return fail(written.error().to_string());
        }
    }
    for (const AttentionKeyValuePlacement& block : plan.key_values) {
        // Keys and values share the same layout, so one offset serves both. Each block is padded
        // to key_block_columns rows.
        const std::size_t first =
            (block.batch * sequence + block.key_row_start) * hidden + block.head * dimension;
        for (const auto& [address, values] :
             {std::pair{block.key_address, &key}, std::pair{block.value_address, &value}}) {
            if (auto written = write_f16_block(card, block.tile, address, *values, first, hidden,
                                               block.key_rows, dimension, plan.key_block_columns,
                                               plan.padded_head_dimension);
                !written) {
                return fail(written.error().to_string());
            }
        }
    }
    if (auto ran = run_on(card, plan.schedule, options); !ran) {
        return fail(ran.error().to_string());
    }
    std::vector<float> output(batch * query_length * hidden);
    for (const AttentionTaskPlacement& task : plan.tasks) {
        // The output is read unpadded, with dimension values per row, and scattered back into the
        // same layout as the query.
        std::vector<std::uint8_t> bytes(std::size_t{task.query_rows} * dimension * 2);
        if (auto read = card.read(task.tile, task.output_address, bytes); !read) {
            return fail(read.error().to_string());
        }
        for (std::size_t r = 0; r < task.query_rows; ++r) {
            for (std::size_t c = 0; c < dimension; ++c) {
                std::uint16_t bits = 0;
                std::memcpy(&bits, bytes.data() + 2 * (r * dimension + c), 2);
                output[(task.batch * query_length + task.query_row_start + r) * hidden +
                       task.head * dimension + c] = f16_to_float(bits);
            }
        }
    }
    // Taken before the reference is computed, so the reported time covers only setup and the card
    // run.
    const double emulated_ms = elapsed_ms(start);

    std::vector<float> reference(output.size());
    std::vector<float> scores(query_length * sequence);
    // Scores are divided by sqrt(dimension); with dimension 64, each dot product is divided by 8.
    const float scale = std::sqrt(static_cast<float>(dimension));
    for (std::size_t b = 0; b < batch; ++b) {
        for (std::size_t h = 0; h < config.attention_heads; ++h) {
            for (std::size_t r = 0; r < query_length; ++r) {
                for (std::size_t j = 0; j < sequence; ++j) {
                    float sum = 0.0f;
                    for (std::size_t k = 0; k < dimension; ++k) {
                        // Dot product of query row r with key row j over this head's columns only.
                        sum = query[(b * query_length + r) * hidden + h * dimension + k] *
                                  key[(b * sequence + j) * hidden + h * dimension + k] +
                              sum;
                    }
                    scores[r * sequence + j] = sum / scale;
                }
            }
            // scores holds one head's query_length x sequence matrix at a time. softmax_rows
            // normalises each row before it weights the value rows.
            if (auto normalized = softmax_rows(scores, query_length, sequence); !normalized) {
                return fail(normalized.error().to_string());
            }
            for (std::size_t r = 0; r < query_length; ++r) {
                for (std::size_t c = 0; c < dimension; ++c) {
                    float sum = 0.0f;
                    for (std::size_t j = 0; j < sequence; ++j) {
                        sum = scores[r * sequence + j] *
                                  value[(b * sequence + j) * hidden + h * dimension + c] +
                              sum;
                    }
                    // Each output element is the softmax-weighted sum of column c over all value
                    // rows of this head.
                    reference[(b * query_length + r) * hidden + h * dimension + c] = sum;
                }
            }
        }
    }
    return print_comparison(reference, output, batch * query_length, hidden, card, options,
                            emulated_ms);
}

int emulate_mlp(const BlockedMlpPlan& plan, const BlockedMlpConfig& config,
                const EmulationOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t batch = config.batch;
    const std::size_t width = config.width;
    const GemmOperandFormats formats = gemm_operand_formats(config.data_type);
    EmulatedCard card(config.tile_count);
    if (auto loaded = load_blocks(card, deterministic_values(batch * width, 1), batch, width,
                                  plan.input, formats.left);
        !loaded) {
        return fail(loaded.error().to_string());
    }
    // The reference starts from the input and weights as the card holds them; weights are
    // scaled so that activations keep their size through the layers.
    auto activation = read_blocks(card, batch, width, plan.input, formats.left);
    if (!activation) {
        return fail(activation.error().to_string());
    }
    std::vector<std::vector<float>> weights;
    // With width 768, this is 1 / sqrt(256) = 1/16.
    const float weight_scale = 1.0f / std::sqrt(static_cast<float>(width) / 3.0f);
    for (std::size_t layer = 0; layer < plan.weights.size(); ++layer) {
        // Each layer gets its own seed, 2 + layer, so no two layers share weights.
        std::vector<float> w =
            deterministic_values(width * width, 2 + static_cast<std::uint32_t>(layer));
        for (float& x : w) {
            x *= weight_scale;
        }
        if (auto loaded = load_blocks(card, w, width, width, plan.weights[layer], formats.right,
                                      formats.weight_scale);
            !loaded) {
            return fail(loaded.error().to_string());
        }
        // Reading back gives the weights in the card's format, which narrow formats change by more
        // than rounding. The reference uses these values, so both sides start from the same
        // numbers.
        auto stored = read_blocks(card, width, width, plan.weights[layer], formats.right,
                                  formats.weight_scale);
        if (!stored) {
            return fail(stored.error().to_string());
        }
        weights.push_back(std::move(*stored));
    }
    if (auto ran = run_on(card, plan.schedule, options); !ran) {
        return fail(ran.error().to_string());
    }
    auto output = read_blocks(card, batch, width, plan.output, formats.left);
    if (!output) {
        return fail(output.error().to_string());
    }
    const double emulated_ms = elapsed_ms(start);
    std::vector<float> reference = std::move(*activation);
    // Applies each layer in plan order as a matrix product followed by gelu, including the last
    // layer.
    for (const std::vector<float>& w : weights) {
        auto product = matmul(reference, w, batch, width, width);
        if (!product) {
            return fail(product.error().to_string());
        }
        reference = std::move(*product);
        for (float& x : reference) {
            x = gelu(x);
        }
    }
    return print_comparison(reference, *output, batch, width, card, options, emulated_ms,
                            plan.output);
}

int emulate_layer_norm(const AffineLayerNormPlan& plan, const AffineLayerNormConfig& config,
                       float epsilon, const EmulationOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t rows = config.rows;
    const std::size_t columns = config.columns;
    // Two rows of columns values: gains in the first row, biases in the second.
    const std::vector<float> input = rounded_to_f16(deterministic_values(rows * columns, 1));
    const std::vector<float> affine = rounded_to_f16(deterministic_values(2 * columns, 2));
    EmulatedCard card(config.tile_count);
    if (auto loaded = load_row_shards(card, input, rows, columns, plan.input, MatrixFormat::A16);
        !loaded) {
        return fail(loaded.error().to_string());
    }
    if (auto loaded = load_row_shards(card, affine, 2, columns, plan.affine, MatrixFormat::A16);
        !loaded) {
        return fail(loaded.error().to_string());
    }
    if (auto ran = run_on(card, plan.schedule, options); !ran) {
        return fail(ran.error().to_string());
    }
    auto output = read_row_shards(card, rows, columns, plan.output, MatrixFormat::A16);
    if (!output) {
        return fail(output.error().to_string());
    }
    const double emulated_ms = elapsed_ms(start);
    auto reference = layer_norm(input, rows, columns, epsilon);
    if (!reference) {
        return fail(reference.error().to_string());
    }
    // Applies the affine step per column: with columns 4, element 6 takes the gain affine[2] and
    // the bias affine[6].
    for (std::size_t i = 0; i < reference->size(); ++i) {
        (*reference)[i] = (*reference)[i] * affine[i % columns] + affine[columns + i % columns];
    }
    return print_comparison(*reference, *output, rows, columns, card, options, emulated_ms);
}

namespace {

// Loads one block's parameters: `weights` in the plan's weight format, gains 1, biases 0;
// returns the weights as the card holds them (FP8 weights lose more than rounding).
EmulationResult<EncoderWeights> load_block_parameters(EmulatedCard& card,
                                                      const EncoderBlockParameters& parameters,
                                                      const EncoderWeights& weights,
                                                      const EncoderBlockConfig& config) {
    const std::size_t hidden = config.hidden;
    const std::size_t feed_forward = config.feed_forward;
    const GemmOperandFormats formats = gemm_operand_formats(config.weights);
    // The first hidden values are the gains and the rest are the biases. The same buffer is loaded
    // for both norm1 and norm2.
    std::vector<float> affine(2 * hidden, 0.0f);
    std::fill_n(affine.begin(), hidden, 1.0f);
    for (const auto* norm : {&parameters.norm1, &parameters.norm2}) {
        if (auto loaded = load_row_shards(card, affine, 2, hidden, *norm, MatrixFormat::A16);
            !loaded) {
            return std::unexpected(loaded.error());
        }
    }
    EncoderWeights stored;
    // Binds one weight matrix to its block placements, its bias placements, the values to load,
    // the destination for the stored copy, and its shape. up is hidden x feed_forward and down is
    // feed_forward x hidden.
    struct Matrix {
        const std::vector<BlockPlacement>& blocks;
        const std::vector<BlockPlacement>& bias;
        const std::vector<float>& values;
        std::vector<float>& stored;
        std::size_t rows;
        std::size_t columns;
    };
    const Matrix matrices[] = {
        {parameters.query_weights, parameters.query_bias, weights.wq, stored.wq, hidden, hidden},
        {parameters.key_weights, parameters.key_bias, weights.wk, stored.wk, hidden, hidden},
        {parameters.value_weights, parameters.value_bias, weights.wv, stored.wv, hidden, hidden},
        {parameters.output_weights, parameters.output_bias, weights.wo, stored.wo, hidden, hidden},
        {parameters.up_weights, parameters.up_bias, weights.w1, stored.w1, hidden, feed_forward},
        {parameters.down_weights, parameters.down_bias, weights.w2, stored.w2, feed_forward,
         hidden},
    };
    for (const Matrix& m : matrices) {
        if (auto loaded = load_blocks(card, m.values, m.rows, m.columns, m.blocks, formats.right,
                                      formats.weight_scale);
            !loaded) {
            return std::unexpected(loaded.error());
        }
        // Reads the matrix back so the reference uses the values as stored in the weight format.
        auto read =
            read_blocks(card, m.rows, m.columns, m.blocks, formats.right, formats.weight_scale);
        if (!read) {
            return std::unexpected(read.error());
        }
        m.stored = std::move(*read);
        // Biases are loaded as one row of columns values in F16, whatever the weight format.
        const std::vector<float> zeros(m.columns, 0.0f);
        if (auto loaded = load_blocks(card, zeros, 1, m.columns, m.bias, MatrixFormat::F16);
            !loaded) {
            return std::unexpected(loaded.error());
        }
    }
    return stored;
}

}  // namespace

int emulate_encoder_block(const EncoderStackPlan& plan, const EncoderBlockConfig& config,
                          const EmulationOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    const EncoderConfig shape{config.sequence, config.hidden, config.heads, config.feed_forward};
    const std::size_t rows = config.sequence;
    const std::size_t hidden = config.hidden;
    const EncoderWeights weights = EncoderWeights::deterministic(shape);
    const std::vector<float> input = rounded_to_f16(deterministic_values(rows * hidden, 1));
    // The card is sized from the schedule's own tile count.
    EmulatedCard card(plan.schedule.tile_count);
    if (auto loaded = load_row_shards(card, input, rows, hidden, plan.input, MatrixFormat::A16);
        !loaded) {
        return fail(loaded.error().to_string());
    }
    // Every block gets the same weights; the reference needs them once, as stored.
    std::vector<EncoderWeights> stored;
    // Loads every block of the plan in order and keeps each block's stored weights.
    for (const EncoderBlockParameters& parameters : plan.blocks) {
        auto loaded = load_block_parameters(card, parameters, weights, config);
        if (!loaded) {
            return fail(loaded.error().to_string());
        }
        stored.push_back(std::move(*loaded));
    }
    if (auto ran = run_on(card, plan.schedule, options); !ran) {
        return fail(ran.error().to_string());
    }
    auto output = read_row_shards(card, rows, hidden, plan.output, MatrixFormat::A16);
    if (!output) {
        return fail(output.error().to_string());
    }
    const double emulated_ms = elapsed_ms(start);
    std::vector<float> reference = input;
    // Applies each block's stored weights in turn, starting from the rounded input and feeding
    // each block's output into the next.
    for (const EncoderWeights& block : stored) {
        auto next = encoder_reference(shape, reference, block);
        if (!next) {
            return fail(next.error().to_string());
        }
        reference = std::move(*next);
    }
    return print_comparison(reference, *output, rows, hidden, card, options, emulated_ms);
}

}  // namespace tarn::tool
