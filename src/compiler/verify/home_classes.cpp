// What a tile's Home allocations are to each other: which overlap another at all (a linear
// scan in address order), and which never-written ones are read-only windows onto other
// storage. For the windows, one sweep per tile over addresses: walking the tile's Home allocations
// in address order, the ones whose bytes contain the current address are switched on in a set
// ordered by lifetime, and a never-written allocation asks that set for a lifetime overlapping its
// own. Each allocation is switched on and off once, so a tile costs O(n log n) however
// its allocations nest.
#include <algorithm>

#include "compiler/verify/verify_internal.hpp"

namespace tarn::verify {

namespace {

bool nonempty_lifetime(const TileAllocation& allocation) {
    return allocation.live_from < allocation.live_until;
}

}  // namespace

void classify_homes(std::span<const TileAllocation> allocations, const std::vector<bool>& written,
                    HomeClasses& classes, HomeScratch& scratch) {
    classes.windows.assign(allocations.size(), false);
    classes.overlapping.assign(allocations.size(), false);
    std::vector<std::uint32_t>& homes = scratch.homes;
    homes.clear();
    for (std::size_t local = 0; local < allocations.size(); ++local) {
        if (allocations[local].is_home() && allocations[local].size > 0) {
            homes.push_back(static_cast<std::uint32_t>(local));
        }
    }
    // A lone Home allocation overlaps nothing and starts inside nothing.
    if (homes.size() < 2) {
        return;
    }
    auto home = [&](std::size_t i) -> const TileAllocation& { return allocations[homes[i]]; };

    std::vector<std::uint32_t>& by_start = scratch.by_start;
    by_start.resize(homes.size());
    for (std::size_t i = 0; i < homes.size(); ++i) {
        by_start[i] = static_cast<std::uint32_t>(i);
    }
    // By address, and at one address the longest first.
    std::ranges::sort(by_start, [&](std::uint32_t a, std::uint32_t b) {
        const TileAllocation& x = home(a);
        const TileAllocation& y = home(b);
        return x.address != y.address ? x.address < y.address : x.end() > y.end();
    });
    // A Home allocation overlaps an earlier one (by address) when it starts before the
    // furthest end so far, and a later one exactly when the next one starts before its end.
    // Its first byte lies inside another that does not lie wholly inside it when an
    // allocation at a lower address reaches past that byte, or one at the same address is
    // longer: only never-written ones of those can be windows.
    std::vector<bool>& starts_inside = scratch.starts_inside;
    starts_inside.assign(homes.size(), false);
    std::uint64_t reach = 0;
    std::uint64_t reach_below = 0;
    std::uint64_t group_end = 0;
    for (std::size_t k = 0; k < by_start.size(); ++k) {
        const std::size_t i = by_start[k];
        const TileAllocation& allocation = home(i);
        const bool same_as_previous = k > 0 && home(by_start[k - 1]).address == allocation.address;
        if (!same_as_previous) {
            reach_below = reach;
            group_end = allocation.end();
        }
        if (k > 0 && allocation.address < reach) {
            classes.overlapping[homes[i]] = true;
        }
        if (k + 1 < by_start.size() && home(by_start[k + 1]).address < allocation.end()) {
            classes.overlapping[homes[i]] = true;
        }
        starts_inside[i] = reach_below > allocation.address || group_end > allocation.end();
        reach = std::max(reach, allocation.end());
    }

    auto candidate_at = [&](std::size_t i) {
        return starts_inside[i] && !written[homes[i]] && nonempty_lifetime(home(i));
    };
    bool any_candidate = false;
    for (std::size_t i = 0; i < homes.size() && !any_candidate; ++i) {
        any_candidate = candidate_at(i);
    }
    if (!any_candidate) {
        return;
    }
    // Bases need a lifetime to overlap anything; the lifetime set holds only those, under
    // their index in `homes`.
    std::vector<Interval>& lifetimes = scratch.lifetimes;
    lifetimes.clear();
    for (std::size_t i = 0; i < homes.size(); ++i) {
        if (nonempty_lifetime(home(i))) {
            lifetimes.push_back({home(i).live_from, home(i).live_until, i});
        }
    }
    ActiveIntervals& by_lifetime = scratch.by_lifetime;
    by_lifetime.assign(std::move(lifetimes));
    std::vector<std::size_t>& lifetime_slot = scratch.lifetime_slot;
    lifetime_slot.assign(homes.size(), NO_ALLOCATION);
    for (std::size_t slot = 0; slot < by_lifetime.intervals().size(); ++slot) {
        lifetime_slot[by_lifetime.intervals()[slot].id] = slot;
    }

    std::vector<std::uint32_t>& by_end = scratch.by_end;
    by_end.resize(homes.size());
    for (std::size_t i = 0; i < homes.size(); ++i) {
        by_end[i] = static_cast<std::uint32_t>(i);
    }
    std::ranges::sort(
        by_end, [&](std::uint32_t a, std::uint32_t b) { return home(a).end() < home(b).end(); });

    std::size_t opened = 0;
    std::size_t closed = 0;
    for (std::size_t i : by_start) {
        const TileAllocation& candidate = home(i);
        const std::uint64_t address = candidate.address;
        while (opened < by_start.size() && home(by_start[opened]).address <= address) {
            if (lifetime_slot[by_start[opened]] != NO_ALLOCATION) {
                by_lifetime.switch_on(lifetime_slot[by_start[opened]]);
            }
            ++opened;
        }
        while (closed < by_end.size() && home(by_end[closed]).end() <= address) {
            if (lifetime_slot[by_end[closed]] != NO_ALLOCATION) {
                by_lifetime.switch_off(lifetime_slot[by_end[closed]]);
            }
            ++closed;
        }
        if (!candidate_at(i)) {
            continue;
        }
        // Every allocation a candidate can be a window onto comes before it in this order
        // (a lower address, or the same one and a longer reach), so it is classified
        // already, and a window is switched off for good once found: a window owns no
        // bytes, so storage that merely starts inside one (a shard packed right after
        // another, under the first one's view reaching past it) stays storage.
        classes.windows[homes[i]] = by_lifetime.find(
            candidate.live_from, candidate.live_until, [&](const Interval& interval) {
                if (interval.id == i) {
                    return false;
                }
                const TileAllocation& base = home(interval.id);
                const bool inside_candidate =
                    base.address == candidate.address && base.end() <= candidate.end();
                return !inside_candidate;
            });
        if (classes.windows[homes[i]] && lifetime_slot[i] != NO_ALLOCATION) {
            by_lifetime.switch_off(lifetime_slot[i]);
        }
    }
}

}  // namespace tarn::verify
