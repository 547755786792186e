// Resident placement: every block of the three matrices on its home tile.
#include <fmt/format.h>

#include "blocked_gemm_internal.hpp"
#include "tarn/checked.hpp"
#include "tarn/memory.hpp"

namespace tarn::gemm_detail {

namespace {

// Hands out packed addresses in each tile's resident range.
class ResidentPacker {
public:
    ResidentPacker(const BlockedGemmConfig& config, Schedule& schedule)
        : cursors_(config.tile_count, config.data_base), schedule_(schedule) {}

    // Returns the placement of a block of `size` bytes on the tile at position `index` of
    // the round-robin, after recording its resident allocation.
    Result<BlockPlacement> place(std::size_t index, TensorId tensor, std::uint32_t size) {
        const auto tile = narrow<std::uint16_t>(index % cursors_.size());
        if (!tile) {
            return graph_error("GEMM tile index overflow");
        }
        std::uint32_t& cursor = cursors_[*tile];
        const auto end = checked_add(cursor, size);
        if (!end) {
            return memory_error("GEMM data address overflow");
        }
        BlockPlacement placement{.tensor = tensor, .tile = *tile, .address = cursor};
        schedule_.allocations.push_back(Allocation{.tensor = tensor,
                                                   .tile = *tile,
                                                   .address = cursor,
                                                   .size = size,
                                                   .live_from = 0,
                                                   .live_until = LIVE_FOREVER,
                                                   .kind = AllocationKind::Home{}});
        cursor = *end;
        return placement;
    }

    [[nodiscard]] const std::vector<std::uint32_t>& cursors() const { return cursors_; }

private:
    std::vector<std::uint32_t> cursors_;
    Schedule& schedule_;
};

bool ranges_overlap(std::uint32_t a_start, std::uint32_t a_end, std::uint32_t b_start,
                    std::uint32_t b_end) {
    return a_start < b_end && b_start < a_end;
}

// The wave schedule assumes a tile's resident blocks stay untouched, but the accumulator,
// the expanded weights and the staging buffers are written at fixed addresses whatever
// the resident range is. A tile whose packed blocks reach into any area it writes would
// have them overwritten mid-schedule.
Result<void> check_resident_ranges(const BlockedGemmConfig& config, const GemmGeometry& g,
                                   const std::vector<std::uint32_t>& cursors) {
    const std::size_t tiles = cursors.size();
    const std::size_t computing_tiles = std::min(tiles, g.output_block_count);
    for (std::size_t tile = 0; tile < tiles; ++tile) {
        const std::uint32_t start = config.data_base;
        const std::uint32_t end = cursors[tile];
        const bool computes = tile < computing_tiles;
        // Output block i lives on tile (i + 1) mod tiles; with fewer blocks than tiles the
        // homes are tiles 1 to output_block_count.
        const bool homes_output =
            g.output_block_count >= tiles || (tile >= 1 && tile <= g.output_block_count);
        const bool clobbered =
            (computes && (ranges_overlap(start, end, TARN21_INTERLEAVED_MEMORY_BASE,
                                         g.interleaved_scratch_end) ||
                          ranges_overlap(start, end, GEMM_STAGING_BASE, g.operand_staging_end))) ||
            (homes_output &&
             ranges_overlap(start, end, GEMM_STAGING_BASE, GEMM_STAGING_BASE + g.max_output_bytes));
        if (clobbered) {
            return memory_error("GEMM operands do not fit their required TARN21 memory elements");
        }
    }
    return {};
}

}  // namespace

Result<void> place_gemm_blocks(const BlockedGemmConfig& config, const GemmGeometry& g,
                               BlockedGemmPlan& plan) {
    ResidentPacker packer(config, plan.schedule);
    plan.left.reserve(g.left_count);
    plan.right.reserve(g.right_count);
    plan.output.reserve(g.output_block_count);
    plan.schedule.allocations.reserve(g.left_count + g.right_count + g.output_block_count);

    for (std::size_t block_row = 0; block_row < g.row_grid; ++block_row) {
        const std::uint16_t rows = g.block_rows(block_row);
        const std::uint16_t row_start = g.block_row_start(block_row);
        const std::uint32_t size = std::uint32_t{config.inner_block_dimension} * rows * g.element_bytes;
        for (std::size_t inner = 0; inner < g.inner_grid; ++inner) {
            const std::size_t index = g.inner_grid * block_row + inner;
            auto placement = packer.place(index, TensorId{index}, size);
            if (!placement) {
                return std::unexpected(std::move(placement.error()));
            }
            placement->block_row = static_cast<std::uint16_t>(block_row);
            placement->block_column = static_cast<std::uint16_t>(inner);
            placement->row_start = row_start;
            placement->rows = rows;
            placement->column_start =
                static_cast<std::uint16_t>(inner * config.inner_block_dimension);
            placement->columns = config.inner_block_dimension;
            plan.left.push_back(*placement);
        }
    }

    for (std::size_t inner = 0; inner < g.inner_grid; ++inner) {
        for (std::size_t column = 0; column < g.column_grid; ++column) {
            const std::size_t index = g.column_grid * inner + column;
            const std::size_t tensor = g.left_count + index;
            // Right blocks continue the left blocks' round-robin.
            auto placement = packer.place(tensor, TensorId{tensor}, g.right_block_bytes);
            if (!placement) {
                return std::unexpected(std::move(placement.error()));
            }
            placement->block_row = static_cast<std::uint16_t>(inner);
            placement->block_column = static_cast<std::uint16_t>(column);
            placement->row_start = static_cast<std::uint16_t>(inner * config.inner_block_dimension);
            placement->rows = config.inner_block_dimension;
            placement->column_start = static_cast<std::uint16_t>(column * config.block_dimension);
            placement->columns = config.block_dimension;
            plan.right.push_back(*placement);
        }
    }

    for (std::size_t block_row = 0; block_row < g.row_grid; ++block_row) {
        const std::uint16_t rows = g.block_rows(block_row);
        const std::uint16_t row_start = g.block_row_start(block_row);
        const std::uint32_t size = std::uint32_t{config.block_dimension} * rows * g.element_bytes;
        for (std::size_t column = 0; column < g.column_grid; ++column) {
            const std::size_t index = g.column_grid * block_row + column;
            // Output block i is computed on tile i mod tiles; homing it on the next tile
            // keeps every evacuation a real tile-to-tile transfer.
            auto placement =
                packer.place(index + 1, TensorId{g.output_tensor_base + index}, size);
            if (!placement) {
                return std::unexpected(std::move(placement.error()));
            }
            placement->block_row = static_cast<std::uint16_t>(block_row);
            placement->block_column = static_cast<std::uint16_t>(column);
            placement->row_start = row_start;
            placement->rows = rows;
            placement->column_start = static_cast<std::uint16_t>(column * config.block_dimension);
            placement->columns = config.block_dimension;
            plan.output.push_back(*placement);
        }
    }

    const std::vector<std::uint32_t>& cursors = packer.cursors();
    for (std::size_t tile = 0; tile < cursors.size(); ++tile) {
        if (cursors[tile] > config.data_limit) {
            return memory_error(fmt::format("GEMM resident data exhausts tile {}: 0x{:x} exceeds 0x{:x}",
                                            tile, cursors[tile], config.data_limit));
        }
    }
    return check_resident_ranges(config, g, cursors);
}

}  // namespace tarn::gemm_detail
