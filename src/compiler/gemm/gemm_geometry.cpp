// Validation of a blocked GEMM configuration and the block sizes and addresses it implies.
#include <fmt/format.h>

#include "blocked_gemm_internal.hpp"
#include "tarn/checked.hpp"
#include "tarn/memory.hpp"

namespace tarn::gemm_detail {

namespace {

// FP16 kernels step the inner dimension 16 elements at a time, FP32 kernels 8: 32 bytes.
std::uint16_t inner_micro_dimension(const GemmDataType& data_type) {
    return data_type.is<GemmDataType::F32>() ? 8 : 16;
}

bool supported_column_block(const GemmDataType& data_type, std::uint16_t block_dimension) {
    if (data_type.is<GemmDataType::F32>()) {
        return block_dimension == 64;
    }
    return block_dimension == 64 || block_dimension == 128;
}

Result<void> validate_shape(const BlockedGemmConfig& c) {
    const std::uint16_t micro = inner_micro_dimension(c.data_type);
    if (c.rows == 0 || c.inner_dimension == 0 || c.columns == 0 ||
        !supported_column_block(c.data_type, c.block_dimension) ||
        c.inner_block_dimension % micro != 0 || c.columns % c.block_dimension != 0 ||
        c.inner_block_dimension == 0 || c.inner_dimension % c.inner_block_dimension != 0 ||
        c.data_base >= c.data_limit) {
        return graph_error(fmt::format(
            "blocked GEMM requires a supported column block and inner blocks divisible by {}",
            micro));
    }
    // Both are divisors below: the row split and the round-robin over tiles.
    if (c.row_block_dimension == 0) {
        return graph_error("blocked GEMM requires a non-zero row block");
    }
    // On a single tile every output block's home is the tile that computed it, and the
    // evacuation would be a transfer from a tile to itself, which the fabric cannot do.
    if (c.tile_count < 2) {
        return graph_error("blocked GEMM requires at least 2 tiles");
    }
    return {};
}

}  // namespace

Result<GemmGeometry> gemm_geometry(const BlockedGemmConfig& c) {
    if (auto valid = validate_shape(c); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    GemmGeometry g;
    g.element_bytes = c.data_type.element_bytes();
    g.weight_element_bytes = c.data_type.weight_element_bytes();
    g.expands_weights = c.data_type.expands_weights();

    g.column_grid = c.columns / c.block_dimension;
    g.inner_grid = c.inner_dimension / c.inner_block_dimension;
    g.row_grid = div_ceil<std::size_t>(c.rows, c.row_block_dimension);
    g.base_rows = static_cast<std::uint16_t>(c.rows / g.row_grid);
    g.larger_row_shards = c.rows % g.row_grid;
    if (g.base_rows < MIN_GEMM_SHARD_ROWS) {
        return graph_error(
            fmt::format("blocked GEMM requires at least {} rows in every balanced row shard",
                        MIN_GEMM_SHARD_ROWS));
    }
    g.output_block_count = g.row_grid * g.column_grid;

    const std::uint32_t inner_block = c.inner_block_dimension;
    const std::uint32_t block = c.block_dimension;
    const auto right = checked_mul(inner_block * block, g.weight_element_bytes);
    if (!right) {
        return memory_error("GEMM block size overflow");
    }
    g.right_block_bytes = *right;
    const auto expanded = checked_mul(inner_block * block, g.element_bytes);
    if (!expanded) {
        return memory_error("expanded GEMM block size overflow");
    }
    g.expanded_right_block_bytes = *expanded;
    // Only the stored block travels: an expanded FP8 block may be twice the transfer limit.
    if (g.right_block_bytes > MAX_TRANSFER_BYTES) {
        return graph_error(
            fmt::format("{}-byte GEMM blocks exceed one exchange transfer", g.right_block_bytes));
    }

    g.maximum_rows =
        static_cast<std::uint16_t>(g.base_rows + (g.larger_row_shards > 0 ? 1 : 0));
    const auto left_bytes = checked_mul(std::uint32_t{g.maximum_rows} * inner_block, g.element_bytes);
    if (!left_bytes) {
        return memory_error("GEMM left block size overflow");
    }
    g.max_left_bytes = *left_bytes;
    const auto output_bytes = checked_mul(std::uint32_t{g.maximum_rows} * block, g.element_bytes);
    if (!output_bytes) {
        return memory_error("GEMM output block size overflow");
    }
    g.max_output_bytes = *output_bytes;
    const auto data_end = checked_add(c.data_base, g.max_left_bytes)
                              .and_then([&](std::uint32_t v) {
                                  return checked_add(v, g.right_block_bytes);
                              });
    if (!data_end) {
        return memory_error("GEMM per-tile data address overflow");
    }
    g.tile_data_end = *data_end;
    const auto output_end = checked_add(TARN21_INTERLEAVED_MEMORY_BASE, g.max_output_bytes);
    if (!output_end) {
        return memory_error("GEMM output address overflow");
    }
    g.output_end = *output_end;
    g.expanded_right_address = align_u32(g.output_end, 32);
    g.interleaved_scratch_end = g.output_end;
    if (g.expands_weights) {
        const auto scratch_end =
            checked_add(g.expanded_right_address, g.expanded_right_block_bytes);
        if (!scratch_end) {
            return memory_error("expanded GEMM scratch overflow");
        }
        g.interleaved_scratch_end = *scratch_end;
    }

    // A hand-picked row block can make a left block, or the left and right staging of one
    // inner block, outgrow what the fabric can deliver; the tuned row blocks never do.
    // Rejected here so that no plan fails only once it is lowered.
    if (g.max_left_bytes > MAX_TRANSFER_BYTES) {
        return graph_error(fmt::format("{}-byte GEMM left blocks exceed one exchange transfer",
                                       g.max_left_bytes));
    }
    // Both summands are at most one transfer here, so the sum cannot wrap.
    g.right_exchange_address = GEMM_STAGING_BASE + g.max_left_bytes;
    g.operand_staging_end = g.right_exchange_address + g.right_block_bytes;
    if (g.operand_staging_end > TARN21_EXCHANGE_WINDOW_LIMIT) {
        return graph_error(fmt::format("{}-byte GEMM operand staging exceeds the exchange window",
                                       g.max_left_bytes + g.right_block_bytes));
    }

    // No block could be stored or sent past the end of tile SRAM.
    if (!data_limit_within_sram(c.data_limit)) {
        return memory_error(
            fmt::format("GEMM data arena 0x{:x}..0x{:x} ends beyond tile SRAM at 0x{:x}",
                        c.data_base, c.data_limit, TARN21_DATA_LIMIT));
    }
    if (c.data_base % 32 != 0 || g.tile_data_end > c.data_limit ||
        g.interleaved_scratch_end > TARN21_INTERLEAVED_MEMORY_LIMIT ||
        (c.data_base < g.output_end && g.tile_data_end > TARN21_INTERLEAVED_MEMORY_BASE)) {
        return memory_error("GEMM operands do not fit their required TARN21 memory elements");
    }

    g.left_count = g.inner_grid * g.row_grid;
    g.right_count = g.column_grid * g.inner_grid;
    g.output_tensor_base = g.left_count + g.right_count;
    g.scratch_tensor_base = g.output_tensor_base + g.output_block_count;
    g.expanded_right_tensor_base = g.scratch_tensor_base + g.output_block_count;
    g.evacuation_tensor_base = g.expanded_right_tensor_base + g.output_block_count;
    return g;
}

}  // namespace tarn::gemm_detail
