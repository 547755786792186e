// Working through a schedule's long lists in pieces side by side: planners look through
// every allocation of a schedule many times per block, and a whole-card plan holds hundreds
// of thousands of allocations and commands. Short lists are worked through on the calling
// thread, where tasks would cost more than they save.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace tarn::detail {

// Returns whether a list of `records` is worth cutting into pieces side by side. A
// schedule's phases go with its allocations: a plan with many allocations has about as
// many transfers and commands, in phases of hundreds each.
constexpr bool worth_splitting(std::size_t records) noexcept {
    return records >= 16384;
}

// Calls collect(first, last, found) over pieces of [0, count), side by side when
// `parallel`, and returns what they found joined in list order by join(left, right) (the
// left piece's findings, then the right's): the same as one call over the whole list,
// however it was split.
template <class Found, class Collect, class Join>
Found collect_in_order(std::size_t count, bool parallel, Collect&& collect, Join&& join) {
    const tbb::blocked_range<std::size_t> all(0, count);
    auto search = [&](const tbb::blocked_range<std::size_t>& range, Found found) {
        collect(range.begin(), range.end(), found);
        return found;
    };
    if (!parallel) {
        return search(all, Found{});
    }
    return tbb::parallel_reduce(all, Found{}, search, [&](Found left, Found right) {
        join(left, std::move(right));
        return left;
    });
}

// collect_in_order over a list of `count` records, side by side when it is long.
template <class Found, class Collect, class Join>
Found collect_in_order(std::size_t count, Collect&& collect, Join&& join) {
    return collect_in_order<Found>(count, worth_splitting(count), collect, join);
}

// Appends `right` to `left`.
template <class T>
void append_to(std::vector<T>& left, std::vector<T>&& right) {
    if (left.empty()) {
        left = std::move(right);
    } else {
        left.insert(left.end(), right.begin(), right.end());
    }
}

// Applies `edit_allocation` to every allocation and `edit_phase` to every phase of
// `schedule` (a Schedule, or a const one to read it), side by side when the schedule is
// long. Each call must touch only the record it is given.
template <class PlanSchedule, class EditAllocation, class EditPhase>
void edit_side_by_side(PlanSchedule& schedule, EditAllocation&& edit_allocation,
                       EditPhase&& edit_phase) {
    constexpr std::size_t ALLOCATION_GRAIN = 4096;
    const auto each = [](auto& records, std::size_t grain, bool parallel, auto& edit) {
        const tbb::blocked_range<std::size_t> all(0, records.size(), grain);
        const auto run = [&](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                edit(records[i]);
            }
        };
        if (parallel) {
            tbb::parallel_for(all, run);
        } else {
            run(all);
        }
    };
    const bool parallel = worth_splitting(schedule.allocations.size());
    each(schedule.allocations, ALLOCATION_GRAIN, parallel, edit_allocation);
    each(schedule.phases, 1, parallel, edit_phase);
}

}  // namespace tarn::detail
