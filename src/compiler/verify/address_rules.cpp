// The lowering's address rules on one tile, answering with local numbers so that the
// verifier can keep facts per allocation.
#include <algorithm>
#include <numeric>

#include "compiler/model/lower_bound.hpp"
#include "compiler/verify/verify_internal.hpp"

namespace tarn::verify {

void TensorIndex::build(std::span<const TileAllocation> allocations) {
    allocations_ = allocations;
    locals_.resize(allocations.size());
    std::iota(locals_.begin(), locals_.end(), std::uint32_t{0});
    tensors_.resize(allocations.size());
    for (std::size_t local = 0; local < allocations.size(); ++local) {
        tensors_[local] = allocations[local].tensor;
    }
    // Local numbers are list order, so (tensor, local) order is the lowering's list order
    // within each tensor. Planners often list a tile's tensors in order already.
    if (std::ranges::is_sorted(tensors_)) {
        return;
    }
    std::ranges::sort(locals_, [&](std::uint32_t a, std::uint32_t b) {
        return allocations[a].tensor != allocations[b].tensor
                   ? allocations[a].tensor < allocations[b].tensor
                   : a < b;
    });
    for (std::size_t i = 0; i < locals_.size(); ++i) {
        tensors_[i] = allocations[locals_[i]].tensor;
    }
}

std::span<const std::uint32_t> TensorIndex::at(std::size_t tensor) const {
    const auto [first, last] =
        detail::equal_range_index(std::span<const std::size_t>(tensors_), tensor);
    return std::span(locals_).subspan(first, last - first);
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
