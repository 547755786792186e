#include <algorithm>

#include "compiler/lowering/exchange_phase.hpp"

namespace tarn::lowering {

bool StagingAvailability::contains(const TensorLocation& location) const noexcept {
    AllocationCandidates candidates = index_.at(location.tensor, location.tile);
    while (const Allocation* allocation = candidates.next()) {
        const AllocationKind::ExchangeStaging* staging = allocation->kind.staging();
        if (staging == nullptr || staging->phase == LIVE_FOREVER) {
            continue;
        }
        const std::size_t available_from = std::max(allocation->live_from, staging->phase + 1);
        if (available_from <= phase_ && phase_ < allocation->live_until) {
            return true;
        }
    }
    return false;
}

}  // namespace tarn::lowering
