#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "compiler/model/fresh_memory.hpp"
#include "compiler/model/lower_bound.hpp"
#include "compiler/model/piece_buckets.hpp"
#include "compiler/model/schedule_tensors.hpp"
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

namespace {

// Tensor numbers up to this many times the allocation count (plus a little) index an array
// directly; larger ones, which only hand-built schedules have, are searched for.
constexpr std::size_t DENSE_FACTOR = 4;
constexpr std::size_t DENSE_SLACK = 1024;
// Slots per task when each slot's entries are sorted by tile.
constexpr std::size_t SLOT_GRAIN = 1024;

}  // namespace

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations_(allocations) {
    const std::size_t largest = detail::largest_tensor(allocations);
    // Written so that it cannot overflow: largest < DENSE_FACTOR * size + DENSE_SLACK.
    const bool dense = largest / DENSE_FACTOR < allocations.size() + DENSE_SLACK / DENSE_FACTOR;
    if (!dense) {
        tensors_.reserve(allocations.size());
        for (const Allocation& allocation : allocations) {
            tensors_.push_back(allocation.tensor.value);
        }
        std::sort(tensors_.begin(), tensors_.end());
        tensors_.erase(std::unique(tensors_.begin(), tensors_.end()), tensors_.end());
    }
    const std::size_t slots = allocations.empty() ? 0 : dense ? largest + 1 : tensors_.size();
    // Bucketed by slot, each slot's positions ascending. Millions of slots leave no room for
    // counts per piece, so this runs on the calling thread.
    detail::bucket_positions(
        allocations.size(), slots, false,
        [&](std::size_t position) {
            const std::size_t tensor = allocations[position].tensor.value;
            return dense
                       ? tensor
                       : detail::lower_bound_index(std::span<const std::size_t>(tensors_), tensor);
        },
        slot_begin_, positions_);
    // Then by (tile, position) within each slot, which keeps each (tensor, tile) group in
    // list order; slots are independent, so the result does not depend on the worker count.
    // A tensor's allocations mostly come in tile order already.
    detail::resize_for_writing(tiles_, allocations.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, slots, SLOT_GRAIN),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          const auto before = [&](std::size_t a, std::size_t b) {
                              return allocations[a].tile != allocations[b].tile
                                         ? allocations[a].tile < allocations[b].tile
                                         : a < b;
                          };
                          for (std::size_t s = range.begin(); s != range.end(); ++s) {
                              const auto first =
                                  positions_.begin() + static_cast<std::ptrdiff_t>(slot_begin_[s]);
                              const auto last = positions_.begin() +
                                                static_cast<std::ptrdiff_t>(slot_begin_[s + 1]);
                              if (!std::is_sorted(first, last, before)) {
                                  std::sort(first, last, before);
                              }
                              for (std::size_t i = slot_begin_[s]; i < slot_begin_[s + 1]; ++i) {
                                  tiles_[i] = allocations[positions_[i]].tile;
                              }
                          }
                      });
}

std::size_t AllocationIndex::slot_of(TensorId tensor) const noexcept {
    if (tensors_.empty()) {
        // slot_begin_ always holds the end of the last slot.
        return tensor.value < slot_begin_.size() - 1 ? tensor.value : NO_SLOT;
    }
    const std::size_t slot =
        detail::lower_bound_index(std::span<const std::size_t>(tensors_), tensor.value);
    return slot < tensors_.size() && tensors_[slot] == tensor.value ? slot : NO_SLOT;
}

AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const noexcept {
    const std::size_t slot = slot_of(tensor);
    if (slot == NO_SLOT) {
        return AllocationCandidates(allocations_, {});
    }
    const std::size_t begin = slot_begin_[slot];
    const std::span<const std::uint16_t> tiles =
        std::span<const std::uint16_t>(tiles_).subspan(begin, slot_begin_[slot + 1] - begin);
    const auto [first, last] = detail::equal_range_index(tiles, tile);
    return AllocationCandidates(
        allocations_,
        std::span<const std::size_t>(positions_).subspan(begin + first, last - first));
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
