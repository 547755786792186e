#include <algorithm>

#include "compiler/memory/occupied.hpp"

namespace tarn::memory_detail {

std::vector<MemoryArena> arenas_outside_exchange_window(std::span<const MemoryArena> arenas,
                                                        MemoryPlacement placement) {
    std::vector<MemoryArena> outside;
    outside.reserve(2 * arenas.size());
    for (const MemoryArena& arena : arenas) {
        const MemoryArena below{arena.base, std::min(arena.limit, TARN21_EXCHANGE_WINDOW_BASE)};
        const MemoryArena above{std::max(arena.base, TARN21_EXCHANGE_WINDOW_LIMIT), arena.limit};
        const MemoryArena first = placement == MemoryPlacement::Low ? below : above;
        const MemoryArena second = placement == MemoryPlacement::Low ? above : below;
        for (const MemoryArena& part : {first, second}) {
            if (part.usable()) {
                outside.push_back(part);
            }
        }
    }
    return outside;
}

}  // namespace tarn::memory_detail
