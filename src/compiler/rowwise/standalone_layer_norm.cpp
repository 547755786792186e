/*
 * Plans an FP16 affine layer norm from a blank schedule. The rows are split into blocks of
 * row_block_dimension, and block s becomes tensor s on tile s at data_base, recorded as a Home
 * allocation live from phase 0 forever. The schedule and these input shards are then passed to
 * append_affine_layer_norm_f16, whose affine and output shards complete the plan. Every shard can
 * share one base address because each lies on its own tile.
 */
#include <fmt/format.h>

#include <algorithm>

#include "tarn/checked.hpp"
#include "tarn/rowwise.hpp"

namespace tarn {

Result<AffineLayerNormPlan> plan_affine_layer_norm_f16(const AffineLayerNormConfig& config) {
    if (config.rows == 0 || config.columns == 0 || config.columns % 16 != 0 ||
        config.row_block_dimension == 0 || config.tile_count == 0 ||
        config.data_base >= config.data_limit || config.data_base % 8 != 0) {
        return graph_error(
            "FP16 affine layer norm requires nonzero dimensions, columns divisible by 16, tiles, "
            "and aligned SRAM");
    }
    // For example, 100 rows in blocks of 32 make 4 shards, the last holding 4 rows, and need at
    // least 4 tiles.
    const std::uint16_t shard_count = div_ceil(config.rows, config.row_block_dimension);
    if (shard_count > config.tile_count) {
        return graph_error(fmt::format(
            "FP16 affine layer norm needs {} tiles for its row shards but only {} are available",
            shard_count, config.tile_count));
    }

    AffineLayerNormPlan plan;
    plan.schedule.tile_count = config.tile_count;
    plan.input.reserve(shard_count);
    plan.schedule.allocations.reserve(shard_count);
    for (std::uint16_t s = 0; s < shard_count; ++s) {
        // s < shard_count <= ceil(rows / row_block), so the start stays below rows.
        const auto row_start = static_cast<std::uint16_t>(s * config.row_block_dimension);
        // Only the last shard can be shorter than a full block.
        const auto rows = std::min<std::uint16_t>(
            config.row_block_dimension, static_cast<std::uint16_t>(config.rows - row_start));
        const std::uint64_t activation_bytes =
            std::uint64_t{rows} * std::uint64_t{config.columns} * 2;
        // Each shard occupies two bytes per element from data_base and must end by data_limit. The
        // check after this one rejects a shard whose range [data_base, data_base + bytes) overlaps
        // the exchange window.
        if (std::uint64_t{config.data_base} + activation_bytes > config.data_limit) {
            return memory_error(fmt::format("FP16 affine layer norm shard {} exceeds 0x{:x}", s,
                                            config.data_limit));
        }
        // The parameters are staged at the bottom of the exchange window on every tile but
        // their owner's, over any shard stored there.
        if (config.data_base < TARN21_EXCHANGE_WINDOW_LIMIT &&
            TARN21_EXCHANGE_WINDOW_BASE < std::uint64_t{config.data_base} + activation_bytes) {
            return graph_error(fmt::format(
                "FP16 affine layer norm shard {} at 0x{:x} reaches into the exchange window "
                "0x{:x}..0x{:x}",
                s, config.data_base, TARN21_EXCHANGE_WINDOW_BASE, TARN21_EXCHANGE_WINDOW_LIMIT));
        }
        // Tensor identifiers equal shard indices, so the inputs take identifiers 0 to shard_count
        // - 1.
        const TensorId tensor{s};
        plan.input.push_back(
            RowShardPlacement{s, row_start, rows, config.columns, tensor, config.data_base});
        // The size fits 32 bits because the bound check above keeps it within data_limit minus
        // data_base.
        plan.schedule.allocations.push_back(Allocation{tensor, s, config.data_base,
                                                       static_cast<std::uint32_t>(activation_bytes),
                                                       0, LIVE_FOREVER, AllocationKind::Home{}});
    }
    // The appended operation reuses the same data range and epsilon bits.
    auto appended = append_affine_layer_norm_f16(
        plan.schedule, plan.input,
        AppendAffineLayerNormConfig{config.data_base, config.data_limit, config.epsilon_bits});
    if (!appended) {
        return std::unexpected(appended.error());
    }
    plan.affine = std::move(appended->affine);
    plan.output = std::move(appended->output);
    return plan;
}

}  // namespace tarn
