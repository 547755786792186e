#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "compiler/memory/occupied.hpp"
#include "compiler/model/side_by_side.hpp"
#include "tarn/checked.hpp"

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

namespace {

// The phases an allocation guards its bytes in, both ends included.
struct GuardedPhases {
    std::size_t first{};
    std::size_t last{};
};

// Returns the phases `allocation` guards its bytes in, or nullopt for an empty lifetime. A
// staging copy guards them from its fill through its read, so live_until is included.
std::optional<GuardedPhases> guarded_phases(const Allocation& allocation) {
    if (allocation.kind.staging() != nullptr) {
        if (allocation.live_until < allocation.live_from) {
            return std::nullopt;
        }
        return GuardedPhases{allocation.live_from, allocation.live_until};
    }
    if (allocation.live_until <= allocation.live_from) {
        return std::nullopt;
    }
    return GuardedPhases{allocation.live_from, allocation.live_until - 1};
}

// Moves `phase` later by `offset` the way a child schedule's phases are moved, saturating:
// a phase past the machine word cannot be appended at all, and the composition that would
// append it fails on its own.
std::size_t moved(std::size_t phase, std::size_t offset) {
    return checked_add(phase, offset).value_or(std::numeric_limits<std::size_t>::max());
}

// A parent allocation that staging might meet: live at or after the earliest staging phase
// and in the bytes some staging copy covers.
struct Obstacle {
    std::uint16_t tile{};
    std::uint32_t address{};
    std::uint64_t end{};
    GuardedPhases phases;
    std::size_t position{};
};

}  // namespace

Result<void> check_staging_clear(std::span<const Allocation> parent,
                                 std::span<const Allocation> staged, std::string_view operation,
                                 std::size_t phase_offset) {
    // The bytes and phases of all staging copies bound what can be in their way; parents
    // rarely keep anything there, so usually nothing is collected at all.
    std::uint32_t low = std::numeric_limits<std::uint32_t>::max();
    std::uint64_t high = 0;
    std::size_t earliest = std::numeric_limits<std::size_t>::max();
    for (const Allocation& copy : staged) {
        if (copy.kind.staging() != nullptr && copy.size > 0) {
            low = std::min(low, copy.address);
            high = std::max(high, copy.end());
            earliest = std::min(earliest, moved(copy.live_from, phase_offset));
        }
    }
    if (high == 0) {
        return {};
    }
    std::vector<Obstacle> obstacles = detail::collect_in_order<std::vector<Obstacle>>(
        parent.size(),
        [&](std::size_t first, std::size_t last, std::vector<Obstacle>& found) {
            for (std::size_t position = first; position < last; ++position) {
                const Allocation& allocation = parent[position];
                const auto phases = guarded_phases(allocation);
                if (!phases || phases->last < earliest || allocation.size == 0 ||
                    allocation.address >= high || allocation.end() <= low) {
                    continue;
                }
                found.push_back(
                    {allocation.tile, allocation.address, allocation.end(), *phases, position});
            }
        },
        [](std::vector<Obstacle>& left, std::vector<Obstacle>&& right) {
            detail::append_to(left, std::move(right));
        });
    if (obstacles.empty()) {
        return {};
    }
    std::ranges::sort(obstacles, [](const Obstacle& a, const Obstacle& b) {
        return std::tie(a.tile, a.address, a.position) < std::tie(b.tile, b.address, b.position);
    });
    for (const Allocation& copy : staged) {
        if (copy.kind.staging() == nullptr || copy.size == 0) {
            continue;
        }
        const bool resident = copy.live_from == 0 && copy.live_until == LIVE_FOREVER;
        Allocation shifted = copy;
        if (!resident) {
            shifted.live_from = moved(copy.live_from, phase_offset);
        }
        if (copy.live_until != LIVE_FOREVER) {
            shifted.live_until = moved(copy.live_until, phase_offset);
        }
        const auto phases = guarded_phases(shifted);
        if (!phases) {
            continue;
        }
        auto it = std::ranges::lower_bound(obstacles, copy.tile, {}, &Obstacle::tile);
        constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
        std::size_t in_the_way = NONE;
        for (; it != obstacles.end() && it->tile == copy.tile && it->address < copy.end(); ++it) {
            if (copy.address < it->end && it->phases.first <= phases->last &&
                phases->first <= it->phases.last) {
                in_the_way = std::min(in_the_way, it->position);
            }
        }
        if (in_the_way != NONE) {
            return memory_error(fmt::format("{}: staging on tile {} overlaps live tensor {}",
                                            operation, copy.tile, parent[in_the_way].tensor.value));
        }
    }
    return {};
}

}  // namespace tarn::memory_detail
