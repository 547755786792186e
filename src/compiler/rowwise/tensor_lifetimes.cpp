#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <unordered_set>
#include <vector>

#include "compiler/memory/occupied.hpp"
#include "tarn/rowwise.hpp"

namespace tarn {

namespace {

using TensorSet = std::unordered_set<std::size_t>;

TensorSet tensor_set(std::span<const TensorId> tensors) {
    TensorSet set;
    set.reserve(tensors.size());
    for (TensorId tensor : tensors) {
        set.insert(tensor.value);
    }
    return set;
}

// Returns the smallest requested tensor that is not in `found`, so the error names the same
// tensor whatever the set's iteration order.
std::optional<std::size_t> smallest_missing(std::span<const TensorId> tensors,
                                            const TensorSet& found) {
    std::optional<std::size_t> missing;
    for (TensorId tensor : tensors) {
        if (!found.contains(tensor.value) && (!missing || tensor.value < *missing)) {
            missing = tensor.value;
        }
    }
    return missing;
}

OccupiedInterval byte_range(const Allocation& allocation) {
    const std::uint64_t end =
        std::min<std::uint64_t>(allocation.end(), std::numeric_limits<std::uint32_t>::max());
    return {allocation.address, static_cast<std::uint32_t>(end)};
}

// Returns true when the allocation's bytes lie within one merged interval of its tile.
bool inside_dead_storage(const Allocation& allocation,
                         const std::map<std::uint16_t, OccupiedList>& dead) {
    auto tile = dead.find(allocation.tile);
    if (tile == dead.end()) {
        return false;
    }
    const OccupiedInterval range = byte_range(allocation);
    // The last merged interval starting at or below the address is the only candidate.
    const OccupiedList& intervals = tile->second;
    auto after = std::upper_bound(intervals.begin(), intervals.end(), range.start,
                                  [](std::uint32_t address, const OccupiedInterval& interval) {
                                      return address < interval.start;
                                  });
    if (after == intervals.begin()) {
        return false;
    }
    return range.end <= std::prev(after)->end;
}

}  // namespace

Result<void> end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors) {
    const std::size_t phase = schedule.phases.size();
    const TensorSet requested = tensor_set(tensors);
    TensorSet found;
    std::map<std::uint16_t, OccupiedList> dead;
    for (const Allocation& allocation : schedule.allocations) {
        if (!requested.contains(allocation.tensor.value)) {
            continue;
        }
        found.insert(allocation.tensor.value);
        // Only resident storage ends here, and only what lies inside it is an alias: bytes
        // of storage that already ended may hold other tensors by now.
        if (allocation.kind.is_home() && allocation.live_until == LIVE_FOREVER) {
            dead[allocation.tile].push_back(byte_range(allocation));
        }
    }
    if (auto missing = smallest_missing(tensors, found)) {
        return graph_error(fmt::format("cannot end unknown tensor {}", *missing));
    }
    for (auto& [tile, intervals] : dead) {
        memory_detail::normalize_occupied(intervals);
    }

    // Every check before any edit, so a failure leaves the schedule as it was.
    std::vector<std::size_t> ending;
    for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
        const Allocation& allocation = schedule.allocations[i];
        if (!allocation.kind.is_home() || allocation.live_until != LIVE_FOREVER ||
            !inside_dead_storage(allocation, dead)) {
            continue;
        }
        if (allocation.live_from >= phase) {
            return graph_error("tensor cannot end before an alias becomes live");
        }
        ending.push_back(i);
    }
    for (std::size_t i : ending) {
        schedule.allocations[i].live_until = phase;
    }
    return {};
}

Result<void> make_tensors_resident(Schedule& schedule, std::span<const TensorId> tensors) {
    const TensorSet requested = tensor_set(tensors);
    TensorSet found;
    std::vector<std::size_t> retained;
    for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
        const Allocation& allocation = schedule.allocations[i];
        if (allocation.kind.is_home() && requested.contains(allocation.tensor.value)) {
            found.insert(allocation.tensor.value);
            retained.push_back(i);
        }
    }
    if (auto missing = smallest_missing(tensors, found)) {
        return graph_error(fmt::format("cannot retain unknown tensor {}", *missing));
    }
    for (std::size_t i : retained) {
        schedule.allocations[i].live_from = 0;
        schedule.allocations[i].live_until = LIVE_FOREVER;
    }
    return {};
}

}  // namespace tarn
