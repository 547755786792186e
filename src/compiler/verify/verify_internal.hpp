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

// The allocation an exchange phase `phase` reads `tensor` from on `tile`, as the lowering
// picks it: a staging copy of an earlier phase live at `phase`, else the first Home copy,
// else a copy received in this same phase (a relay). NO_ALLOCATION when there is none.
std::size_t transfer_source(const AllocationIndex& index, std::size_t phase, TensorId tensor,
                            std::uint16_t tile);

// The first staging allocation of `tensor` on `tile` filled by exchange phase `phase`.
std::size_t staging_for(const AllocationIndex& index, std::size_t phase, TensorId tensor,
                        std::uint16_t tile);

// The allocation a compute command in `phase` reads input `tensor` from on `tile`: the first
// staging copy with live_from < phase <= live_until, else the first Home copy.
std::size_t compute_input(const AllocationIndex& index, std::size_t phase, TensorId tensor,
                          std::uint16_t tile);

// The first Home allocation of `tensor` on `tile`: where a command writes it.
std::size_t first_home(const AllocationIndex& index, TensorId tensor, std::uint16_t tile);

// Returns, per allocation, whether it is a read-only window: a Home allocation that is not
// `written`, whose first byte lies inside another Home allocation of the same tile with an
// overlapping lifetime that does not lie wholly inside it. Allocations not `usable` (a tile
// beyond the schedule) and empty ones take no part.
std::vector<bool> read_only_windows(std::span<const Allocation> allocations,
                                    const std::vector<bool>& usable,
                                    const std::vector<bool>& written, std::size_t tile_count);

// Returns the allocation positions of `members` grouped by tile (index = tile), each group
// in increasing position; members naming a tile at or beyond `tile_count` are dropped.
std::vector<std::vector<std::size_t>> group_by_tile(std::span<const Allocation> allocations,
                                                    std::span<const std::size_t> members,
                                                    std::size_t tile_count);

}  // namespace tarn::verify
