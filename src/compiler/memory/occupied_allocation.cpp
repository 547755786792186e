#include <algorithm>

#include <fmt/format.h>

#include "compiler/memory/occupied.hpp"
#include "tarn/checked.hpp"
#include "tarn/memory.hpp"

namespace tarn {

Result<std::uint32_t> allocate_from_occupied(OccupiedList& occupied, std::uint32_t size,
                                             const MemoryConstraint& constraint) {
    // A zero-byte block would be recorded as an empty interval and an alignment without a
    // single bit has no multiples to round to; both are caller errors, not exhaustion.
    if (size == 0 || !memory_detail::is_power_of_two(constraint.alignment)) {
        return memory_error("invalid allocation constraint");
    }
    auto address = memory_detail::place_in_window(occupied, constraint.base, constraint.limit,
                                                  size, constraint.alignment,
                                                  constraint.placement);
    if (!address) {
        return memory_error(fmt::format("no {}-byte region in SRAM arena", size));
    }
    // place_in_window only accepts blocks ending by the window limit, so the end fits.
    memory_detail::record_block(occupied, *address, *address + size);
    return *address;
}

Result<std::uint32_t> allocate_from_occupied_arenas(OccupiedList& occupied, std::uint32_t size,
                                                    std::span<const MemoryArena> arenas,
                                                    std::uint32_t alignment,
                                                    MemoryPlacement placement) {
    const bool valid =
        size > 0 && !arenas.empty() && memory_detail::is_power_of_two(alignment) &&
        std::all_of(arenas.begin(), arenas.end(), [](const MemoryArena& a) { return a.usable(); });
    if (!valid) {
        return memory_error("invalid SRAM arena allocation");
    }
    for (const MemoryArena& arena : arenas) {
        // Searching the whole list against the arena's window clips every interval to the
        // arena, so a block never reaches across into a neighbouring arena.
        auto address = memory_detail::place_in_window(occupied, arena.base, arena.limit, size,
                                                      alignment, placement);
        if (!address) {
            continue;
        }
        auto end = checked_add(*address, size);
        if (!end) {
            return memory_error("SRAM arena allocation overflow");
        }
        memory_detail::record_block(occupied, *address, *end);
        return *address;
    }
    return memory_error(fmt::format("no arena can hold a {}-byte SRAM allocation", size));
}

}  // namespace tarn
