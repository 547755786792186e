// Blockwise ("flash") multi-head attention planning for the whole tile array.
//
// Every (batch, head) pair is cut into query blocks, one query task per tile: the task
// keeps an FP32 running accumulator while the key/value sequence streams past it one key
// block at a time. Key and value blocks live on owner tiles (the head's own task tiles,
// or striped over the card when a head has a single task) and are copied to the other
// task tiles into a fixed landing area at the bottom of the exchange window. Per key block
// the schedule has five phases (exchange, scores, block softmax, value product, merge);
// one final phase turns every accumulator into the FP16 output. Score blocks sit at the
// start of the interleaved memory element; everything else is bump-allocated per tile in
// the caller's data arena, which must stay clear of both fixed areas. A plan is
// self-contained: its own tensor numbering from 0, its own placement, and the placement
// records that callers use to relocate its storage into a larger schedule. Nothing here
// logs; every failure is a CompileError value and no partial plan is ever returned.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "tarn/error.hpp"
#include "tarn/graph.hpp"
#include "tarn/schedule.hpp"

namespace tarn {

struct FlashAttentionConfig {
    std::uint16_t batch_size{};
    // Query rows per sequence; 0 means sequence_length, otherwise at least 6.
    std::uint16_t query_sequence_length{};
    // Key/value rows per sequence.
    std::uint16_t sequence_length{};
    std::uint16_t hidden_size{};
    std::uint16_t attention_heads{};
    // Query rows per task; 0 chooses the smallest block that gives every task a tile.
    std::uint16_t query_block_rows{};
    // Key rows per key block; 0 chooses by padding and block count.
    std::uint16_t key_block_rows{};
    std::uint16_t tile_count{};
    // The per-tile data arena [data_base, data_limit); data_base a multiple of 8.
    std::uint32_t data_base{};
    std::uint32_t data_limit{};
    bool operator==(const FlashAttentionConfig&) const = default;
};

// One query block of one head of one batch entry, and the tile that runs it.
struct AttentionTaskPlacement {
    std::uint16_t batch{};
    std::uint16_t head{};
    std::uint16_t query_row_start{};
    std::uint16_t query_rows{};
    std::uint16_t tile{};
    // FP16, query_rows × padded_head_dimension.
    TensorId query;
    // FP32 running output plus 8 bytes of running statistics per row.
    TensorId accumulator;
    // FP16 scores of one key block; the value product writes its block output here too.
    TensorId scores;
    // FP16 softmax weights of one key block plus 8 bytes of block statistics per row.
    TensorId weights;
    // FP16, query_rows × head_dimension.
    TensorId output;
    std::uint32_t query_address{};
    std::uint32_t accumulator_address{};
    // Always the start of the interleaved memory element.
    std::uint32_t scores_address{};
    std::uint32_t weights_address{};
    std::uint32_t output_address{};
    bool operator==(const AttentionTaskPlacement&) const = default;
};

// One key block and its value block, both stored on their owner tile.
struct AttentionKeyValuePlacement {
    std::uint16_t batch{};
    std::uint16_t head{};
    std::uint16_t key_row_start{};
    std::uint16_t key_rows{};
    std::uint16_t tile{};
    TensorId key_tensor;
    TensorId value_tensor;
    std::uint32_t key_address{};
    std::uint32_t value_address{};
    // Bytes of each of the two blocks: key_block_columns × padded_head_dimension FP16,
    // whatever key_rows is. Equal for every block of a plan.
    std::uint32_t matrix_size{};
    bool operator==(const AttentionKeyValuePlacement&) const = default;
};

struct FlashAttentionPlan {
    // Phases, allocations and peak SRAM; no layouts.
    Schedule schedule;
    // Ordered by batch, head, query block; task i runs on tile i. Tensors are numbered
    // from 0: five per task (query, accumulator, scores, weights, output), then two per
    // key/value block (key, value).
    std::vector<AttentionTaskPlacement> tasks;
    // Ordered by batch, head, key block.
    std::vector<AttentionKeyValuePlacement> key_values;
    std::uint16_t head_dimension{};
    // head_dimension rounded up to a multiple of 16.
    std::uint16_t padded_head_dimension{};
    std::uint16_t query_block_rows{};
    std::uint16_t key_block_rows{};
    // key_block_rows rounded up to a multiple of 16.
    std::uint16_t key_block_columns{};
    bool operator==(const FlashAttentionPlan&) const = default;
};

// Returns the complete attention plan for `config`: the query tasks and key/value blocks
// with their storage, five phases per key block and the finalize phase. Fails with Graph
// for malformed configurations, too few tiles, key blocks above one exchange transfer and
// data arenas that reach into the staging window (0x50000..0x58000), the score blocks
// (0x80000..0x88000) or beyond 0xe8000; with Memory when a score block outgrows the
// interleaved element or a tile's data outgrows the arena.
Result<FlashAttentionPlan> plan_flash_attention(const FlashAttentionConfig& config);

std::ostream& operator<<(std::ostream& out, const FlashAttentionConfig& config);
std::ostream& operator<<(std::ostream& out, const AttentionTaskPlacement& task);
std::ostream& operator<<(std::ostream& out, const AttentionKeyValuePlacement& block);
std::ostream& operator<<(std::ostream& out, const FlashAttentionPlan& plan);

}  // namespace tarn
