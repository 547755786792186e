// The lowering's address rules, answering with allocation positions so that the verifier
// can keep facts per allocation. They must pick exactly what the lowering picks: a hazard
// in an allocation the lowering never touches is no hazard, and the other way round.
#include "compiler/verify/verify_internal.hpp"

namespace tarn::verify {

namespace {

// Calls visit(position, allocation) along the (tensor, tile) chain, in list order, until
// visit returns true.
template <class Visit>
void walk(const AllocationIndex& index, TensorId tensor, std::uint16_t tile, Visit&& visit) {
    AllocationCandidates candidates = index.at(tensor, tile);
    for (std::size_t position = candidates.current(); position != NO_ALLOCATION;
         position = candidates.current()) {
        const Allocation* allocation = candidates.next();
        if (allocation == nullptr || visit(position, *allocation)) {
            return;
        }
    }
}

}  // namespace

std::size_t transfer_source(const AllocationIndex& index, std::size_t phase, TensorId tensor,
                            std::uint16_t tile) {
    std::size_t same_phase = NO_ALLOCATION;
    std::size_t earlier = NO_ALLOCATION;
    std::size_t home = NO_ALLOCATION;
    walk(index, tensor, tile, [&](std::size_t position, const Allocation& allocation) {
        if (const auto* staging = allocation.kind.staging()) {
            if (staging->phase == phase) {
                same_phase = same_phase != NO_ALLOCATION ? same_phase : position;
            } else if (staging->phase < phase && allocation.live_from <= phase &&
                       phase < allocation.live_until) {
                earlier = earlier != NO_ALLOCATION ? earlier : position;
            }
        } else if (home == NO_ALLOCATION) {
            home = position;
        }
        return false;
    });
    // A live earlier copy is exactly what makes the location usable before the phase, and
    // a Home copy does so too; only a tile with neither forwards what it receives now.
    if (earlier != NO_ALLOCATION) {
        return earlier;
    }
    return home != NO_ALLOCATION ? home : same_phase;
}

std::size_t staging_for(const AllocationIndex& index, std::size_t phase, TensorId tensor,
                        std::uint16_t tile) {
    std::size_t found = NO_ALLOCATION;
    walk(index, tensor, tile, [&](std::size_t position, const Allocation& allocation) {
        const auto* staging = allocation.kind.staging();
        if (staging != nullptr && staging->phase == phase) {
            found = position;
            return true;
        }
        return false;
    });
    return found;
}

std::size_t compute_input(const AllocationIndex& index, std::size_t phase, TensorId tensor,
                          std::uint16_t tile) {
    std::size_t staged = NO_ALLOCATION;
    std::size_t home = NO_ALLOCATION;
    walk(index, tensor, tile, [&](std::size_t position, const Allocation& allocation) {
        if (allocation.kind.staging() != nullptr) {
            if (allocation.live_from < phase && allocation.live_until >= phase) {
                staged = position;
                return true;
            }
        } else if (home == NO_ALLOCATION) {
            home = position;
        }
        return false;
    });
    return staged != NO_ALLOCATION ? staged : home;
}

std::size_t first_home(const AllocationIndex& index, TensorId tensor, std::uint16_t tile) {
    std::size_t found = NO_ALLOCATION;
    walk(index, tensor, tile, [&](std::size_t position, const Allocation& allocation) {
        if (allocation.kind.is_home()) {
            found = position;
            return true;
        }
        return false;
    });
    return found;
}

}  // namespace tarn::verify
