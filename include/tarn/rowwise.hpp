// Row-wise operations on FP16 activations: affine layer norm, residual add, blocked GELU,
// and the two lifetime edits a composer uses between appended plans.
//
// An activation is held as row shards: each tile keeps a contiguous range of full rows
// (RowShardPlacement). The appending operations add their phases at the end of a
// caller's schedule, number new tensors after its largest one and place new storage
// around everything live at the same time. Every operation either succeeds or leaves the
// schedule exactly as it was: additions are built aside and committed at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "tarn/error.hpp"
#include "tarn/gemm.hpp"
#include "tarn/memory.hpp"
#include "tarn/schedule.hpp"

namespace tarn {

// One row shard of an activation on one tile: rows [row_start, row_start + rows) at their
// full width, FP16, stored at `address`.
struct RowShardPlacement {
    std::uint16_t tile{};
    std::uint16_t row_start{};
    std::uint16_t rows{};
    std::uint16_t columns{};
    TensorId tensor;
    std::uint32_t address{};
    bool operator==(const RowShardPlacement&) const = default;
};

struct AffineLayerNormConfig {
    std::uint16_t rows{};
    std::uint16_t columns{};
    std::uint16_t row_block_dimension{};
    std::uint16_t tile_count{};
    std::uint32_t data_base{};
    std::uint32_t data_limit{};
    // The IEEE-754 single-precision bits of epsilon.
    std::uint32_t epsilon_bits{};
    bool operator==(const AffineLayerNormConfig&) const = default;
};

struct AffineLayerNormPlan {
    Schedule schedule;
    std::vector<RowShardPlacement> input;
    // The gain row, then the bias row.
    std::vector<RowShardPlacement> affine;
    // One per input shard, same order.
    std::vector<RowShardPlacement> output;
    bool operator==(const AffineLayerNormPlan&) const = default;
};

struct AppendAffineLayerNormConfig {
    std::uint32_t data_base{};
    std::uint32_t data_limit{};
    std::uint32_t epsilon_bits{};
    bool operator==(const AppendAffineLayerNormConfig&) const = default;
};

struct AppendedAffineLayerNorm {
    // The gain row, then the bias row, contiguous on the owner tile.
    std::vector<RowShardPlacement> affine;
    // One per input shard, same order.
    std::vector<RowShardPlacement> output;
    bool operator==(const AppendedAffineLayerNorm&) const = default;
};

// Returns epsilon (given as single-precision bits) times 2^30, rounded to nearest with
// halves away from zero and saturated to 32 bits; negative values and NaN give 0.
std::uint32_t layer_norm_epsilon_q30(std::uint32_t epsilon_bits) noexcept;

// Returns a standalone plan: ceil(rows / row_block_dimension) input shards, shard s on
// tile s at data_base, then the appended norm in the arena [data_base, data_limit).
// Fails with Graph for a malformed configuration, more shards than tiles or shards reaching
// into the exchange window (0x50000..0x58000), with Memory when a shard does not fit the
// arena, and as the append does.
Result<AffineLayerNormPlan> plan_affine_layer_norm_f16(const AffineLayerNormConfig& config);

// Returns append_affine_layer_norm_f16_in_arenas with the single arena
// [data_base, data_limit) for the parameters.
Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config);

// Returns the policy form with `affine_arenas` resident, the configuration's arena
// transient, and Balanced tile assignment.
Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config, std::span<const MemoryArena> affine_arenas);

// Appends one exchange and one compute phase normalising every shard into a new output
// shard on its tile. The gain and bias rows are stored once, resident, as high as possible
// in `memory.resident` on the least loaded shard tile, and sent once to every other shard
// tile; outputs take the lowest free place in `memory.transient` from the compute phase on.
// Neither is ever placed in the exchange window, where the rows are staged. Fails with the
// policy's error, with Graph for incompatible shards, an epsilon outside (0, 2^-10), or
// parameter rows too wide to send, and with Memory when SRAM runs out.
Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config, const MemoryPolicy& memory);

// Ends the resident storage of `tensors`, and every resident Home allocation lying inside
// it on the same tile, at the schedule's current phase count, so the next appended plan
// may reuse the bytes. Fails with Graph "cannot end unknown tensor {}" (the smallest
// unknown number) or "tensor cannot end before an alias becomes live", changing nothing.
Result<void> end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors);

// Makes every Home allocation of `tensors` live for the whole program. Fails with Graph
// "cannot retain unknown tensor {}" (the smallest number without a Home allocation),
// changing nothing.
Result<void> make_tensors_resident(Schedule& schedule, std::span<const TensorId> tensors);

// Appends one exchange and one compute phase adding, in place, to every destination shard
// the source shard with the same rows. Remote sources are staged in the destination tile's
// exchange window, one after another; local ones are read where they are. Returns a copy
// of `destination`.
Result<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination,
    std::span<const RowShardPlacement> source);

// Appends one compute phase converting every 64-column C16 block into a new A16 block with
// GELU applied, on the block's tile, at the lowest free address of [data_base, data_limit)
// from that phase on. Every source stays live through the phase (an earlier end is
// extended), so no output overwrites a block still being read. Fails with Graph "blocked
// C16-to-A16 GeLU requires 64-column blocks and aligned SRAM" for no blocks, other widths,
// tiles the schedule does not have, and an arena that is empty, misaligned or ends past
// tile SRAM.
Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint32_t data_base,
    std::uint32_t data_limit);

std::ostream& operator<<(std::ostream& out, const RowShardPlacement& placement);
std::ostream& operator<<(std::ostream& out, const AffineLayerNormConfig& config);
std::ostream& operator<<(std::ostream& out, const AffineLayerNormPlan& plan);
std::ostream& operator<<(std::ostream& out, const AppendAffineLayerNormConfig& config);
std::ostream& operator<<(std::ostream& out, const AppendedAffineLayerNorm& appended);

}  // namespace tarn
