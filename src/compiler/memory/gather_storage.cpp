/*
 * Prepares and then commits the storage side of a gather. gather_storage copies allocation
 * records, extends home copies whose last read is at or after their live_until, and buckets the
 * copies by destination tile, all without changing the schedule. commit_gather later writes those
 * extensions back and appends the new allocations and both phases.
 */
#include "compiler/memory/gather_storage.hpp"

#include <algorithm>

namespace tarn::memory_detail {

GatherStorage gather_storage(const Schedule& schedule, const LastReads& last_read,
                             std::size_t destination_tiles) {
    GatherStorage storage;
    // Clamped to the schedule's tile count; allocations on higher tiles are not bucketed.
    storage.destination_tiles.resize(std::min<std::size_t>(destination_tiles, schedule.tile_count));
    for (std::size_t position = 0; position < schedule.allocations.size(); ++position) {
        Allocation allocation = schedule.allocations[position];
        if (allocation.kind.is_home()) {
            const auto read = last_read.find({allocation.tensor.value, allocation.tile});
            // live_until is exclusive, so a last read at phase 7 with live_until 5 becomes 8. A
            // lifetime is only ever lengthened.
            if (read != last_read.end() && allocation.live_until <= read->second) {
                allocation.live_until = read->second + 1;
                // The position lets commit_gather update the schedule's own record; the bucketed
                // copy already carries the new end.
                storage.extensions.emplace_back(position, allocation.live_until);
            }
        }
        if (allocation.tile < storage.destination_tiles.size()) {
            storage.destination_tiles[allocation.tile].push_back(allocation);
        }
    }
    return storage;
}

void commit_gather(Schedule& schedule, const GatherStorage& storage,
                   std::span<const Allocation> added, Phase::Exchange exchange,
                   Phase::Compute compute) {
    for (const auto& [position, live_until] : storage.extensions) {
        // Positions index the schedule seen by gather_storage, so it must not change between the
        // two calls.
        schedule.allocations[position].live_until = live_until;
    }
    schedule.allocations.insert(schedule.allocations.end(), added.begin(), added.end());
    // The exchange phase is appended before the compute phase.
    schedule.phases.emplace_back(std::move(exchange));
    schedule.phases.emplace_back(std::move(compute));
}

}  // namespace tarn::memory_detail
