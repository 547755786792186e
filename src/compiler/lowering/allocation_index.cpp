#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "compiler/model/fresh_memory.hpp"
#include "compiler/model/lower_bound.hpp"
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
    if (positions_.empty() || positions_.front() >= allocations_.size()) {
        positions_ = {};
        return nullptr;
    }
    const Allocation* allocation = &allocations_[positions_.front()];
    positions_ = positions_.subspan(1);
    return allocation;
}

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations_(allocations) {
    std::size_t tile_slots = 0;
    for (const Allocation& allocation : allocations) {
        tile_slots = std::max(tile_slots, std::size_t{allocation.tile} + 1);
    }
    // A counting sort by tile keeps each tile's positions ascending.
    tile_begin_.assign(tile_slots + 1, 0);
    for (const Allocation& allocation : allocations) {
        ++tile_begin_[std::size_t{allocation.tile} + 1];
    }
    for (std::size_t t = 0; t < tile_slots; ++t) {
        tile_begin_[t + 1] += tile_begin_[t];
    }
    detail::resize_for_writing(tensors_, allocations.size());
    detail::resize_for_writing(positions_, allocations.size());
    {
        std::vector<std::size_t> fill(tile_begin_.begin(), tile_begin_.end() - 1);
        for (std::size_t i = 0; i < allocations.size(); ++i) {
            const std::size_t slot = fill[allocations[i].tile]++;
            tensors_[slot] = allocations[i].tensor.value;
            positions_[slot] = i;
        }
    }
    // Then by tensor within each tile; tiles are independent, and each sort sees only its
    // own (tensor, position) pairs, so the result does not depend on the worker count.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, tile_slots, 64),
                      [&](const tbb::blocked_range<std::size_t>& tiles) {
                          std::vector<std::pair<std::size_t, std::size_t>> entries;
                          for (std::size_t t = tiles.begin(); t != tiles.end(); ++t) {
                              const std::size_t begin = tile_begin_[t];
                              const std::size_t end = tile_begin_[t + 1];
                              entries.clear();
                              for (std::size_t i = begin; i < end; ++i) {
                                  entries.emplace_back(tensors_[i], positions_[i]);
                              }
                              std::sort(entries.begin(), entries.end());
                              for (std::size_t i = begin; i < end; ++i) {
                                  std::tie(tensors_[i], positions_[i]) = entries[i - begin];
                              }
                          }
                      });
}

AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const noexcept {
    if (std::size_t{tile} + 1 >= tile_begin_.size()) {
        return AllocationCandidates(allocations_, {});
    }
    // Resolving addresses is mostly these searches, and their comparisons fall at random.
    const std::span<const std::size_t> on_tile = std::span<const std::size_t>(tensors_).subspan(
        tile_begin_[tile], tile_begin_[tile + 1] - tile_begin_[tile]);
    const auto [first, last] = detail::equal_range_index(on_tile, tensor.value);
    return AllocationCandidates(
        allocations_,
        std::span<const std::size_t>(positions_).subspan(tile_begin_[tile] + first, last - first));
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

namespace {

// Returns the address of `home`, or the error both address rules give when there is none.
Result<std::uint32_t> home_address_of(const Allocation* home, TensorId tensor, std::uint16_t tile) {
    if (home == nullptr) {
        return memory_error(
            fmt::format("missing home allocation for tensor {} on tile {}", tensor.value, tile));
    }
    return home->address;
}

}  // namespace

Result<std::uint32_t> AllocationIndex::home_address(TensorId tensor, std::uint16_t tile) const {
    AllocationCandidates candidates = at(tensor, tile);
    const Allocation* allocation = candidates.next();
    while (allocation != nullptr && !allocation->kind.is_home()) {
        allocation = candidates.next();
    }
    return home_address_of(allocation, tensor, tile);
}

Result<std::uint32_t> AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                             std::size_t compute_phase) const {
    // A staging buffer is filled by the exchange phase at live_from and read by compute
    // phases after it, up to and including live_until: planners end a staging lifetime at
    // the compute phase that consumes it. One walk finds both the staged copy and, in case
    // there is none, the first Home copy.
    const Allocation* home = nullptr;
    AllocationCandidates candidates = at(tensor, tile);
    while (const Allocation* allocation = candidates.next()) {
        if (allocation->kind.staging() != nullptr) {
            if (allocation->live_from < compute_phase && allocation->live_until >= compute_phase) {
                return allocation->address;
            }
        } else if (home == nullptr) {
            home = allocation;
        }
    }
    return home_address_of(home, tensor, tile);
}

}  // namespace tarn
