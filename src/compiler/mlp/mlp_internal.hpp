// The steps of the blocked MLP planner: preparing each layer's GEMM plan for the chain and
// splicing it into the growing MLP schedule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "compiler/gemm/blocked_gemm_internal.hpp"
#include "tarn/mlp.hpp"

namespace tarn::mlp_detail {

using gemm_detail::MAX_TRANSFER_BYTES;

// Returns Graph "MLP activation blocks of {} bytes exceed one exchange transfer": a block
// that a transition may have to send whole must fit one transfer.
std::unexpected<CompileError> oversized_activation_error(std::uint64_t bytes);

// Returns the largest end address of any left, right or output block of `plan`, whatever
// its tile, sizing every block with `element_bytes`; Graph "empty GEMM plan in MLP" for a
// plan without blocks, Memory "MLP resident range overflow" when an end passes 32 bits.
Result<std::uint32_t> resident_end(const BlockedGemmPlan& plan, std::uint32_t element_bytes);

// Adds `base` to every tensor the plan names: blocks, allocations, transfers, commands.
// Fails with Graph "MLP tensor ID overflow", leaving the plan partly renumbered.
Result<void> remap_tensors(BlockedGemmPlan& plan, std::size_t base);

// Returns the largest tensor among the plan's allocations, 0 if it has none.
std::size_t maximum_tensor(const BlockedGemmPlan& plan);

// Cuts the evacuation exchange and the output copy off a single-wave GEMM plan, drops the
// output blocks' storage, and returns the accumulators as placements of the output blocks
// (same coordinates, the accumulator's tensor, tile and address), in output order. The
// accumulators stay live through the two phases that follow the shortened plan, where the
// activation transition reads them. Fails with Graph "MLP accumulator forwarding requires
// a single-wave GEMM", "MLP could not identify the final GEMM accumulator phase" or "MLP
// accumulator has no home allocation".
Result<std::vector<BlockPlacement>> defer_single_wave_output(BlockedGemmPlan& plan);

// Places the MLP output: one block per output block of the last layer, same coordinates,
// tensor `tensor_base` + index, dealt round-robin from tile 0 and packed per tile from
// `data_base`. Fails with Graph "MLP output tile overflow" or "MLP tensor ID overflow",
// with Memory "MLP output address overflow", "MLP resident data exhausts tile {}: 0x{:x}
// exceeds 0x{:x}" past `data_limit`, or "MLP output on tile {} overlaps ..." when the
// stacked range reaches into the exchange window or the interleaved element.
Result<std::vector<BlockPlacement>> place_mlp_output(const BlockedGemmPlan& last_layer,
                                                     const BlockedMlpConfig& config,
                                                     std::uint32_t data_base,
                                                     std::size_t tensor_base);

// Moves the layer's phases and allocations to the end of the MLP schedule, shifted by the
// MLP's phase count as schedule composition shifts them; its overflow errors carry the
// prefix "MLP ".
Result<void> append_layer_schedule(Schedule& mlp, Schedule& layer);

}  // namespace tarn::mlp_detail
