/*
 * Finds a free address for a block on one tile during a phase range, either within one constraint
 * window or across a list of arenas. Both paths gather the tile's allocations that are live in
 * that range, clip them to the window, and merge them. The list then goes to place_in_window or
 * allocate_from_occupied_arenas. When the single-window search fails, the error reports the live
 * bytes and the largest gap.
 */
#include <algorithm>

#include <fmt/format.h>

#include "compiler/memory/occupied.hpp"
#include "tarn/memory.hpp"

namespace tarn {

namespace {

// Returns the merged intervals of [base, limit) that allocations on `tile` hold during
// [live_from, live_until).
OccupiedList occupied_on_tile(std::span<const Allocation> allocations, std::uint16_t tile,
                              std::size_t live_from, std::size_t live_until,
                              std::uint32_t base, std::uint32_t limit) {
    OccupiedList list;
    for (const Allocation& allocation : allocations) {
        // Only allocations on the requested tile can block the search.
        if (allocation.tile != tile) {
            continue;
        }
        // occupied_part drops allocations that are not live in the range or that lie outside
        // [base, limit).
        if (auto part = memory_detail::occupied_part(allocation, live_from, live_until, base,
                                                     limit)) {
            list.push_back(*part);
        }
    }
    // Merging overlapping and touching intervals lets both the search and the gap count treat each
    // interval as one solid run.
    memory_detail::normalize_occupied(list);
    return list;
}

// Returns the exhaustion message of find_free_region: how much of the window is live and
// the longest free run, which tells a caller whether fragmentation or volume is the cause.
std::string exhaustion_message(const OccupiedList& merged, std::uint16_t tile,
                               std::uint32_t size, const MemoryConstraint& constraint) {
    std::uint64_t free_bytes = 0;
    std::uint32_t largest_gap = 0;
    // The cursor walks the sorted, merged list, and each gap runs from the cursor to the next
    // start. For example, window 0x0..0x100 with [0x10,0x20) and [0x80,0x90) has gaps of 16, 96
    // and 112 bytes: 224 free, 32 live, and a largest gap of 112.
    std::uint32_t cursor = constraint.base;
    auto add_gap = [&](std::uint32_t from, std::uint32_t to) {
        free_bytes += to - from;
        largest_gap = std::max(largest_gap, to - from);
    };
    for (const OccupiedInterval& interval : merged) {
        if (cursor < interval.start) {
            add_gap(cursor, interval.start);
        }
        cursor = std::max(cursor, interval.end);
    }
    if (cursor < constraint.limit) {
        add_gap(cursor, constraint.limit);
    }
    const std::uint64_t window = constraint.limit - constraint.base;
    // Clamped at zero so the subtraction cannot wrap.
    const std::uint64_t live_bytes = window > free_bytes ? window - free_bytes : 0;
    return fmt::format("no {}-byte region for tile {} in 0x{:x}..0x{:x}: {} live bytes, "
                       "{}-byte largest gap",
                       size, tile, constraint.base, constraint.limit, live_bytes, largest_gap);
}

}  // namespace

Result<std::uint32_t> find_free_region(std::span<const Allocation> allocations,
                                       std::uint16_t tile, std::uint32_t size,
                                       std::size_t live_from, std::size_t live_until,
                                       const MemoryConstraint& constraint) {
    // Rejects zero size, an empty phase range, an alignment that is not a power of two, an empty
    // window, and a window smaller than size. Short-circuiting means limit - base is computed only
    // once base < limit holds.
    const bool valid = size > 0 && live_from < live_until &&
                       memory_detail::is_power_of_two(constraint.alignment) &&
                       constraint.base < constraint.limit &&
                       constraint.limit - constraint.base >= size;
    if (!valid) {
        return memory_error("invalid allocation constraint");
    }
    const OccupiedList merged = occupied_on_tile(allocations, tile, live_from, live_until,
                                                 constraint.base, constraint.limit);
    // The search honours the alignment and looks from the bottom (Low) or the top (High).
    if (auto address = memory_detail::place_in_window(merged, constraint.base, constraint.limit,
                                                      size, constraint.alignment,
                                                      constraint.placement)) {
        return *address;
    }
    return memory_error(exhaustion_message(merged, tile, size, constraint));
}

Result<std::uint32_t> find_free_region_in_arenas(std::span<const Allocation> allocations,
                                                 std::uint16_t tile, std::uint32_t size,
                                                 std::size_t live_from, std::size_t live_until,
                                                 std::span<const MemoryArena> arenas,
                                                 std::uint32_t alignment,
                                                 MemoryPlacement placement) {
    if (arenas.empty()) {
        return memory_error("allocation requires an SRAM arena");
    }
    // One occupied list spanning the lowest base to the highest limit covers every arena. Each
    // arena is still searched as its own window later, so a block never spans two arenas.
    std::uint32_t window_base = arenas.front().base;
    std::uint32_t window_limit = arenas.front().limit;
    for (const MemoryArena& arena : arenas) {
        window_base = std::min(window_base, arena.base);
        window_limit = std::max(window_limit, arena.limit);
    }
    OccupiedList occupied =
        occupied_on_tile(allocations, tile, live_from, live_until, window_base, window_limit);
    return allocate_from_occupied_arenas(occupied, size, arenas, alignment, placement);
}

}  // namespace tarn
