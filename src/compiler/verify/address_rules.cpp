// The lowering's address rules on one tile, answering with local numbers so that the
// verifier can keep facts per allocation.
#include <algorithm>
#include <bit>

#include "compiler/verify/verify_internal.hpp"

namespace tarn::verify {

void TensorIndex::build(std::span<const TileAllocation> allocations) {
    allocations_ = allocations;
    // At most half full, so probes stay short; a shift of 64 would be undefined, so even an
    // empty tile gets a table of two.
    const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(2 * allocations.size(), 2));
    slots_.assign(capacity, Slot{});
    shift_ = 64 - std::countr_zero(capacity);
    slot_of_.resize(allocations.size());
    for (std::size_t local = 0; local < allocations.size(); ++local) {
        const std::size_t slot = find(allocations[local].tensor);
        slots_[slot].tensor = allocations[local].tensor;
        ++slots_[slot].count;
        slot_of_[local] = static_cast<std::uint32_t>(slot);
    }
    // Each chain's end, then filled from the back, so every chain is in list order (the
    // lowering's order within a tensor) and `first` ends where the chain starts.
    std::uint32_t end = 0;
    for (Slot& slot : slots_) {
        end += slot.count;
        slot.first = end;
    }
    locals_.resize(allocations.size());
    for (std::size_t local = allocations.size(); local-- > 0;) {
        locals_[--slots_[slot_of_[local]].first] = static_cast<std::uint32_t>(local);
    }
}

namespace {

// The Home allocation of one tensor's chain that an access in `phase` reaches: the first
// Home allocation, or a later one at the same address that is live in `phase`.
std::size_t home_in(std::span<const std::uint32_t> chain,
                    std::span<const TileAllocation> allocations, std::size_t phase) {
    std::size_t first = NO_ALLOCATION;
    for (const std::uint32_t local : chain) {
        const TileAllocation& allocation = allocations[local];
        if (!allocation.is_home() ||
            (first != NO_ALLOCATION && allocation.address != allocations[first].address)) {
            continue;
        }
        if (allocation.live_at(phase)) {
            return local;
        }
        if (first == NO_ALLOCATION) {
            first = local;
        }
    }
    return first;
}

}  // namespace

std::size_t transfer_source(const TensorIndex& index, std::size_t phase, std::size_t tensor) {
    const std::span<const std::uint32_t> chain = index.at(tensor);
    const std::span<const TileAllocation> allocations = index.allocations();
    std::size_t same_phase = NO_ALLOCATION;
    bool has_home = false;
    for (const std::uint32_t local : chain) {
        const TileAllocation& allocation = allocations[local];
        if (allocation.is_home()) {
            has_home = true;
        } else if (allocation.staging_phase == phase) {
            same_phase = same_phase != NO_ALLOCATION ? same_phase : local;
        } else if (allocation.staging_phase < phase && allocation.live_at(phase)) {
            // A live earlier copy is exactly what makes the location usable before the
            // phase, and the lowering prefers it to everything else.
            return local;
        }
    }
    // A Home copy makes the location usable too; only a tile with neither forwards what it
    // receives in this same phase.
    return has_home ? home_in(chain, allocations, phase) : same_phase;
}

std::size_t staging_for(const TensorIndex& index, std::size_t phase, std::size_t tensor) {
    for (const std::uint32_t local : index.at(tensor)) {
        const TileAllocation& allocation = index.allocations()[local];
        if (allocation.staging && allocation.staging_phase == phase) {
            return local;
        }
    }
    return NO_ALLOCATION;
}

std::size_t compute_input(const TensorIndex& index, std::size_t phase, std::size_t tensor) {
    const std::span<const std::uint32_t> chain = index.at(tensor);
    for (const std::uint32_t local : chain) {
        const TileAllocation& allocation = index.allocations()[local];
        if (allocation.staging && allocation.live_from < phase && allocation.live_until >= phase) {
            return local;
        }
    }
    return home_in(chain, index.allocations(), phase);
}

std::size_t first_home(const TensorIndex& index, std::size_t tensor, std::size_t phase) {
    return home_in(index.at(tensor), index.allocations(), phase);
}

}  // namespace tarn::verify
