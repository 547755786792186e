// The storage invariant every planner's tests check: two allocations of one tile never
// share bytes while both are live. Kept in one place so every area reports a fault the
// same way.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "tarn/schedule.hpp"

namespace tarn::test_support {

// Returns one line per allocation on a tile beyond the schedule's tile count and per pair
// of allocations on one tile that share bytes in a phase where both are live, skipping the
// pairs `intended(a, b)` accepts in either order (the views a planner builds on purpose).
// A sweep over each tile's allocations sorted by address, so whole-card plans stay cheap.
template <class Intended>
std::vector<std::string> live_overlaps(const Schedule& schedule, Intended intended) {
    std::vector<std::string> violations;
    std::vector<std::vector<const Allocation*>> by_tile(schedule.tile_count);
    for (const Allocation& a : schedule.allocations) {
        if (a.tile >= schedule.tile_count) {
            violations.push_back(
                fmt::format("tensor {} on tile {} beyond the tile count", a.tensor.value, a.tile));
            continue;
        }
        by_tile[a.tile].push_back(&a);
    }
    for (auto& allocations : by_tile) {
        std::sort(allocations.begin(), allocations.end(),
                  [](const Allocation* a, const Allocation* b) { return a->address < b->address; });
        for (std::size_t i = 0; i < allocations.size(); ++i) {
            const Allocation& a = *allocations[i];
            for (std::size_t j = i + 1; j < allocations.size() && allocations[j]->address < a.end();
                 ++j) {
                const Allocation& b = *allocations[j];
                if (!lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until) ||
                    intended(a, b) || intended(b, a)) {
                    continue;
                }
                violations.push_back(fmt::format(
                    "tile {}: tensor {} [{:#x}, {:#x}) phases {}..{} overlaps tensor {} [{:#x}, "
                    "{:#x}) phases {}..{}",
                    a.tile, a.tensor.value, a.address, a.end(), a.live_from, a.live_until,
                    b.tensor.value, b.address, b.end(), b.live_from, b.live_until));
            }
        }
    }
    return violations;
}

inline std::vector<std::string> live_overlaps(const Schedule& schedule) {
    return live_overlaps(schedule, [](const Allocation&, const Allocation&) { return false; });
}

}  // namespace tarn::test_support
