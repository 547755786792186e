// Adding a blocked GEMM, and a bias add on its output, to an existing schedule.
//
// A plan from plan_blocked_gemm owns a fresh schedule: tensors from 0, phases from 0,
// blocks packed from data_base on tiles dealt from tile 0. To run it after a parent
// schedule it is re-planned against the parent's memory: its tiles are rotated so that the
// resident weight blocks land where the parent holds the fewest resident bytes, and every
// left, right and output block moves into free SRAM of a memory policy's arenas, around
// what the parent keeps live. Weights go to resident arenas and never share a byte with
// anything the parent ever uses; left and output blocks go to transient arenas and may
// reuse storage whose parent lifetime has ended.
//
// Every kernel planner of this library stages incoming exchange data at fixed addresses
// from the bottom of the exchange window (0x50000..0x58000) up, while the blocks it reads
// and writes are live. So no appended block and no bias home is ever placed inside that
// window, even when an arena reaches into it; the rest of such an arena stays usable.
//
// The append_ functions change the schedule they are given only when they succeed: they
// build every allocation, phase and renumbered tensor aside and commit them at the end, so
// a failing call leaves the schedule exactly as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <unordered_set>
#include <vector>

#include "tarn/error.hpp"
#include "tarn/gemm.hpp"
#include "tarn/memory.hpp"
#include "tarn/schedule.hpp"

namespace tarn {

// Where the weight and output blocks of an appended GEMM ended up in the combined
// schedule: tensors in the schedule's numbering, tiles and addresses final.
struct AppendedBlockedGemm {
    std::vector<BlockPlacement> right;
    std::vector<BlockPlacement> output;
    bool operator==(const AppendedBlockedGemm&) const = default;
};

// Returns the plan of `config` with its tiles rotated by the policy's resident tile
// assignment and every left, right and output block (and every view inside one) moved to
// an address that is free in the combined schedule. The plan keeps its own tensor and
// phase numbering and its lifetimes. Regions are placed largest first; equal sizes keep
// the order left, output, right. Fails with Graph for an F32 configuration (left and
// output blocks are sized at 2 bytes per element) and for one with more tiles than the
// parent ("appended GEMM needs {} tiles but the schedule has {}"), with Memory "appended
// GEMM requires at least one SRAM arena", with the policy's validation error (an arena
// past tile SRAM included), "cannot place {size}-byte {resident|transient}
// GEMM tensor {tensor} on tile {tile}: {allocator error}" and "appended GEMM allocation
// address overflow", and with every error of plan_blocked_gemm.
Result<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(
    const Schedule& parent, const BlockedGemmConfig& config, const MemoryPolicy& memory);

// Returns the rotation r (0 to parent.tile_count - 1) that moves the child's block on tile
// s to tile (s + r) mod tile_count with the smallest (largest per-tile load, sum of squared
// loads, r), where a tile's load is the bytes of the parent's allocations from position
// `allocation_start` on inside the arenas plus the child's resident bytes there. Returns 0
// for a parent without tiles.
std::uint16_t choose_resident_tile_rotation_in_arenas(
    const Schedule& parent, std::span<const BlockPlacement> child_resident,
    std::uint32_t element_bytes, std::span<const MemoryArena> arenas, std::size_t allocation_start);

// Moves every tile t of the plan (placements, allocations, commands, transfer ends, peak
// SRAM entries) to (t + rotation) mod tile_count. Rotation 0, or a plan without tiles,
// changes nothing. Fails with Graph "GEMM tile rotation produced duplicate peak SRAM
// entries", leaving the plan unchanged.
Result<void> rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation);

// Adds `base` to every tensor of the plan. Fails with Graph "GEMM tensor ID overflow",
// leaving the plan unchanged.
Result<void> remap_gemm_tensors(BlockedGemmPlan& plan, std::size_t base);

// Ends every Home allocation of a left block with the plan's last phase and starts every
// output-block Home that starts at phase 0 at phase 1, so that composition shifts both.
void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan);

// Starts every Home allocation of a tensor in `left_tensors` at `live_from`.
void set_appended_gemm_left_start(Schedule& schedule,
                                  const std::unordered_set<TensorId>& left_tensors,
                                  std::size_t live_from);

// Appends an FP16 blocked GEMM whose left operand already lies in the schedule as `input`
// blocks cut exactly like the GEMM's left blocks: an exchange phase and a copy phase move
// every input block into the home of its left block (staged from 0x50000 on the receiving
// tile when it lives elsewhere), then the GEMM's phases follow, re-planned against the
// schedule by plan_appended_blocked_gemm_with_memory_policy. Left homes live from the copy
// phase to the GEMM's end, output homes from the GEMM on, weights for the whole program.
// Fails with Graph "A16 block composition requires an FP16 GEMM", "GEMM input block ({},
// {}) is on tile {} of a {}-tile schedule", "GEMM input block ({}, {}) at {} is not
// word-aligned", "GEMM input block ({}, {}) is missing",
// "composed schedules have different tile counts", "GEMM tensor ID overflow", "operation ID
// overflow", with Memory "A16 staging address overflow", "distributed A16 GEMM input
// staging exhausts tile {} exchange window", with the policy's validation error and with
// every error of plan_appended_blocked_gemm_with_memory_policy and append_child_schedule.
// On failure the schedule is unchanged.
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory);

// As the _with_memory_policy form with resident arenas `arenas`, the transient arena
// [config.data_base, config.data_limit) and Balanced tile assignment.
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    std::span<const MemoryArena> arenas);

// As the _in_arenas form with the single arena [config.data_base, config.data_limit).
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config);

// Appends the in-place addition of one FP16 bias row to every row of the 64-column FP16
// `output` blocks: one 128-byte bias block per column block, resident on the tile of the
// first output block of that column (Low in the arenas, around everything the schedule
// ever uses there), then an exchange phase that sends each bias once to every other tile
// holding a block of its column (one staging buffer from 0x50000 per tile and bias) and a
// compute phase with one "add_bias_f16_c16" command per output block. Returns the bias
// blocks in column order. Fails with Graph "C16 bias add requires 64-column output blocks
// and aligned SRAM" (also for arenas ending past tile SRAM), "C16 output block ({}, {}) is
// on tile {} of a {}-tile schedule", "C16 bias add outputs name tensor {} on tile {}
// twice", "C16 output has a missing column block", "C16 bias tensor ID overflow", "operation ID
// overflow", with Memory "C16 bias staging address overflow", "C16 bias staging exhausts
// tile {} exchange window" and with the allocator's errors. On failure the schedule is
// unchanged.
Result<std::vector<BlockPlacement>> append_bias_f16_c16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> output,
    std::span<const MemoryArena> arenas);

// As append_bias_f16_c16_in_arenas with the single arena [data_base, data_limit).
Result<std::vector<BlockPlacement>> append_bias_f16_c16(Schedule& schedule,
                                                        std::span<const BlockPlacement> output,
                                                        std::uint32_t data_base,
                                                        std::uint32_t data_limit);

std::ostream& operator<<(std::ostream& out, const AppendedBlockedGemm& appended);

}  // namespace tarn
