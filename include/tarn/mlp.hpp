// Blocked multi-layer perceptron planning: a chain of square blocked GEMMs with a GELU
// activation after every layer, as one static schedule.
//
// Every layer is planned by the blocked GEMM planner with its resident blocks stacked
// above the previous layer's, so every layer's inputs, weights and outputs stay resident
// for the whole program. Layer boundaries are fused: a non-last layer keeps its results in
// its accumulators (it must compute in a single wave), and an activation transition reads
// them there and writes the next layer's input blocks directly. The last layer evacuates
// its output blocks as usual and a final transition writes the activated MLP output. Tensor
// numbers of layer L follow layer L - 1's. Nothing here logs; every failure is a
// CompileError value and no partial plan is ever returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "tarn/error.hpp"
#include "tarn/gemm.hpp"
#include "tarn/schedule.hpp"

namespace tarn {

struct BlockedMlpConfig {
    // Activation rows and columns; every layer is width x width.
    std::uint16_t batch{};
    std::uint16_t width{};
    // At least 1.
    std::uint16_t layers{};
    // The GEMM block sizes of every layer. Fusing a boundary needs the output blocks of one
    // layer to be the input blocks of the next, so with two or more layers the inner block
    // must equal the column block.
    std::uint16_t block_dimension{};
    std::uint16_t inner_block_dimension{};
    std::uint16_t row_block_dimension{};
    std::uint16_t tile_count{};
    // The per-tile resident range [data_base, data_limit) that all layers and the output
    // share; a limit past tile SRAM (TARN21_DATA_LIMIT) is refused, not capped.
    std::uint32_t data_base{};
    std::uint32_t data_limit{};
    GemmDataType data_type;
    bool operator==(const BlockedMlpConfig&) const = default;
};

struct BlockedMlpPlan {
    // The whole MLP: no layouts, empty peak_sram, tile_count from the configuration.
    Schedule schedule;
    // The first layer's left blocks: where the caller puts the MLP input.
    std::vector<BlockPlacement> input;
    // Per layer, in layer order, that layer's right blocks.
    std::vector<std::vector<BlockPlacement>> weights;
    // The activated MLP output, one block per output block of the last GEMM, same order.
    std::vector<BlockPlacement> output;
    bool operator==(const BlockedMlpPlan&) const = default;
};

// Returns the MLP plan: per layer its GEMM phases (a non-last layer without its evacuation
// and copy), each followed by an activation transition into the next layer's input blocks,
// the last one into the MLP output blocks, which are placed round-robin from tile 0 above
// the last layer. Fails with Graph "blocked MLP requires at least one layer", with Memory
// "MLP data arena 0x{base}..0x{limit} ends beyond tile SRAM at 0xe8000", with any GEMM
// planner error, with Memory "MLP layer {} has no room below the data limit: ..."
// when stacking leaves a layer no arena, with Graph "MLP activation blocks of {} bytes
// exceed one exchange transfer", with Memory "MLP resident data exhausts tile ..." when
// the output does not fit or "MLP output on tile {} overlaps ..." when the stacked output
// would reach into the exchange window or the accumulators' interleaved element, with
// Graph "MLP accumulator forwarding requires a single-wave GEMM" for a multi-wave
// non-last layer, or with a transition's error.
Result<BlockedMlpPlan> plan_blocked_mlp(const BlockedMlpConfig& config);

// Appends to a growing schedule the two phases that apply GELU to the `source` blocks and
// deliver them converted into the `destination` blocks paired by index: an exchange phase
// (possibly empty) moving every source block whose destination is on another tile into that
// tile's exchange window, then a compute phase with one "gelu_c16_to_a8" (F32) or
// "gelu_f16_c16_to_a16" (F16, F16F8Weights) command per block on its destination tile,
// labelled and given the role after `layer`. Blocks staged on one tile take, in block
// order, the lowest 32-byte-aligned window bytes that no allocation of `allocations` holds
// during the two phases. Fails with Graph "MLP activation block counts differ between
// layers", "MLP activation sources name tensor {} on tile {} twice" (likewise
// "destinations"), "MLP activation block layouts differ between layers", "MLP activation
// blocks of {} bytes exceed one exchange transfer" (a remote block) or "MLP activation
// sends tensor {} to tile {} twice", or with Memory "MLP transition staging exhausts tile
// {}: 0x{end} exceeds 0x58000" when a block fits nowhere in the window, end being where it
// would end above the highest occupied byte. On failure neither list has changed.
Result<void> append_activation_transition(std::vector<Phase>& phases,
                                          std::vector<Allocation>& allocations,
                                          std::span<const BlockPlacement> source,
                                          std::span<const BlockPlacement> destination,
                                          std::size_t layer, GemmDataType data_type);

std::ostream& operator<<(std::ostream& out, const BlockedMlpConfig& config);
std::ostream& operator<<(std::ostream& out, const BlockedMlpPlan& plan);

}  // namespace tarn
