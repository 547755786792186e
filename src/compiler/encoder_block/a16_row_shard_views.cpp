// append_a16_row_shard_views: GEMM left blocks read straight out of A16 row shards.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "tarn/checked.hpp"
#include "tarn/row_shard_gather.hpp"

namespace tarn {

namespace {

// A16 storage is read here as panels of 16 columns of two-byte elements, so each panel row is 32
// bytes.
constexpr std::uint16_t PANEL_COLUMNS = 16;
constexpr std::uint32_t PANEL_ROW_BYTES = PANEL_COLUMNS * 2;

}  // namespace

Result<std::vector<BlockPlacement>> append_a16_row_shard_views(
    Schedule& schedule, std::span<const RowShardPlacement> shards,
    std::uint16_t inner_block_dimension) {
    // Every shard must share one width and hold at least one row, and a positive inner block that
    // is a multiple of 16 must divide that width. For example, width 256 with blocks of 64 gives 4
    // inner blocks per shard.
    const bool shaped =
        !shards.empty() && inner_block_dimension > 0 &&
        inner_block_dimension % PANEL_COLUMNS == 0 &&
        std::all_of(shards.begin(), shards.end(), [&](const RowShardPlacement& shard) {
            return shard.columns == shards.front().columns && shard.rows > 0 &&
                   shard.columns % inner_block_dimension == 0;
        });
    // A width of 0 passes the modulo tests, so it is refused separately. front() is reached only
    // once shaped has ruled out an empty span.
    if (!shaped || shards.front().columns == 0) {
        return graph_error(
            "A16 row shard views require 16-column inner blocks that divide the width");
    }

    // The shards' (tensor, tile) keys, sorted, and for each the first Home allocation in
    // list order: the shard's resident storage, whose lifetime its views take. A few dozen
    // shards against a whole schedule's allocations, so the keys are searched rather than
    // every Home put in a map.
    using Key = std::pair<std::size_t, std::uint16_t>;
    std::vector<Key> keys;
    keys.reserve(shards.size());
    for (const RowShardPlacement& shard : shards) {
        keys.emplace_back(shard.tensor.value, shard.tile);
    }
    std::sort(keys.begin(), keys.end());
    // Duplicate keys collapse, so shards of the same tensor on the same tile share one Home slot.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // Returns the key's position, or keys.size() when the key is absent, which the lookups below
    // treat as no match.
    const auto key_index = [&keys](const Key& key) {
        const auto found = std::lower_bound(keys.begin(), keys.end(), key);
        return found != keys.end() && *found == key ? static_cast<std::size_t>(found - keys.begin())
                                                    : keys.size();
    };
    // These pointers into schedule.allocations stay valid because nothing is appended to the
    // schedule until the final insert.
    std::vector<const Allocation*> homes(keys.size(), nullptr);
    std::size_t largest_tensor = 0;
    // One pass over all allocations does two jobs. It records the largest tensor ID, used for
    // fresh view IDs, and it keeps the first Home for each key; later Homes for the same key are
    // ignored.
    for (const Allocation& allocation : schedule.allocations) {
        largest_tensor = std::max(largest_tensor, allocation.tensor.value);
        if (allocation.kind.is_home()) {
            const std::size_t k = key_index({allocation.tensor.value, allocation.tile});
            if (k < keys.size() && homes[k] == nullptr) {
                homes[k] = &allocation;
            }
        }
    }

    // Block rows follow the shards in row order, as the GEMM's row split numbers them.
    std::vector<const RowShardPlacement*> ordered;
    ordered.reserve(shards.size());
    for (const RowShardPlacement& shard : shards) {
        ordered.push_back(&shard);
    }
    // stable_sort keeps shards with equal row_start in their input order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const RowShardPlacement* a, const RowShardPlacement* b) {
                         return a->row_start < b->row_start;
                     });

    const std::uint16_t inner_blocks =
        static_cast<std::uint16_t>(shards.front().columns / inner_block_dimension);
    std::vector<BlockPlacement> views;
    std::vector<Allocation> added;
    views.reserve(shards.size() * inner_blocks);
    added.reserve(shards.size() * inner_blocks);
    // View IDs continue past the largest ID in the schedule, so they do not reuse any existing
    // allocation's tensor ID.
    std::size_t next_tensor = largest_tensor;
    for (std::size_t block_row = 0; block_row < ordered.size(); ++block_row) {
        const RowShardPlacement& shard = *ordered[block_row];
        const Allocation* home = homes[key_index({shard.tensor.value, shard.tile})];
        if (home == nullptr) {
            return graph_error(
                fmt::format("A16 row shard of tensor {} has no resident storage on tile {}",
                            shard.tensor.value, shard.tile));
        }
        // block_row is the shard's rank in row order and must fit the 16-bit block_row field.
        const auto block_row_number = narrow<std::uint16_t>(block_row);
        if (!block_row_number) {
            return graph_error("A16 row shard view tensor ID overflow");
        }
        // A view spans rows x inner_block_dimension two-byte elements; for example, 32 rows x 64
        // columns is 4096 bytes.
        const std::uint32_t view_bytes = std::uint32_t{shard.rows} * inner_block_dimension * 2;
        for (std::uint16_t k = 0; k < inner_blocks; ++k) {
            const std::uint32_t column_start = std::uint32_t{k} * inner_block_dimension;
            // Panels lie one after another, each rows x 32 bytes, so inner block k starts
            // column_start / 16 panels in. With 32 rows and blocks of 64, block 2 starts at
            // address + 32 x 32 x 8 = address + 8192.
            const std::uint64_t address =
                std::uint64_t{shard.address} +
                std::uint64_t{shard.rows} * PANEL_ROW_BYTES * (column_start / PANEL_COLUMNS);
            // The address is computed in 64 bits, so the end of the view is compared against the
            // 32-bit limit without wrapping.
            if (address + view_bytes > std::numeric_limits<std::uint32_t>::max()) {
                return memory_error("A16 row shard view address overflow");
            }
            if (!checked_add<std::size_t>(next_tensor, 1)) {
                return graph_error("A16 row shard view tensor ID overflow");
            }
            const TensorId view{++next_tensor};
            // Each view is a Home with its shard's Home lifetime, aliasing bytes inside the shard
            // rather than taking new SRAM.
            added.push_back(Allocation{.tensor = view,
                                       .tile = shard.tile,
                                       .address = static_cast<std::uint32_t>(address),
                                       .size = view_bytes,
                                       .live_from = home->live_from,
                                       .live_until = home->live_until,
                                       .kind = AllocationKind::Home{}});
            views.push_back(BlockPlacement{.tensor = view,
                                           .tile = shard.tile,
                                           .address = static_cast<std::uint32_t>(address),
                                           .block_row = *block_row_number,
                                           .block_column = k,
                                           .row_start = shard.row_start,
                                           .rows = shard.rows,
                                           .column_start = static_cast<std::uint16_t>(column_start),
                                           .columns = inner_block_dimension});
        }
    }
    // The views are appended only after every one succeeded, so an error return leaves the
    // schedule's allocations unchanged.
    schedule.allocations.insert(schedule.allocations.end(), added.begin(), added.end());
    return views;
}

}  // namespace tarn
