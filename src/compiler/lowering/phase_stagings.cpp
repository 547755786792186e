/*
 * Buckets allocation positions by the exchange phase that fills them, and for one phase builds a
 * (tensor, tile) lookup of staging addresses. StagingBuckets is built once for all phases;
 * PhaseStagings then indexes a single phase's bucket, returned by StagingBuckets::of.
 */
#include <algorithm>

#include "compiler/lowering/exchange_phase.hpp"
#include "compiler/model/piece_buckets.hpp"
#include "compiler/model/side_by_side.hpp"

namespace tarn::lowering {

StagingBuckets::StagingBuckets(std::span<const Allocation> allocations, std::size_t phase_count) {
    detail::bucket_positions(
        allocations.size(), phase_count, detail::worth_splitting(allocations.size()),
        [&](std::size_t position) {
            const AllocationKind::ExchangeStaging* staging = allocations[position].kind.staging();
            // Non-staging allocations and out-of-range staging phases are keyed to phase_count,
            // past every real phase, so no real phase's bucket holds them.
            return staging != nullptr && staging->phase < phase_count ? staging->phase
                                                                      : phase_count;
        },
        begin_, positions_);
}

std::span<const std::size_t> StagingBuckets::of(std::size_t phase) const {
    // A phase with no bucket yields an empty span instead of reading past begin_.
    if (phase + 1 >= begin_.size()) {
        return {};
    }
    return std::span<const std::size_t>(positions_)
        .subspan(begin_[phase], begin_[phase + 1] - begin_[phase]);
}

PhaseStagings::PhaseStagings(std::span<const Allocation> allocations,
                             std::span<const std::size_t> positions) {
    // Positions ascend, and a stable sort keeps them ascending within one (tensor, tile),
    // so the first entry of each run is the first in list order.
    entries_.reserve(positions.size());
    for (std::size_t position : positions) {
        const Allocation& allocation = allocations[position];
        entries_.push_back(Entry{allocation.tensor.value, allocation.tile, allocation.address});
    }
    auto by_location = [](const Entry& a, const Entry& b) {
        return a.tensor != b.tensor ? a.tensor < b.tensor : a.tile < b.tile;
    };
    std::stable_sort(entries_.begin(), entries_.end(), by_location);
    // std::unique keeps the first of each equal run; after the stable sort that is the earliest
    // position, e.g. positions 4 and 9 both for tensor 2 on tile 5 leave the entry from 4.
    entries_.erase(std::unique(entries_.begin(), entries_.end(),
                               [](const Entry& a, const Entry& b) {
                                   return a.tensor == b.tensor && a.tile == b.tile;
                               }),
                   entries_.end());
}

std::span<const PhaseStagings::Entry> PhaseStagings::of(TensorId tensor) const {
    // Only tensor is compared, so the probe's tile and address are ignored and the range is every
    // entry of that tensor, ascending by tile, or empty if none.
    auto [first, last] =
        std::equal_range(entries_.begin(), entries_.end(), Entry{tensor.value, 0, 0},
                         [](const Entry& a, const Entry& b) { return a.tensor < b.tensor; });
    return {first, last};
}

}  // namespace tarn::lowering
