// The pre-norm encoder block, and a stack of them, planned onto tiles as one schedule.
//
// One block is the reference's arithmetic (encoder_reference) on FP16 activations:
//   norm1 = layer_norm(x); q, k, v = norm1 × wq, wk, wv (+ bias);
//   context = attention(q, k, v); residual1 = x + (context × wo + bias);
//   norm2 = layer_norm(residual1); hidden = gelu(norm2 × w1 + bias);
//   y = residual1 + (hidden × w2 + bias).
// Each step is one of the library's composing planners appended to the same schedule.
// Activations move between them as A16 row shards of one row partition, the balanced
// partition of the sequence into row blocks, longer blocks first, row block i on tile i;
// GEMMs read their left blocks as views of those shards and their C16 outputs are gathered
// back into shards. Weights, biases and layer-norm parameters are resident for the whole
// program; every intermediate activation ends right after the phase of its last reader,
// so later operations reuse its SRAM.
//
// The layer norms are affine (a gain and a bias row each); the reference has none, which
// is gain 1 and bias 0.
//
// plan_ functions return a fresh plan or only an error: nothing half-built escapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "tarn/error.hpp"
#include "tarn/gemm.hpp"
#include "tarn/memory.hpp"
#include "tarn/rowwise.hpp"
#include "tarn/schedule.hpp"

namespace tarn {

struct EncoderBlockConfig {
    std::uint16_t sequence{32};
    std::uint16_t hidden{64};
    std::uint16_t heads{4};
    std::uint16_t feed_forward{256};
    std::uint16_t tile_count{64};
    // F16, or F16F8Weights for weight matrices stored as 8-bit floats.
    GemmDataType weights{GemmDataType::F16{}};
    // Rows of the longest row block; 0 chooses (see choose_encoder_row_block).
    std::uint16_t row_block_dimension{};
    // Where weights, biases and layer-norm parameters live, tried in order; clear of the
    // interleaved element, which holds GEMM accumulators and attention scores.
    std::vector<MemoryArena> resident_arenas{{0x58000, TARN21_INTERLEAVED_MEMORY_BASE},
                                             {TARN21_INTERLEAVED_MEMORY_LIMIT, TARN21_DATA_LIMIT}};
    // Where activations and every operation's working storage live: [data_base,
    // data_limit), clear of the exchange window and the interleaved element.
    std::uint32_t data_base{TARN21_INTERLEAVED_MEMORY_LIMIT};
    std::uint32_t data_limit{TARN21_DATA_LIMIT};
    // The IEEE-754 single-precision bits of the layer norms' epsilon (1e-5).
    std::uint32_t epsilon_bits{0x3727c5ac};
    // Whether GEMM commands carry shapes, roles and key/value metadata.
    bool retain_profile_metadata{};
    bool operator==(const EncoderBlockConfig&) const = default;
};

// Where one block's parameters live. The weight blocks are the right blocks of the GEMMs
// (a wq block (r, c) holds rows r × 64.. and columns c × 64.. of wq, stored as the GEMM's
// weight type); the biases are one 64-column row block per column block, in column order.
struct EncoderBlockParameters {
    // The gain row, then the bias row.
    std::vector<RowShardPlacement> norm1;
    std::vector<BlockPlacement> query_weights;
    std::vector<BlockPlacement> query_bias;
    std::vector<BlockPlacement> key_weights;
    std::vector<BlockPlacement> key_bias;
    std::vector<BlockPlacement> value_weights;
    std::vector<BlockPlacement> value_bias;
    std::vector<BlockPlacement> output_weights;
    std::vector<BlockPlacement> output_bias;
    std::vector<RowShardPlacement> norm2;
    std::vector<BlockPlacement> up_weights;
    std::vector<BlockPlacement> up_bias;
    std::vector<BlockPlacement> down_weights;
    std::vector<BlockPlacement> down_bias;
    bool operator==(const EncoderBlockParameters&) const = default;
};

struct EncoderBlockPlan {
    Schedule schedule;
    // The caller's input, resident until the first residual add has read it.
    std::vector<RowShardPlacement> input;
    EncoderBlockParameters parameters;
    // The block's result, live to the end of the schedule.
    std::vector<RowShardPlacement> output;
    std::uint16_t row_block_dimension{};
    bool operator==(const EncoderBlockPlan&) const = default;
};

struct EncoderStackPlan {
    Schedule schedule;
    // The first block's input.
    std::vector<RowShardPlacement> input;
    // One per block, in order.
    std::vector<EncoderBlockParameters> blocks;
    // The last block's output.
    std::vector<RowShardPlacement> output;
    std::uint16_t row_block_dimension{};
    bool operator==(const EncoderStackPlan&) const = default;
};

// Returns the longest row block for `config`: config.row_block_dimension when set, else
// from the fewest balanced row blocks whose gathered shards fit the exchange window
// (rows × hidden × 2 <= 0x8000) and whose GEMM left blocks fit one exchange transfer, the
// partition is refined while every block keeps at least 16 rows and every head of every
// block still gets a tile. Fails with Graph "encoder block rows per shard cannot be chosen
// for hidden {}" when no row count of at least 12 fits.
Result<std::uint16_t> choose_encoder_row_block(const EncoderBlockConfig& config);

// Returns one encoder block planned on a fresh schedule of config.tile_count tiles.
// Fails with Graph "encoder block requires ..." for a malformed configuration (zero sizes,
// hidden not divisible by heads, hidden or feed_forward not multiples of 64, F32 weights,
// fewer than 2 tiles, arenas over the exchange window or the interleaved element, more
// row blocks than tiles), and with the error of the first step that fails, its message
// prefixed with "encoder block 0, {step}: " (steps are named after the tensor they make,
// e.g. "query projection", "feed-forward up projection"; a Memory error so names the
// block and the tensor that did not fit).
Result<EncoderBlockPlan> plan_encoder_block_f16(const EncoderBlockConfig& config);

// Returns `layers` blocks of `config` stacked in one schedule: block L + 1 reads block
// L's output shards, every block's parameters resident. Fails as plan_encoder_block_f16
// does, naming the block that failed ("encoder block {L}, {step}: ..."), and with Graph
// "encoder stack requires at least one layer".
Result<EncoderStackPlan> plan_encoder_f16(const EncoderBlockConfig& config, std::uint16_t layers);

std::ostream& operator<<(std::ostream& out, const EncoderBlockConfig& config);
std::ostream& operator<<(std::ostream& out, const EncoderBlockParameters& parameters);
std::ostream& operator<<(std::ostream& out, const EncoderBlockPlan& plan);
std::ostream& operator<<(std::ostream& out, const EncoderStackPlan& plan);

}  // namespace tarn
