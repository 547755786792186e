// The MLP output: resident blocks above the last layer, where the final transition writes.
#include <fmt/format.h>

#include "mlp_internal.hpp"
#include "tarn/checked.hpp"
#include "tarn/memory.hpp"

namespace tarn::mlp_detail {

namespace {

bool ranges_overlap(std::uint32_t a_start, std::uint32_t a_end, std::uint32_t b_start,
                    std::uint32_t b_end) {
    return a_start < b_end && b_start < a_end;
}

}  // namespace

Result<std::vector<BlockPlacement>> place_mlp_output(const BlockedGemmPlan& last_layer,
                                                     const BlockedMlpConfig& config,
                                                     std::uint32_t data_base,
                                                     std::size_t tensor_base) {
    const std::uint32_t element_bytes = config.data_type.element_bytes();
    std::vector<std::uint32_t> cursors(config.tile_count, data_base);
    std::vector<BlockPlacement> output;
    output.reserve(last_layer.output.size());
    for (std::size_t i = 0; i < last_layer.output.size(); ++i) {
        const BlockPlacement& block = last_layer.output[i];
        const auto tile = narrow<std::uint16_t>(i % config.tile_count);
        if (!tile) {
            return graph_error("MLP output tile overflow");
        }
        const auto tensor = checked_add(tensor_base, i);
        if (!tensor) {
            return graph_error("MLP tensor ID overflow");
        }
        const std::uint64_t size = std::uint64_t{block.rows} * block.columns * element_bytes;
        std::uint32_t& cursor = cursors[*tile];
        const auto end = narrow<std::uint32_t>(cursor + size);
        if (!end) {
            return memory_error("MLP output address overflow");
        }
        BlockPlacement placement = block;
        placement.tensor = TensorId{*tensor};
        placement.tile = *tile;
        placement.address = cursor;
        output.push_back(placement);
        cursor = *end;
    }
    for (std::size_t tile = 0; tile < cursors.size(); ++tile) {
        if (cursors[tile] > config.data_limit) {
            return memory_error(
                fmt::format("MLP resident data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile,
                            cursors[tile], config.data_limit));
        }
    }
    // The output stays resident for the whole program, so it must keep clear of the areas
    // every layer writes at fixed addresses: the accumulators and the exchange window where
    // the final transition lands it. An arena below them can stack the layers up into them.
    for (std::size_t tile = 0; tile < cursors.size(); ++tile) {
        if (ranges_overlap(data_base, cursors[tile], TARN21_INTERLEAVED_MEMORY_BASE,
                           TARN21_INTERLEAVED_MEMORY_LIMIT) ||
            ranges_overlap(data_base, cursors[tile], TARN21_EXCHANGE_WINDOW_BASE,
                           TARN21_EXCHANGE_WINDOW_LIMIT)) {
            return memory_error(fmt::format(
                "MLP output on tile {} overlaps the exchange window or the interleaved memory "
                "element: 0x{:x}..0x{:x}",
                tile, data_base, cursors[tile]));
        }
    }
    return output;
}

}  // namespace tarn::mlp_detail
