// Adding one FP16 bias row to every row of a GEMM's 64-column output blocks, in place.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_set>

#include "compiler/gemm/block_list.hpp"
#include "compiler/gemm/compose/compose_support.hpp"
#include "compiler/memory/occupied.hpp"
#include "tarn/checked.hpp"
#include "tarn/gemm_compose.hpp"

namespace tarn {

namespace {

// Each bias kernel splits its block's rows over this many workers, and receives them as rows, rows
// / 6 and rows % 6; for example, 100 rows give 16 rows per worker with 4 left over.
constexpr std::uint8_t BIAS_WORKERS = 6;
// Every output block must be exactly this wide, so a bias row holds 64 FP16 values, 128 bytes.
constexpr std::uint16_t C16_COLUMNS = 64;

// Rejects an empty output list, an arena span that is unaligned, empty or past SRAM, any block not
// 64 columns wide, any block on a tile the schedule lacks, and any block listed twice.
Result<void> validate_bias_request(const Schedule& schedule, std::span<const BlockPlacement> output,
                                   std::span<const MemoryArena> arenas) {
    // With no arenas the default-constructed span is checked instead, so validation never
    // dereferences an empty optional.
    const auto span = gemm_detail::arena_span(arenas).value_or(gemm_detail::ArenaSpan{});
    const bool c16 = std::all_of(output.begin(), output.end(), [](const BlockPlacement& block) {
        return block.columns == C16_COLUMNS;
    });
    // The bias homes go anywhere inside the arenas: they must be tile SRAM.
    if (output.empty() || span.base % 8 != 0 || span.base >= span.limit ||
        !data_limit_within_sram(span.limit) || !c16) {
        return graph_error("C16 bias add requires 64-column output blocks and aligned SRAM");
    }
    for (const BlockPlacement& block : output) {
        if (block.tile >= schedule.tile_count) {
            return graph_error(
                fmt::format("C16 output block ({}, {}) is on tile {} of a {}-tile schedule",
                            block.block_row, block.block_column, block.tile, schedule.tile_count));
        }
    }
    // The add runs in place: a block listed twice would get the bias twice.
    return gemm_detail::check_distinct_blocks(output, "C16 bias add outputs");
}

}  // namespace

Result<std::vector<BlockPlacement>> append_bias_f16_c16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> output,
    std::span<const MemoryArena> arenas) {
    if (auto valid = validate_bias_request(schedule, output, arenas); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    const auto span = *gemm_detail::arena_span(arenas);
    // Both new phases go at the end of the schedule, exchange first; the compute op ID equals its
    // own phase index, which is why the add is overflow-checked.
    const std::size_t exchange_phase = schedule.phases.size();
    const auto compute_phase = checked_add(exchange_phase, std::size_t{1});
    if (!compute_phase) {
        return graph_error("operation ID overflow");
    }
    // Bias tensors take consecutive IDs, one per column block, starting one past the largest
    // tensor ID already allocated.
    const auto first_tensor = gemm_detail::next_tensor_after(schedule);
    if (!first_tensor) {
        return graph_error("C16 bias tensor ID overflow");
    }

    // The owner of column block c is the first output block of that column.
    std::size_t column_blocks = 0;
    // column_blocks is one more than the largest block_column, so a column with no block leaves
    // its owner at NONE, and the loop below rejects that as a missing column block.
    for (const BlockPlacement& block : output) {
        column_blocks = std::max(column_blocks, std::size_t{block.block_column} + 1);
    }
    constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    std::vector<std::size_t> owners(column_blocks, NONE);
    // Example: blocks (row 0, column 1, tile 3), (row 0, column 0, tile 2), (row 1, column 1, tile
    // 5) give owners[0] = 1 and owners[1] = 0, so column 1's bias lives on tile 3 and is sent to
    // tile 5.
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (owners[output[i].block_column] == NONE) {
            owners[output[i].block_column] = i;
        }
    }

    // Only the owners' tiles receive a bias home.
    std::vector<bool> owner_tiles(schedule.tile_count, false);
    for (const std::size_t owner : owners) {
        if (owner != NONE && output[owner].tile < owner_tiles.size()) {
            owner_tiles[output[owner].tile] = true;
        }
    }
    // Occupancy spans every phase from 0 to LIVE_FOREVER, clipped to the arena span, because a
    // bias home never dies and so must miss every allocation the schedule has ever had on that
    // tile.
    OccupiedSnapshot occupied = memory_detail::occupied_on_tiles(
        schedule.allocations, owner_tiles, 0, LIVE_FOREVER, span.base, span.limit);
    // Bias homes are resident for the whole program, while this and every later kernel
    // stage incoming data from the bottom of the exchange window.
    gemm_detail::reserve_exchange_window(occupied, span.base, span.limit);

    // biases is filled in column order, so biases[c] is column c's bias, which the staging loop
    // indexes by block_column.
    std::vector<BlockPlacement> biases;
    biases.reserve(column_blocks);
    std::vector<Allocation> additions;
    additions.reserve(column_blocks + output.size());
    for (std::size_t column = 0; column < column_blocks; ++column) {
        if (owners[column] == NONE) {
            return graph_error("C16 output has a missing column block");
        }
        const BlockPlacement& owner = output[owners[column]];
        const auto tensor = checked_add(*first_tensor, column);
        if (!tensor) {
            return graph_error("C16 bias tensor ID overflow");
        }
        // 64 columns at 2 bytes each gives 128 bytes per bias row.
        const std::uint32_t bytes = std::uint32_t{owner.columns} * 2;
        auto address = allocate_from_occupied_arenas(occupied[owner.tile], bytes, arenas, 8,
                                                     MemoryPlacement::Low);
        if (!address) {
            return std::unexpected(std::move(address.error()));
        }
        biases.push_back(BlockPlacement{.tensor = TensorId{*tensor},
                                        .tile = owner.tile,
                                        .address = *address,
                                        .block_row = owner.block_row,
                                        .block_column = static_cast<std::uint16_t>(column),
                                        .row_start = 0,
                                        .rows = 1,
                                        .column_start = owner.column_start,
                                        .columns = owner.columns});
        // The home is only collected here; nothing reaches the schedule until the staging check
        // passes.
        additions.push_back(Allocation{.tensor = TensorId{*tensor},
                                       .tile = owner.tile,
                                       .address = *address,
                                       .size = bytes,
                                       .live_from = 0,
                                       .live_until = LIVE_FOREVER,
                                       .kind = AllocationKind::Home{}});
    }

    // Every tile's cursor starts at the exchange window base and moves up by each staged size
    // rounded up to 32 bytes.
    gemm_detail::StagingCursors cursors(schedule.tile_count, "C16 bias staging address overflow",
                                        "C16 bias staging exhausts tile {} exchange window");
    Phase::Exchange exchange;
    Phase::Compute compute{.op = OpId{*compute_phase}, .commands = {}};
    compute.commands.reserve(output.size());
    // Blocks of one column on one tile (several waves of a GEMM) share one received copy:
    // a second send of the bias into the same tile in one epoch is not allowed.
    std::unordered_set<std::uint64_t> received;
    // For each output block, the bias is sent only when it lives on another tile and that tile has
    // not yet received it for this column; the received copy is live only from the exchange phase
    // to the compute phase.
    for (const BlockPlacement& block : output) {
        const BlockPlacement& bias = biases[block.block_column];
        const std::uint32_t bytes = std::uint32_t{bias.columns} * 2;
        // The column goes in the upper bits and the 16-bit tile in the low 16, so each (column,
        // tile) pair has its own key.
        const std::uint64_t destination = std::uint64_t{block.block_column} << 16 | block.tile;
        // On the owner's tile the kernel reads the home copy directly, so no transfer or staging
        // is needed.
        if (bias.tile != block.tile && received.insert(destination).second) {
            auto address = cursors.take(block.tile, bytes);
            if (!address) {
                return std::unexpected(std::move(address.error()));
            }
            exchange.transfers.push_back(Transfer{bias.tile, block.tile, bias.tensor, bytes});
            additions.push_back(
                Allocation{.tensor = bias.tensor,
                           .tile = block.tile,
                           .address = *address,
                           .size = bytes,
                           .live_from = exchange_phase,
                           .live_until = *compute_phase,
                           .kind = AllocationKind::ExchangeStaging{exchange_phase}});
        }
        // The block's row count, its rows per worker and the leftover rows; see BIAS_WORKERS.
        const std::uint32_t rows = block.rows;
        compute.commands.push_back(KernelCommand{
            .tile = block.tile,
            .output = block.tensor,
            .inputs = {block.tensor, bias.tensor},
            .arguments = {rows, rows / BIAS_WORKERS, rows % BIAS_WORKERS},
            .specialization = {.operation = "add_bias_f16_c16",
                               .shape = {block.rows, block.columns},
                               .worker_count = BIAS_WORKERS,
                               .role = "blocked-bias",
                               .alignment = 8},
            .metadata = {{"label", "blocked bias add"},
                         {"row_start", block.row_start},
                         {"column_start", block.column_start}}});
    }

    // Every failure path returns before the schedule is changed, so a failed call leaves it
    // exactly as it was.
    if (auto clear =
            memory_detail::check_staging_clear(schedule.allocations, additions, "C16 bias add");
        !clear) {
        return std::unexpected(std::move(clear.error()));
    }
    schedule.allocations.insert(schedule.allocations.end(), additions.begin(), additions.end());
    schedule.phases.emplace_back(std::move(exchange));
    schedule.phases.emplace_back(std::move(compute));
    return biases;
}

// Single-arena form: the arena is a local that the span points to for the length of the call only.
Result<std::vector<BlockPlacement>> append_bias_f16_c16(Schedule& schedule,
                                                        std::span<const BlockPlacement> output,
                                                        std::uint32_t data_base,
                                                        std::uint32_t data_limit) {
    const MemoryArena arena{data_base, data_limit};
    return append_bias_f16_c16_in_arenas(schedule, output, std::span<const MemoryArena>(&arena, 1));
}

}  // namespace tarn
