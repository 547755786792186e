// The lowering's address rules, answering with allocation positions so that the verifier
// can keep facts per allocation. They must pick exactly what the lowering picks: a hazard
// in an allocation the lowering never touches is no hazard, and the other way round.
#include <algorithm>

#include "compiler/verify/verify_internal.hpp"

namespace tarn::verify {

LocationIndex::LocationIndex(std::span<const Allocation> allocations, std::size_t tile_count)
    : allocations_(allocations), tile_begin_(tile_count + 1, 0) {
    for (const Allocation& allocation : allocations) {
        if (allocation.tile < tile_count) {
            ++tile_begin_[allocation.tile + 1];
        }
    }
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
        tile_begin_[tile + 1] += tile_begin_[tile];
    }
    entries_.resize(tile_begin_.back());
    std::vector<std::size_t> cursor(tile_begin_.begin(), tile_begin_.end() - 1);
    for (std::size_t position = 0; position < allocations.size(); ++position) {
        const Allocation& allocation = allocations[position];
        if (allocation.tile < tile_count) {
            entries_[cursor[allocation.tile]++] = {allocation.tensor.value, position};
        }
    }
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
        // Entries were added by increasing position, so (tensor, position) order is the
        // lowering's list order within each tensor.
        std::sort(entries_.begin() + static_cast<std::ptrdiff_t>(tile_begin_[tile]),
                  entries_.begin() + static_cast<std::ptrdiff_t>(tile_begin_[tile + 1]),
                  [](const Entry& a, const Entry& b) {
                      return a.tensor != b.tensor ? a.tensor < b.tensor : a.position < b.position;
                  });
    }
}

std::span<const LocationIndex::Entry> LocationIndex::at(TensorId tensor, std::uint16_t tile) const {
    if (std::size_t{tile} + 1 >= tile_begin_.size()) {
        return {};
    }
    const Entry* first = entries_.data() + tile_begin_[tile];
    const Entry* last = entries_.data() + tile_begin_[tile + 1];
    const Entry* begin = std::lower_bound(
        first, last, tensor.value,
        [](const Entry& entry, std::size_t value) { return entry.tensor < value; });
    const Entry* end = begin;
    while (end != last && end->tensor == tensor.value) {
        ++end;
    }
    return {begin, static_cast<std::size_t>(end - begin)};
}

namespace {

// The Home allocation of one (tensor, tile) chain that an access in `phase` reaches: the
// first Home allocation, or a later one at the same address that is live in `phase`.
std::size_t home_in(std::span<const LocationIndex::Entry> chain,
                    std::span<const Allocation> allocations, std::size_t phase) {
    std::size_t first = NO_ALLOCATION;
    for (const LocationIndex::Entry& entry : chain) {
        const Allocation& allocation = allocations[entry.position];
        if (!allocation.kind.is_home() ||
            (first != NO_ALLOCATION && allocation.address != allocations[first].address)) {
            continue;
        }
        if (allocation.live_from <= phase && phase < allocation.live_until) {
            return entry.position;
        }
        if (first == NO_ALLOCATION) {
            first = entry.position;
        }
    }
    return first;
}

}  // namespace

std::size_t transfer_source(const LocationIndex& index, std::size_t phase, TensorId tensor,
                            std::uint16_t tile) {
    const std::span<const LocationIndex::Entry> chain = index.at(tensor, tile);
    const std::span<const Allocation> allocations = index.allocations();
    std::size_t same_phase = NO_ALLOCATION;
    bool has_home = false;
    for (const LocationIndex::Entry& entry : chain) {
        const Allocation& allocation = allocations[entry.position];
        const auto* staging = allocation.kind.staging();
        if (staging == nullptr) {
            has_home = true;
        } else if (staging->phase == phase) {
            same_phase = same_phase != NO_ALLOCATION ? same_phase : entry.position;
        } else if (staging->phase < phase && allocation.live_from <= phase &&
                   phase < allocation.live_until) {
            // A live earlier copy is exactly what makes the location usable before the
            // phase, and the lowering prefers it to everything else.
            return entry.position;
        }
    }
    // A Home copy makes the location usable too; only a tile with neither forwards what it
    // receives in this same phase.
    return has_home ? home_in(chain, allocations, phase) : same_phase;
}

std::size_t staging_for(const LocationIndex& index, std::size_t phase, TensorId tensor,
                        std::uint16_t tile) {
    for (const LocationIndex::Entry& entry : index.at(tensor, tile)) {
        const auto* staging = index.allocations()[entry.position].kind.staging();
        if (staging != nullptr && staging->phase == phase) {
            return entry.position;
        }
    }
    return NO_ALLOCATION;
}

std::size_t compute_input(const LocationIndex& index, std::size_t phase, TensorId tensor,
                          std::uint16_t tile) {
    const std::span<const LocationIndex::Entry> chain = index.at(tensor, tile);
    for (const LocationIndex::Entry& entry : chain) {
        const Allocation& allocation = index.allocations()[entry.position];
        if (allocation.kind.staging() != nullptr && allocation.live_from < phase &&
            allocation.live_until >= phase) {
            return entry.position;
        }
    }
    return home_in(chain, index.allocations(), phase);
}

std::size_t first_home(const LocationIndex& index, TensorId tensor, std::uint16_t tile,
                       std::size_t phase) {
    return home_in(index.at(tensor, tile), index.allocations(), phase);
}

}  // namespace tarn::verify
