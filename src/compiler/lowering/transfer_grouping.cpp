#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "compiler/lowering/exchange_phase.hpp"

namespace tarn::lowering {

namespace {

struct GroupKey {
    std::uint16_t source{};
    TensorId tensor;
    std::uint32_t bytes{};
    bool operator==(const GroupKey&) const = default;
};

struct GroupKeyHash {
    std::size_t operator()(const GroupKey& key) const noexcept {
        std::size_t location = TensorLocationHash{}(TensorLocation{key.tensor, key.source});
        return location ^ (std::size_t{key.bytes} * 0xC2B2AE3D27D4EB4Full);
    }
};

}  // namespace

Result<std::vector<PendingGroup>> group_transfers(std::span<const Transfer> transfers,
                                                  std::size_t tile_count) {
    if (auto valid = validate_transfers(transfers); !valid) {
        return std::unexpected(valid.error());
    }
    std::vector<PendingGroup> groups;
    std::unordered_map<GroupKey, std::size_t, GroupKeyHash> group_of;
    group_of.reserve(transfers.size());
    for (const Transfer& transfer : transfers) {
        // Every later step indexes per-tile tables by these numbers; a tile the schedule
        // does not have is a malformed schedule, not something to encode.
        for (std::uint16_t tile : {transfer.source_tile, transfer.destination_tile}) {
            if (tile >= tile_count) {
                return graph_error(fmt::format("exchange transfer tile {} exceeds tile count {}",
                                               tile, tile_count));
            }
        }
        GroupKey key{transfer.source_tile, transfer.tensor, transfer.bytes};
        auto [slot, inserted] = group_of.try_emplace(key, groups.size());
        if (inserted) {
            groups.push_back(PendingGroup{transfer.source_tile,
                                          transfer.tensor,
                                          transfer.bytes,
                                          {transfer.destination_tile}});
        } else {
            groups[slot->second].destinations.push_back(transfer.destination_tile);
        }
    }
    for (PendingGroup& group : groups) {
        std::sort(group.destinations.begin(), group.destinations.end());
        group.destinations.erase(std::unique(group.destinations.begin(), group.destinations.end()),
                                 group.destinations.end());
    }
    return groups;
}

}  // namespace tarn::lowering
