// The two halves of the blocked GEMM planner and the geometry they share.
//
// gemm_geometry validates a configuration and derives every block count, size, address and
// tensor base; place_gemm_blocks deals the blocks to their home tiles; append_gemm_waves
// emits the wave phases. Each step either completes or returns an error, and
// plan_blocked_gemm discards the half-built plan on error.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tarn/gemm.hpp"
#include "tarn/memory.hpp"

namespace tarn::gemm_detail {

static_assert(sizeof(std::size_t) >= 8,
              "block counts and tensor ids of 16-bit grids need a 64-bit machine word");

inline constexpr std::uint32_t MAX_TRANSFER_BYTES = exchange::MAX_TRANSFER_WORDS * 4;
// Where incoming left blocks and evacuated output rows land.
inline constexpr std::uint32_t GEMM_STAGING_BASE = 0x50000;

struct GemmGeometry {
    std::uint32_t element_bytes{};
    std::uint32_t weight_element_bytes{};
    bool expands_weights{};
    std::size_t column_grid{};
    std::size_t inner_grid{};
    std::size_t row_grid{};
    std::uint16_t base_rows{};
    std::size_t larger_row_shards{};
    std::size_t output_block_count{};
    std::uint32_t right_block_bytes{};
    std::uint32_t expanded_right_block_bytes{};
    std::uint16_t maximum_rows{};
    std::uint32_t max_left_bytes{};
    std::uint32_t max_output_bytes{};
    std::uint32_t tile_data_end{};
    std::uint32_t output_end{};
    std::uint32_t expanded_right_address{};
    std::uint32_t interleaved_scratch_end{};
    std::uint32_t right_exchange_address{};
    // End of the left and right staging of one inner block.
    std::uint32_t operand_staging_end{};
    std::size_t left_count{};
    std::size_t right_count{};
    std::size_t output_tensor_base{};
    std::size_t scratch_tensor_base{};
    std::size_t expanded_right_tensor_base{};
    std::size_t evacuation_tensor_base{};

    // Returns the rows of the row block `block_row` (the first larger_row_shards have one more).
    [[nodiscard]] std::uint16_t block_rows(std::size_t block_row) const {
        return static_cast<std::uint16_t>(base_rows + (block_row < larger_row_shards ? 1 : 0));
    }
    // Returns the first matrix row of the row block `block_row`.
    [[nodiscard]] std::uint16_t block_row_start(std::size_t block_row) const {
        return static_cast<std::uint16_t>(base_rows * block_row +
                                          std::min(block_row, larger_row_shards));
    }
};

// Returns the validated geometry of `config`, or the first validation, size or
// memory-element error.
Result<GemmGeometry> gemm_geometry(const BlockedGemmConfig& config);

// Places every left, right and output block on its home tile with a resident allocation,
// in that order, and checks each tile's packed resident range against `data_limit` and
// against the interleaved scratch and staging areas the tile uses.
Result<void> place_gemm_blocks(const BlockedGemmConfig& config, const GemmGeometry& geometry,
                               BlockedGemmPlan& plan);

// The layer a GEMM of a stack of layers plans: with profiling on, every command carries
// metadata "layer" and a label prefixed "MLP layer {layer}: ". Tagging the commands as they
// are made costs nothing; tagging a finished plan rebuilt every command's metadata.
struct LayerTag {
    std::size_t layer{};
};

// Appends the phases, transfers, commands and wave allocations of every wave.
Result<void> append_gemm_waves(const BlockedGemmConfig& config, const GemmGeometry& geometry,
                               BlockedGemmPlan& plan,
                               std::optional<LayerTag> layer = std::nullopt);

// plan_blocked_gemm for one layer of a stack.
Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& config, LayerTag layer);

}  // namespace tarn::gemm_detail
