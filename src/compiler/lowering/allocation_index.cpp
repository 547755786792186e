#include <fmt/format.h>

#include "tarn/lowering.hpp"

namespace tarn {

std::size_t TensorLocationHash::operator()(const TensorLocation& location) const noexcept {
    // Tensor numbers and tiles are both small dense integers; a multiplicative mix keeps
    // neighbouring keys out of neighbouring buckets.
    std::uint64_t key = static_cast<std::uint64_t>(location.tensor.value) * 0x9E3779B97F4A7C15ull;
    key ^= std::uint64_t{location.tile} + 0x632BE59BD9B4E019ull + (key << 6) + (key >> 2);
    key ^= key >> 29;
    return static_cast<std::size_t>(key);
}

const Allocation* AllocationCandidates::next() noexcept {
    // Positions come from the index built over this very list; the bound check only
    // guards a cursor paired with a different list.
    if (current_ == NO_ALLOCATION || current_ >= allocations_.size() || current_ >= next_.size()) {
        current_ = NO_ALLOCATION;
        return nullptr;
    }
    const Allocation* allocation = &allocations_[current_];
    current_ = next_[current_];
    return allocation;
}

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations_(allocations), next_(allocations.size(), NO_ALLOCATION) {
    by_location_.reserve(allocations.size());
    // Walking backwards leaves every key at its lowest position with each chain running
    // upward, so a cursor yields allocations in list order.
    for (std::size_t i = allocations.size(); i-- > 0;) {
        const Allocation& allocation = allocations[i];
        auto [slot, inserted] =
            by_location_.try_emplace(TensorLocation{allocation.tensor, allocation.tile}, i);
        if (!inserted) {
            next_[i] = slot->second;
            slot->second = i;
        }
    }
}

AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const noexcept {
    auto found = by_location_.find(TensorLocation{tensor, tile});
    return AllocationCandidates(allocations_, next_,
                                found == by_location_.end() ? NO_ALLOCATION : found->second);
}

bool AllocationIndex::has_home(TensorId tensor, std::uint16_t tile) const noexcept {
    AllocationCandidates candidates = at(tensor, tile);
    while (const Allocation* allocation = candidates.next()) {
        if (allocation->kind.is_home()) {
            return true;
        }
    }
    return false;
}

Result<std::uint32_t> AllocationIndex::home_address(TensorId tensor, std::uint16_t tile) const {
    AllocationCandidates candidates = at(tensor, tile);
    while (const Allocation* allocation = candidates.next()) {
        if (allocation->kind.is_home()) {
            return allocation->address;
        }
    }
    return memory_error(
        fmt::format("missing home allocation for tensor {} on tile {}", tensor.value, tile));
}

Result<std::uint32_t> AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                             std::size_t compute_phase) const {
    // A staging buffer is filled by the exchange phase at live_from and read by compute
    // phases after it, up to and including live_until: planners end a staging lifetime at
    // the compute phase that consumes it.
    AllocationCandidates candidates = at(tensor, tile);
    while (const Allocation* allocation = candidates.next()) {
        if (allocation->kind.staging() != nullptr && allocation->live_from < compute_phase &&
            allocation->live_until >= compute_phase) {
            return allocation->address;
        }
    }
    return home_address(tensor, tile);
}

}  // namespace tarn
