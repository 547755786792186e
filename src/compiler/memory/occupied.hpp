// Helpers shared by the free-region searches, the snapshot and the carving functions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tarn/error.hpp"
#include "tarn/memory.hpp"
#include "tarn/schedule.hpp"

namespace tarn::memory_detail {

// Returns true when `alignment` has exactly one bit set.
constexpr bool is_power_of_two(std::uint32_t alignment) noexcept {
    return alignment != 0 && (alignment & (alignment - 1)) == 0;
}

// Returns the bytes `allocation` holds. The end saturates at 2^32 - 1 rather than wrapping,
// so a block reaching the top of the address space keeps its bytes.
inline OccupiedInterval byte_range(const Allocation& allocation) noexcept {
    return {allocation.address, static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                    allocation.end(), std::numeric_limits<std::uint32_t>::max()))};
}

// Returns the bytes of `allocation` inside [base, limit) when it is live during
// [live_from, live_until) and that part is not empty. The end saturates at 2^32 - 1
// rather than wrapping, so a block reaching the top of the address space is still seen.
std::optional<OccupiedInterval> occupied_part(const Allocation& allocation, std::size_t live_from,
                                              std::size_t live_until, std::uint32_t base,
                                              std::uint32_t limit) noexcept;

// Drops empty intervals, sorts `list` by (start, end) and merges overlapping or touching
// intervals.
void normalize_occupied(OccupiedList& list);

// Returns what occupied_intervals_by_tile returns for the tiles marked in `tiles` (one
// flag per tile of the snapshot) and empty lists for the others: a composer that places a
// few blocks needs the lists of their tiles alone, not those of the whole card.
OccupiedSnapshot occupied_on_tiles(std::span<const Allocation> allocations,
                                   const std::vector<bool>& tiles, std::size_t live_from,
                                   std::size_t live_until, std::uint32_t base, std::uint32_t limit);

// Returns the lowest (Low) or highest (High) multiple of `alignment` at which `size` bytes
// fit inside [base, limit) without touching any interval of `occupied`, a list sorted by
// start with pairwise disjoint intervals (empty ones anywhere). Intervals are clipped to the
// window on the fly, so parts outside it never open a gap there. Requires size > 0 and a
// power-of-two alignment.
std::optional<std::uint32_t> place_in_window(std::span<const OccupiedInterval> occupied,
                                             std::uint32_t base, std::uint32_t limit,
                                             std::uint32_t size, std::uint32_t alignment,
                                             MemoryPlacement placement) noexcept;

// Drops the empty intervals of `occupied` and inserts [address, end) before the first
// interval that does not start below `address`, so the list stays sorted with ascending
// ends. The caller has checked that the end fits.
void record_block(OccupiedList& occupied, std::uint32_t address, std::uint32_t end);

// Returns `arenas` with the exchange window cut out, in the same order: an arena reaching
// across the window becomes its parts below and above it, the part searched first for
// `placement` first, so each arena still yields its lowest (Low) or highest (High) free
// address. Every kernel stages incoming data at fixed addresses in the window while the
// storage it reads and writes is live, so storage placed there would be overwritten.
std::vector<MemoryArena> arenas_outside_exchange_window(std::span<const MemoryArena> arenas,
                                                        MemoryPlacement placement);

// Returns nothing when every ExchangeStaging allocation of `staged`, its phases moved
// `phase_offset` later the way append_child_schedule moves them, keeps clear of the bytes
// of every allocation of `parent` on its tile while both are live; otherwise Memory
// "{operation}: staging on tile {} overlaps live tensor {}" for the first staging copy in
// the way (in `staged` order) and the first parent allocation it meets (in `parent` order).
// Kernels stage at fixed addresses in the exchange window, so a parent that keeps storage
// there would have it overwritten by the exchange that fills the staging copy. A staging
// copy is live from the exchange phase that fills it through the phase that reads it, both
// included; a Home allocation from live_from up to, not including, live_until. The
// composers' own storage is not in `parent`: only what the caller handed them.
Result<void> check_staging_clear(std::span<const Allocation> parent,
                                 std::span<const Allocation> staged, std::string_view operation,
                                 std::size_t phase_offset = 0);

}  // namespace tarn::memory_detail
