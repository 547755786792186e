// Storage bookkeeping shared by the composers that gather blocks into row shards: sources
// kept live while the gather reads them, and the destination tiles' storage as the search
// for a shard's place must see it. Nothing touches the schedule until the gather commits,
// so a failed gather has nothing to undo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "tarn/schedule.hpp"

namespace tarn::memory_detail {

// (tensor, tile) -> the last phase that reads the tensor's home copy on that tile.
using LastReads = std::map<std::pair<std::size_t, std::uint16_t>, std::size_t>;

struct GatherStorage {
    // (position in the schedule's allocations, new live_until).
    std::vector<std::pair<std::size_t, std::size_t>> extensions;
    // The allocation records of tiles 0 .. destination count - 1, extensions applied.
    std::vector<std::vector<Allocation>> destination_tiles;
};

// Extends every home allocation named in `last_read` through its last read, and copies the
// records of the first `destination_tiles` tiles (at most the schedule's tile count).
GatherStorage gather_storage(const Schedule& schedule, const LastReads& last_read,
                             std::size_t destination_tiles);

// Applies the extensions, then appends `added` and the gather's exchange and compute phases.
void commit_gather(Schedule& schedule, const GatherStorage& storage,
                   std::span<const Allocation> added, Phase::Exchange exchange,
                   Phase::Compute compute);

}  // namespace tarn::memory_detail
