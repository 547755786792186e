#include <algorithm>

#include "compiler/lowering/exchange_phase.hpp"

namespace tarn::lowering {

namespace {

// Returns true when `allocation` is a staged copy filled by an exchange phase that has
// ended by `phase` and live in `phase`.
bool staged_copy_available(const Allocation& allocation, std::size_t phase) noexcept {
    const AllocationKind::ExchangeStaging* staging = allocation.kind.staging();
    if (staging == nullptr || staging->phase == LIVE_FOREVER) {
        return false;
    }
    const std::size_t available_from = std::max(allocation.live_from, staging->phase + 1);
    return available_from <= phase && phase < allocation.live_until;
}

}  // namespace

bool StagingAvailability::usable_before(const TensorLocation& location) const noexcept {
    AllocationCandidates candidates = index_.at(location.tensor, location.tile);
    while (const Allocation* allocation = candidates.next()) {
        if (allocation->kind.is_home() || staged_copy_available(*allocation, phase_)) {
            return true;
        }
    }
    return false;
}

}  // namespace tarn::lowering
