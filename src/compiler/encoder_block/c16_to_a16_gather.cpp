// append_c16_to_a16_row_shards: every C16 block of a row block into one A16 row shard.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compiler/memory/gather_storage.hpp"
#include "compiler/model/schedule_tensors.hpp"
#include "tarn/checked.hpp"
#include "tarn/exchange/error.hpp"
#include "tarn/memory.hpp"
#include "tarn/row_shard_gather.hpp"

namespace tarn {

namespace {

// C16 blocks are accepted only when 64 columns wide; check_arena refuses any other width.
constexpr std::uint16_t C16_COLUMNS = 64;
// Both data_base and every shard address are kept on this 8-byte alignment.
constexpr std::uint32_t GATHER_ALIGNMENT = 8;
// Staged blocks start on this granule, as every other planner's staging cursor does.
constexpr std::uint32_t STAGING_ALIGNMENT = 32;
// One exchange transfer carries at most MAX_TRANSFER_WORDS four-byte words.
constexpr std::uint32_t MAX_TRANSFER_BYTES = exchange::MAX_TRANSFER_WORDS * 4;

// A row block: (row_start, rows).
using RowBlock = std::pair<std::uint16_t, std::uint16_t>;

// Refuses an empty source, an unaligned or empty arena, and an arena past TARN21_DATA_LIMIT or
// overlapping the exchange window. It also refuses any block that is not 64 columns, has no rows,
// or names a tile outside the schedule.
Result<void> check_arena(const Schedule& schedule, std::span<const BlockPlacement> source,
                         std::uint32_t data_base, std::uint32_t data_limit) {
    // Two half-open ranges overlap when each starts before the other ends; the arena [data_base,
    // data_limit) is tested against the window this way.
    const bool in_window =
        data_base < TARN21_EXCHANGE_WINDOW_LIMIT && TARN21_EXCHANGE_WINDOW_BASE < data_limit;
    bool valid = !source.empty() && data_base % GATHER_ALIGNMENT == 0 && data_base < data_limit &&
                 data_limit <= TARN21_DATA_LIMIT && !in_window;
    for (const BlockPlacement& block : source) {
        valid = valid && block.columns == C16_COLUMNS && block.rows > 0 &&
                block.tile < schedule.tile_count;
    }
    if (!valid) {
        // The blocks are staged in the exchange window: a shard there would be overwritten.
        return graph_error("C16 to A16 gather requires 64-column blocks and an aligned SRAM arena");
    }
    return {};
}

// Returns the blocks of every row block ordered by column, after checking that each row
// block covers columns 0 to its width exactly, that all widths agree and no rows overlap.
Result<std::map<RowBlock, std::vector<const BlockPlacement*>>> row_blocks(
    std::span<const BlockPlacement> source, std::uint32_t& width) {
    // std::map orders row blocks by row_start, then rows. That order drives both the overlap scan
    // and the destination tile each row block receives.
    std::map<RowBlock, std::vector<const BlockPlacement*>> groups;
    for (const BlockPlacement& block : source) {
        groups[{block.row_start, block.rows}].push_back(&block);
    }
    std::optional<std::uint32_t> common_width;
    std::uint32_t rows_end = 0;
    for (auto& [row_block, blocks] : groups) {
        const auto [row_start, rows] = row_block;
        // Because the keys are sorted, comparing each start with the previous end finds every
        // overlap. For example, (0, 32) then (16, 32) fails since 16 < 32, and so does a second
        // key with the same row_start.
        if (row_start < rows_end) {
            return graph_error(
                fmt::format("C16 to A16 gather rows {} to {} overlap another row block", row_start,
                            std::uint32_t{row_start} + rows));
        }
        rows_end = std::uint32_t{row_start} + rows;
        std::stable_sort(blocks.begin(), blocks.end(),
                         [](const BlockPlacement* a, const BlockPlacement* b) {
                             return a->column_start < b->column_start;
                         });
        // The sorted blocks must start at 0, 64, 128 and so on in turn; a gap or a repeated start
        // makes contiguous false, and next_column ends as the row block's width.
        std::uint32_t next_column = 0;
        bool contiguous = true;
        for (const BlockPlacement* block : blocks) {
            contiguous = contiguous && block->column_start == next_column;
            next_column += block->columns;
        }
        // The 16-bit cap matches the width later cast into RowShardPlacement::columns.
        if (!contiguous || (common_width && *common_width != next_column) ||
            next_column > std::numeric_limits<std::uint16_t>::max()) {
            return graph_error(fmt::format(
                "C16 to A16 gather row block at row {} does not cover columns 0 to {} exactly",
                row_start, common_width.value_or(next_column)));
        }
        common_width = next_column;
    }
    // common_width is always set here, because check_arena refused an empty source and so groups
    // has at least one entry.
    width = *common_width;
    return groups;
}

}  // namespace

Result<std::vector<RowShardPlacement>> append_c16_to_a16_row_shards(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint32_t data_base,
    std::uint32_t data_limit) {
    if (auto checked = check_arena(schedule, source, data_base, data_limit); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    std::uint32_t width = 0;
    auto groups = row_blocks(source, width);
    if (!groups) {
        return std::unexpected(std::move(groups.error()));
    }
    // Row blocks take destination tiles 0, 1, 2 and so on in map order, so there must be at least
    // as many tiles as row blocks.
    if (groups->size() > schedule.tile_count) {
        return graph_error("C16 to A16 gather needs more row-shard destination tiles");
    }
    for (const BlockPlacement& block : source) {
        // For example, a 32-row block is 32 x 64 x 2 = 4096 bytes. The limit applies to every
        // block, including those that never leave their tile.
        const std::uint32_t bytes = std::uint32_t{block.rows} * block.columns * 2;
        if (bytes > MAX_TRANSFER_BYTES) {
            return graph_error(
                fmt::format("C16 block ({}, {}) is {} bytes, larger than one exchange transfer",
                            block.block_row, block.block_column, bytes));
        }
    }

    // The gather appends two phases: the exchange at the schedule's current length, and the
    // compute right after it, whose index also serves as its operation ID.
    const std::size_t exchange_phase = schedule.phases.size();
    const auto compute_phase = checked_add<std::size_t>(exchange_phase, 1);
    if (!compute_phase) {
        return graph_error("operation ID overflow");
    }
    // New tensor IDs start after the schedule's largest ID, and fresh refuses to wrap.
    std::size_t next_tensor = detail::largest_tensor(schedule.allocations);
    const auto fresh = [&]() -> Result<TensorId> {
        if (!checked_add<std::size_t>(next_tensor, 1)) {
            return graph_error("C16 to A16 gather tensor ID overflow");
        }
        return TensorId{++next_tensor};
    };

    // Every block stays live while the gather reads it: through the exchange phase when it
    // travels, through the compute phase when its shard is on its own tile. Applied to the
    // copies the destination search sees before any shard is placed, and to the schedule
    // only at the end.
    memory_detail::LastReads last_read;
    {
        // destination advances per row block in the same map order as the main loop below. A block
        // already on its destination tile is read in place by the compute phase; any other block
        // is read only until the exchange sends it.
        std::uint16_t destination = 0;
        for (const auto& [row_block, blocks] : *groups) {
            for (const BlockPlacement* block : blocks) {
                last_read[{block->tensor.value, block->tile}] =
                    block->tile == destination ? *compute_phase : exchange_phase;
            }
            ++destination;
        }
    }
    // storage supplies, per destination tile, the occupancy that find_free_region searches, with
    // the block lifetimes from last_read already applied.
    const memory_detail::GatherStorage storage =
        memory_detail::gather_storage(schedule, last_read, groups->size());

    Phase::Exchange exchange;
    Phase::Compute compute{OpId{*compute_phase}, {}};
    std::vector<Allocation> added;
    std::vector<RowShardPlacement> shards;
    shards.reserve(groups->size());
    // Each tile's staging cursor starts at the exchange window base, and blocks staged on a
    // destination are packed upward from there.
    std::vector<std::uint32_t> cursor(schedule.tile_count, TARN21_EXCHANGE_WINDOW_BASE);

    std::uint16_t destination_tile = 0;
    for (const auto& [row_block, blocks] : *groups) {
        const auto [row_start, rows] = row_block;
        // A shard holds rows x width two-byte elements. rows x 2 always fits 32 bits, so only the
        // product with width can overflow; for example, 32 rows of width 256 take 16384 bytes.
        const auto shard_bytes = checked_mul<std::uint32_t>(std::uint32_t{rows} * 2, width);
        if (!shard_bytes) {
            return memory_error("C16 to A16 gather shard size overflow");
        }
        // The shard is live from the compute phase to the end of the program. It is placed with
        // Low placement inside the caller's arena, at 8-byte alignment.
        auto address =
            find_free_region(storage.destination_tiles[destination_tile], destination_tile,
                             *shard_bytes, *compute_phase, LIVE_FOREVER,
                             MemoryConstraint{.base = data_base,
                                              .limit = data_limit,
                                              .alignment = GATHER_ALIGNMENT,
                                              .placement = MemoryPlacement::Low});
        if (!address) {
            return std::unexpected(std::move(address.error()));
        }
        auto shard_tensor = fresh();
        if (!shard_tensor) {
            return std::unexpected(std::move(shard_tensor.error()));
        }
        // Builds a Home at the shard's address and size on this destination tile; the shard and
        // its aliases differ only in tensor and lifetime.
        const auto shard_home = [&](TensorId tensor, std::size_t from, std::size_t until) {
            return Allocation{.tensor = tensor,
                              .tile = destination_tile,
                              .address = *address,
                              .size = *shard_bytes,
                              .live_from = from,
                              .live_until = until,
                              .kind = AllocationKind::Home{}};
        };
        // The shard tensor itself holds the lasting storage, from the compute phase onward.
        added.push_back(shard_home(*shard_tensor, *compute_phase, LIVE_FOREVER));
        shards.push_back(RowShardPlacement{.tile = destination_tile,
                                           .row_start = row_start,
                                           .rows = rows,
                                           .columns = static_cast<std::uint16_t>(width),
                                           .tensor = *shard_tensor,
                                           .address = *address});

        for (const BlockPlacement* block : blocks) {
            const std::uint32_t bytes = std::uint32_t{block->rows} * block->columns * 2;
            if (block->tile != destination_tile) {
                // For example, a cursor at the window base and a 4096-byte block put the staging
                // at the base and move next to base + 4096, which is already on the 32-byte
                // granule.
                std::uint32_t& next = cursor[destination_tile];
                const std::uint32_t staging = next;
                // Below the window limit plus one transfer: neither the sum nor the rounding wraps.
                next = align_u32(staging + bytes, STAGING_ALIGNMENT);
                // One cursor per destination tile means all remote blocks of its row block share
                // one window, and overrunning the window limit aborts the gather.
                if (next > TARN21_EXCHANGE_WINDOW_LIMIT) {
                    return memory_error(
                        fmt::format("C16 to A16 gather staging exhausts tile {} exchange window",
                                    destination_tile));
                }
                exchange.transfers.push_back(
                    Transfer{block->tile, destination_tile, block->tensor, bytes});
                // The staged copy lives only from the exchange phase to the compute phase that
                // converts it.
                added.push_back(
                    Allocation{.tensor = block->tensor,
                               .tile = destination_tile,
                               .address = staging,
                               .size = bytes,
                               .live_from = exchange_phase,
                               .live_until = *compute_phase,
                               .kind = AllocationKind::ExchangeStaging{exchange_phase}});
            }
            // Each command writes its own panels of the shard; the alias names the whole
            // shard for the command without holding a lifetime of its own.
            auto alias = fresh();
            if (!alias) {
                return std::unexpected(std::move(alias.error()));
            }
            added.push_back(shard_home(*alias, *compute_phase, *compute_phase));
            // Both inputs name the source block tensor, which also has an allocation on the
            // destination tile when the block travelled. The arguments pass the block's rows and
            // column start, and the role label records them, e.g. rows-0-columns-64.
            compute.commands.push_back(KernelCommand{
                .tile = destination_tile,
                .output = *alias,
                .inputs = {block->tensor, block->tensor},
                .arguments = {block->rows, block->column_start},
                .specialization = {.operation = "convert_f16_c16_to_a16",
                                   .shape = {block->rows, block->columns},
                                   .worker_count = 6,
                                   .role = Label(fmt::format("rows-{}-columns-{}", row_start,
                                                             block->column_start)),
                                   .alignment = GATHER_ALIGNMENT},
                .metadata = {{"column_start", block->column_start},
                             {"label", "gather C16 blocks into row shards"},
                             {"row_start", row_start},
                             {"rows", rows}}});
        }
        ++destination_tile;
    }

    // This function writes nothing to the schedule before this call, so every early return above
    // leaves it as it was. The new allocations, the exchange phase and the compute phase are
    // handed over together here.
    memory_detail::commit_gather(schedule, storage, added, std::move(exchange), std::move(compute));
    return shards;
}

}  // namespace tarn
