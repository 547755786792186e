// The pieces of verify_schedule: the lowering's address rules as allocation positions, and
// the classification of read-only windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarn/lowering.hpp"
#include "tarn/schedule.hpp"

namespace tarn::verify {

// The allocations of each (tensor, tile) in list order, as AllocationIndex chains them, but
// laid out per tile and sorted by tensor: a lookup is a binary search within one tile's
// allocations, which stay in cache while a phase walks its tiles, where the hash map of
// AllocationIndex costs a cache miss per probe on whole-card schedules.
class LocationIndex {
  public:
    // Indexes the allocations on tiles below `tile_count`.
    LocationIndex(std::span<const Allocation> allocations, std::size_t tile_count);

    struct Entry {
        std::size_t tensor{};
        std::size_t position{};
    };

    // Returns the allocations of `tensor` on `tile`, by increasing position.
    [[nodiscard]] std::span<const Entry> at(TensorId tensor, std::uint16_t tile) const;
    [[nodiscard]] std::span<const Allocation> allocations() const { return allocations_; }

  private:
    std::span<const Allocation> allocations_;
    // Per tile t, entries_[tile_begin_[t] .. tile_begin_[t + 1]) sorted by (tensor,
    // position); the tensor is copied in so that a search stays in this one array.
    std::vector<std::size_t> tile_begin_;
    std::vector<Entry> entries_;
};

// The allocation an exchange phase `phase` reads `tensor` from on `tile`, as the lowering
// picks it: a staging copy of an earlier phase live at `phase`, else the first Home copy,
// else a copy received in this same phase (a relay). NO_ALLOCATION when there is none.
std::size_t transfer_source(const LocationIndex& index, std::size_t phase, TensorId tensor,
                            std::uint16_t tile);

// The first staging allocation of `tensor` on `tile` filled by exchange phase `phase`.
std::size_t staging_for(const LocationIndex& index, std::size_t phase, TensorId tensor,
                        std::uint16_t tile);

// The allocation a compute command in `phase` reads input `tensor` from on `tile`: the first
// staging copy with live_from < phase <= live_until, else the first Home copy.
std::size_t compute_input(const LocationIndex& index, std::size_t phase, TensorId tensor,
                          std::uint16_t tile);

// The Home allocation of `tensor` on `tile` that a command in `phase` writes (or reads
// without a staged copy). The lowering takes the first Home allocation's address whatever
// its lifetime; when that one is not live in `phase` but a later Home allocation of the
// tensor at the same address is (a buffer given a fresh allocation every time it is
// refilled), the access is to that one. Otherwise the first.
std::size_t first_home(const LocationIndex& index, TensorId tensor, std::uint16_t tile,
                       std::size_t phase);

// Per allocation, what the Home allocations are to each other on their tile.
struct HomeClasses {
    // A read-only window: a Home allocation that is not `written`, whose first byte lies
    // inside another Home allocation of the same tile with an overlapping lifetime that
    // does not lie wholly inside it.
    std::vector<bool> windows;
    // A Home allocation sharing a byte with another Home allocation of its tile, whatever
    // their lifetimes: only such pairs can be a view and its container.
    std::vector<bool> overlapping;
};

// Returns the classes of the allocations; those not `usable` (a tile beyond the schedule)
// and empty ones take no part.
HomeClasses classify_homes(std::span<const Allocation> allocations, const std::vector<bool>& usable,
                           const std::vector<bool>& written, std::size_t tile_count);

// Returns the allocation positions of `members` grouped by tile (index = tile), each group
// in increasing position; members naming a tile at or beyond `tile_count` are dropped.
std::vector<std::vector<std::size_t>> group_by_tile(std::span<const Allocation> allocations,
                                                    std::span<const std::size_t> members,
                                                    std::size_t tile_count);

}  // namespace tarn::verify
