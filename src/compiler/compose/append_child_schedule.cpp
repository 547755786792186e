#include <algorithm>
#include <iterator>
#include <span>

#include "tarn/checked.hpp"
#include "tarn/compose.hpp"

namespace tarn {

namespace {

// Storage resident for the whole program keeps its start at 0 when shifted.
bool resident(const Allocation& allocation) {
    return allocation.live_from == 0 && allocation.live_until == LIVE_FOREVER;
}

// Moves `allocation`'s phase numbers `phase_base` phases later, once they are known to
// fit. An open end stays open, and a staging buffer's fill phase always moves, even for
// resident storage.
void shift_in_place(Allocation& allocation, std::size_t phase_base) {
    if (!resident(allocation)) {
        allocation.live_from += phase_base;
    }
    if (allocation.live_until != LIVE_FOREVER) {
        allocation.live_until += phase_base;
    }
    if (auto* staging = allocation.kind.staging()) {
        staging->phase += phase_base;
    }
}

// Returns `allocation` shifted as shift_in_place does, or the overflow that prevents it.
Result<Allocation> shifted(Allocation allocation, std::size_t phase_base) {
    if ((!resident(allocation) && !checked_add(allocation.live_from, phase_base)) ||
        (allocation.live_until != LIVE_FOREVER &&
         !checked_add(allocation.live_until, phase_base))) {
        return graph_error("allocation phase overflow");
    }
    if (const auto* staging = allocation.kind.staging();
        staging != nullptr && !checked_add(staging->phase, phase_base)) {
        return graph_error("staging phase overflow");
    }
    shift_in_place(allocation, phase_base);
    return allocation;
}

// Returns whether moving every phase number of `allocations` `phase_base` phases later
// stays representable, looking at the largest number each shift moves.
bool every_shift_fits(std::span<const Allocation> allocations, std::size_t phase_base) {
    std::size_t largest = 0;
    for (const Allocation& allocation : allocations) {
        if (!resident(allocation)) {
            largest = std::max(largest, allocation.live_from);
        }
        if (allocation.live_until != LIVE_FOREVER) {
            largest = std::max(largest, allocation.live_until);
        }
        if (const auto* staging = allocation.kind.staging()) {
            largest = std::max(largest, staging->phase);
        }
    }
    return checked_add(largest, phase_base).has_value();
}

}  // namespace

Result<void> append_child_schedule(Schedule& parent, Schedule& child) {
    // Moving a schedule's arrays onto their own end and then emptying the child would
    // empty the parent too; there is no sound meaning to give it.
    if (&parent == &child) {
        return graph_error("cannot append a schedule to itself");
    }
    if (parent.tile_count != child.tile_count) {
        return graph_error("composed schedules have different tile counts");
    }
    const std::size_t phase_base = parent.phases.size();

    // Every shift is checked before anything is written, so a failure leaves both the
    // parent and the child exactly as they were; the shifted records are then written
    // straight into the parent, with no buffer between.
    // A whole-card child has hundreds of thousands of allocations: one pass finds whether
    // any shift overflows, and only then does a second name the first that does.
    if (!every_shift_fits(child.allocations, phase_base)) {
        for (const Allocation& allocation : child.allocations) {
            if (auto moved = shifted(allocation, phase_base); !moved) {
                return std::unexpected(std::move(moved.error()));
            }
        }
    }
    for (const Phase& phase : child.phases) {
        if (const auto* compute = phase.compute();
            compute != nullptr && !checked_add(compute->op.value, phase_base)) {
            return graph_error("operation ID overflow");
        }
    }

    for (Phase& phase : child.phases) {
        if (auto* compute = phase.compute()) {
            compute->op.value += phase_base;
        }
    }
    // Grown geometrically: composers append child after child.
    const std::size_t needed = parent.allocations.size() + child.allocations.size();
    if (parent.allocations.capacity() < needed) {
        parent.allocations.reserve(std::max(needed, 2 * parent.allocations.capacity()));
    }
    const std::size_t first = parent.allocations.size();
    parent.allocations.insert(parent.allocations.end(), child.allocations.begin(),
                              child.allocations.end());
    for (std::size_t i = first; i < parent.allocations.size(); ++i) {
        shift_in_place(parent.allocations[i], phase_base);
    }
    parent.phases.insert(parent.phases.end(), std::make_move_iterator(child.phases.begin()),
                         std::make_move_iterator(child.phases.end()));
    child.allocations.clear();
    child.phases.clear();
    for (const auto& [tile, peak] : child.peak_sram) {
        auto [entry, inserted] = parent.peak_sram.try_emplace(tile, peak);
        if (!inserted) {
            entry->second = std::max(entry->second, peak);
        }
    }
    return {};
}

}  // namespace tarn
