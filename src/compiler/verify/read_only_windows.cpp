// Which never-written Home allocations are read-only windows onto other storage.
//
// One sweep per tile over addresses: walking the tile's Home allocations in address order,
// the ones whose bytes contain the current address are switched on in a set ordered by
// lifetime, and a never-written allocation asks that set for a lifetime overlapping its
// own. Each allocation is switched on and off once, so a tile costs O(n log n) however
// its allocations nest.
#include <algorithm>

#include "compiler/verify/active_intervals.hpp"
#include "compiler/verify/verify_internal.hpp"

namespace tarn::verify {

// Count, reserve, then place: each tile's group gets exactly its size, and members keep their
// given order within a tile. Positions whose tile is at or beyond tile_count land in no group;
// tiles with no members get empty groups.
std::vector<std::vector<std::size_t>> group_by_tile(std::span<const Allocation> allocations,
                                                    std::span<const std::size_t> members,
                                                    std::size_t tile_count) {
    std::vector<std::size_t> counts(tile_count, 0);
    for (std::size_t position : members) {
        // Out-of-range tiles are skipped here and again when placing, so counts and groups agree.
        if (allocations[position].tile < tile_count) {
            ++counts[allocations[position].tile];
        }
    }
    std::vector<std::vector<std::size_t>> groups(tile_count);
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
        groups[tile].reserve(counts[tile]);
    }
    for (std::size_t position : members) {
        if (allocations[position].tile < tile_count) {
            groups[allocations[position].tile].push_back(position);
        }
    }
    return groups;
}

namespace {

// Lifetimes are half-open: from 4 until 4 is empty and can overlap nothing.
bool nonempty_lifetime(const Allocation& allocation) {
    return allocation.live_from < allocation.live_until;
}

// Marks windows only for positions in `homes`, one tile's Home allocations, and only ever sets
// entries to true.
void mark_tile_windows(std::span<const Allocation> allocations,
                       const std::vector<std::size_t>& homes, const std::vector<bool>& written,
                       std::vector<bool>& windows) {
    // Without a never-written allocation that has a lifetime, no window is possible and the sweep
    // is skipped.
    const bool any_candidate = std::ranges::any_of(homes, [&](std::size_t position) {
        return !written[position] && nonempty_lifetime(allocations[position]);
    });
    if (!any_candidate) {
        return;
    }
    // Bases need a lifetime to overlap anything; the lifetime set holds only those, under
    // their index in `homes`.
    std::vector<Interval> lifetimes;
    for (std::size_t i = 0; i < homes.size(); ++i) {
        const Allocation& allocation = allocations[homes[i]];
        if (nonempty_lifetime(allocation)) {
            lifetimes.push_back({allocation.live_from, allocation.live_until, i});
        }
    }
    ActiveIntervals by_lifetime(std::move(lifetimes));
    // Maps an index in `homes` to its slot in the set's own ordering; NO_ALLOCATION marks one with
    // no lifetime, which is never switched on or off.
    std::vector<std::size_t> lifetime_slot(homes.size(), NO_ALLOCATION);
    for (std::size_t slot = 0; slot < by_lifetime.intervals().size(); ++slot) {
        lifetime_slot[by_lifetime.intervals()[slot].id] = slot;
    }

    std::vector<std::size_t> by_start(homes.size());
    std::vector<std::size_t> by_end(homes.size());
    for (std::size_t i = 0; i < homes.size(); ++i) {
        by_start[i] = i;
        by_end[i] = i;
    }
    std::ranges::sort(by_start, [&](std::size_t a, std::size_t b) {
        return allocations[homes[a]].address < allocations[homes[b]].address;
    });
    std::ranges::sort(by_end, [&](std::size_t a, std::size_t b) {
        return allocations[homes[a]].end() < allocations[homes[b]].end();
    });

    std::size_t opened = 0;
    std::size_t closed = 0;
    for (std::size_t i : by_start) {
        const Allocation& candidate = allocations[homes[i]];
        const std::uint64_t address = candidate.address;
        // Opens every allocation starting at or below the candidate's address, the candidate
        // itself and others at that address included.
        while (opened < by_start.size() &&
               allocations[homes[by_start[opened]]].address <= address) {
            if (lifetime_slot[by_start[opened]] != NO_ALLOCATION) {
                by_lifetime.switch_on(lifetime_slot[by_start[opened]]);
            }
            ++opened;
        }
        // Ends are exclusive, so an allocation ending exactly at the address holds none of its
        // bytes: [0x0, 0x40) closes before a candidate at 0x40.
        while (closed < by_end.size() && allocations[homes[by_end[closed]]].end() <= address) {
            if (lifetime_slot[by_end[closed]] != NO_ALLOCATION) {
                by_lifetime.switch_off(lifetime_slot[by_end[closed]]);
            }
            ++closed;
        }
        // Written or lifetime-less allocations are not candidates, yet they stay switched on above
        // and can still serve as bases.
        if (written[homes[i]] || !nonempty_lifetime(candidate)) {
            continue;
        }
        windows[homes[i]] = by_lifetime.find(
            candidate.live_from, candidate.live_until, [&](const Interval& interval) {
                // An allocation is never a window onto itself.
                if (interval.id == i) {
                    return false;
                }
                const Allocation& base = allocations[homes[interval.id]];
                // A base at the same address ending no later lies inside the candidate: for
                // candidate [0x100, 0x200), base [0x100, 0x180) is rejected but [0x80, 0x200)
                // counts.
                const bool inside_candidate =
                    base.address == candidate.address && base.end() <= candidate.end();
                return !inside_candidate;
            });
    }
}

}  // namespace

// Only usable Home allocations of nonzero size are considered; the result is indexed by position
// in `allocations` and stays false everywhere else.
std::vector<bool> read_only_windows(std::span<const Allocation> allocations,
                                    const std::vector<bool>& usable,
                                    const std::vector<bool>& written, std::size_t tile_count) {
    std::vector<std::size_t> homes;
    for (std::size_t position = 0; position < allocations.size(); ++position) {
        if (usable[position] && allocations[position].kind.is_home() &&
            allocations[position].size > 0) {
            homes.push_back(position);
        }
    }
    std::vector<bool> windows(allocations.size(), false);
    // Tiles share no addresses, so each tile's group is swept on its own.
    for (const std::vector<std::size_t>& tile_homes :
         group_by_tile(allocations, homes, tile_count)) {
        mark_tile_windows(allocations, tile_homes, written, windows);
    }
    return windows;
}

}  // namespace tarn::verify
