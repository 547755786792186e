#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "compiler/memory/occupied.hpp"
#include "compiler/model/side_by_side.hpp"
#include "tarn/rowwise.hpp"

namespace tarn {

namespace {

// The requested tensors, and which of them the schedule was seen to hold. A planner ends
// or retains a few thousand tensors against hundreds of thousands of allocations, so
// membership is a test of a bit when the ids are close together (they are numbered as
// they are made), else a binary search.
class RequestedTensors {
  public:
    explicit RequestedTensors(std::span<const TensorId> tensors) {
        ids_.reserve(tensors.size());
        for (TensorId tensor : tensors) {
            ids_.push_back(tensor.value);
        }
        std::sort(ids_.begin(), ids_.end());
        ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
        seen_.assign(ids_.size(), false);
        if (!ids_.empty() && ids_.back() - ids_.front() < DENSE_FACTOR * ids_.size()) {
            first_ = ids_.front();
            slot_of_.assign(ids_.back() - first_ + 1, NONE);
            for (std::size_t slot = 0; slot < ids_.size(); ++slot) {
                slot_of_[ids_[slot] - first_] = static_cast<std::uint32_t>(slot);
            }
        }
    }

    [[nodiscard]] bool contains(std::size_t tensor) const { return slot_of(tensor) != NONE; }

    // Marks `tensor` seen when it was requested; returns whether it was.
    bool see(std::size_t tensor) {
        const std::uint32_t slot = slot_of(tensor);
        if (slot == NONE) {
            return false;
        }
        seen_[slot] = true;
        return true;
    }

    // Returns the smallest requested tensor never seen, so the error names the same tensor
    // whatever order the tensors were given in.
    [[nodiscard]] std::optional<std::size_t> smallest_unseen() const {
        for (std::size_t slot = 0; slot < ids_.size(); ++slot) {
            if (!seen_[slot]) {
                return ids_[slot];
            }
        }
        return std::nullopt;
    }

  private:
    static constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
    // The id range a table may span, per requested tensor.
    static constexpr std::size_t DENSE_FACTOR = 64;

    [[nodiscard]] std::uint32_t slot_of(std::size_t tensor) const {
        if (!slot_of_.empty()) {
            return tensor >= first_ && tensor - first_ < slot_of_.size() ? slot_of_[tensor - first_]
                                                                         : NONE;
        }
        const auto found = std::lower_bound(ids_.begin(), ids_.end(), tensor);
        return found != ids_.end() && *found == tensor
                   ? static_cast<std::uint32_t>(found - ids_.begin())
                   : NONE;
    }

    std::vector<std::size_t> ids_;
    std::vector<bool> seen_;
    std::size_t first_ = 0;
    std::vector<std::uint32_t> slot_of_;
};

bool is_resident(const Allocation& allocation) {
    return allocation.kind.is_home() && allocation.live_until == LIVE_FOREVER;
}

// Positions in list order: the allocations of requested tensors, and the resident ones
// (only those can end).
struct Candidates {
    std::vector<std::size_t> named;
    std::vector<std::size_t> resident;
};

// Finds the candidates in one pass. A block of a stack ends tensors a dozen times against
// hundreds of thousands of allocations.
Candidates find_candidates(const std::vector<Allocation>& allocations,
                           const RequestedTensors& requested) {
    return detail::collect_in_order<Candidates>(
        allocations.size(),
        [&](std::size_t first, std::size_t last, Candidates& found) {
            for (std::size_t position = first; position < last; ++position) {
                const Allocation& allocation = allocations[position];
                if (requested.contains(allocation.tensor.value)) {
                    found.named.push_back(position);
                }
                if (is_resident(allocation)) {
                    found.resident.push_back(position);
                }
            }
        },
        [](Candidates& left, Candidates&& right) {
            detail::append_to(left.named, std::move(right.named));
            detail::append_to(left.resident, std::move(right.resident));
        });
}

// Returns true when the allocation's bytes lie within one merged interval of its tile;
// `dead` holds a list per tile, empty for most, and none past the last tile with one.
bool inside_dead_storage(const Allocation& allocation, const std::vector<OccupiedList>& dead) {
    if (allocation.tile >= dead.size() || dead[allocation.tile].empty()) {
        return false;
    }
    const OccupiedInterval range = memory_detail::byte_range(allocation);
    // The last merged interval starting at or below the address is the only candidate.
    const OccupiedList& intervals = dead[allocation.tile];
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
    RequestedTensors requested(tensors);
    const Candidates candidates = find_candidates(schedule.allocations, requested);
    std::vector<OccupiedList> dead;
    for (const std::size_t position : candidates.named) {
        const Allocation& allocation = schedule.allocations[position];
        requested.see(allocation.tensor.value);
        // Only resident storage ends here, and only what lies inside it is an alias: bytes
        // of storage that already ended may hold other tensors by now.
        if (is_resident(allocation)) {
            if (allocation.tile >= dead.size()) {
                dead.resize(std::size_t{allocation.tile} + 1);
            }
            dead[allocation.tile].push_back(memory_detail::byte_range(allocation));
        }
    }
    if (auto missing = requested.smallest_unseen()) {
        return graph_error(fmt::format("cannot end unknown tensor {}", *missing));
    }
    for (OccupiedList& intervals : dead) {
        memory_detail::normalize_occupied(intervals);
    }

    // Every check before any edit, so a failure leaves the schedule as it was.
    std::vector<std::size_t> ending;
    for (const std::size_t i : candidates.resident) {
        const Allocation& allocation = schedule.allocations[i];
        if (!inside_dead_storage(allocation, dead)) {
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
    RequestedTensors requested(tensors);
    std::vector<std::size_t> retained;
    for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
        const Allocation& allocation = schedule.allocations[i];
        if (allocation.kind.is_home() && requested.see(allocation.tensor.value)) {
            retained.push_back(i);
        }
    }
    if (auto missing = requested.smallest_unseen()) {
        return graph_error(fmt::format("cannot retain unknown tensor {}", *missing));
    }
    for (std::size_t i : retained) {
        schedule.allocations[i].live_from = 0;
        schedule.allocations[i].live_until = LIVE_FOREVER;
    }
    return {};
}

}  // namespace tarn
