#include "compiler/lowering/exchange_phase.hpp"

namespace tarn::lowering {

StagingAvailability::StagingAvailability(std::span<const Allocation> allocations,
                                         std::size_t phase_count)
    : additions_(phase_count + 1), removals_(phase_count + 1) {
    for (const Allocation& allocation : allocations) {
        const AllocationKind::ExchangeStaging* staging = allocation.kind.staging();
        if (staging == nullptr) {
            continue;
        }
        // A copy is usable as a source only after the exchange phase that fills it has
        // ended, whatever live_from says.
        std::size_t filled = staging->phase == LIVE_FOREVER ? LIVE_FOREVER : staging->phase + 1;
        std::size_t available_from = std::max(allocation.live_from, filled);
        if (available_from >= allocation.live_until || available_from >= phase_count) {
            continue;
        }
        TensorLocation location{allocation.tensor, allocation.tile};
        additions_[available_from].push_back(location);
        // An unbounded lifetime (or one past the last phase) is never removed.
        if (allocation.live_until <= phase_count) {
            removals_[allocation.live_until].push_back(location);
        }
    }
}

Result<void> StagingAvailability::enter(std::size_t phase) {
    if (phase >= additions_.size()) {
        return {};
    }
    for (const TensorLocation& location : removals_[phase]) {
        auto found = counts_.find(location);
        if (found == counts_.end()) {
            return graph_error("staging lifetime removal underflow");
        }
        if (--found->second == 0) {
            counts_.erase(found);
        }
    }
    for (const TensorLocation& location : additions_[phase]) {
        ++counts_[location];
    }
    return {};
}

}  // namespace tarn::lowering
