/*
 * Groups exchange transfers that share a source tile, tensor and byte count into one pending group
 * that lists its destination tiles. After validation and a tile-range check, the first pass
 * numbers each group in the order its key first appears and counts its destinations. The second
 * pass fills vectors that were sized from those counts. Each destination list is then sorted and
 * its duplicates are removed.
 */
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "compiler/lowering/exchange_phase.hpp"

namespace tarn::lowering {

namespace {

// Equality is defaulted over all three fields, so two transfers with the same source and tensor
// but different byte counts land in separate groups.
struct GroupKey {
    std::uint16_t source{};
    TensorId tensor;
    std::uint32_t bytes{};
    bool operator==(const GroupKey&) const = default;
};

struct GroupKeyHash {
    std::size_t operator()(const GroupKey& key) const noexcept {
        // Reuses the hash for a (tensor, tile) location and folds the byte count in by multiplying
        // and XOR-ing, so keys that differ only in bytes still hash apart.
        std::size_t location = TensorLocationHash{}(TensorLocation{key.tensor, key.source});
        return location ^ (std::size_t{key.bytes} * 0xC2B2AE3D27D4EB4Full);
    }
};

}  // namespace

Result<std::vector<PendingGroup>> group_transfers(std::span<const Transfer> transfers,
                                                  std::size_t tile_count) {
    // A validation error is passed through unchanged, before any tile is range-checked.
    if (auto valid = validate_transfers(transfers); !valid) {
        return std::unexpected(valid.error());
    }
    // Two passes: the first numbers the groups and counts their destinations, so the
    // second fills vectors sized once instead of regrown transfer by transfer.
    std::unordered_map<GroupKey, std::size_t, GroupKeyHash> group_of;
    group_of.reserve(transfers.size());
    std::vector<std::size_t> group_of_transfer;
    group_of_transfer.reserve(transfers.size());
    std::vector<std::size_t> destination_counts;
    for (const Transfer& transfer : transfers) {
        // Every later step indexes per-tile tables by these numbers; a tile the schedule
        // does not have is a malformed schedule, not something to encode.
        for (std::uint16_t tile : {transfer.source_tile, transfer.destination_tile}) {
            // Both ends of each transfer are checked, and a tile_count of 0 rejects every
            // transfer.
            if (tile >= tile_count) {
                return graph_error(fmt::format("exchange transfer tile {} exceeds tile count {}",
                                               tile, tile_count));
            }
        }
        GroupKey key{transfer.source_tile, transfer.tensor, transfer.bytes};
        // try_emplace hands out the next group number only for a new key. For example, keys A, B,
        // A get numbers 0, 1, 0, and destination_counts ends as [2, 1].
        auto [slot, inserted] = group_of.try_emplace(key, destination_counts.size());
        if (inserted) {
            destination_counts.push_back(0);
        }
        ++destination_counts[slot->second];
        group_of_transfer.push_back(slot->second);
    }
    // Groups appear in the order their keys first appeared in `transfers`.
    std::vector<PendingGroup> groups(destination_counts.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        groups[g].destinations.reserve(destination_counts[g]);
    }
    for (std::size_t t = 0; t < transfers.size(); ++t) {
        PendingGroup& group = groups[group_of_transfer[t]];
        // The first transfer placed in a group sets its key fields; later transfers in that group
        // only add destinations.
        if (group.destinations.empty()) {
            group.source = transfers[t].source_tile;
            group.tensor = transfers[t].tensor;
            group.bytes = transfers[t].bytes;
        }
        group.destinations.push_back(transfers[t].destination_tile);
    }
    for (PendingGroup& group : groups) {
        // Sorting lets unique collapse repeated destinations. The reserve used counts taken before
        // this step, so capacity may exceed the final size.
        std::sort(group.destinations.begin(), group.destinations.end());
        group.destinations.erase(std::unique(group.destinations.begin(), group.destinations.end()),
                                 group.destinations.end());
    }
    return groups;
}

}  // namespace tarn::lowering
