/*
 * Finds the largest tensor number a schedule names and adds an offset to every one, reaching
 * allocations directly and phases through one visitor over exchange transfers or compute command
 * outputs and inputs. The maximum is gathered piecewise through collect_in_order and joined with
 * keep_larger, so any split gives the same result. The shift edits each record on its own through
 * edit_side_by_side.
 */
#include "compiler/model/schedule_tensors.hpp"

#include <algorithm>

#include "compiler/model/side_by_side.hpp"

namespace tarn::detail {

namespace {

// Calls `visit` on every tensor number a phase names.
template <class SchedulePhase, class Visit>
void visit_phase_tensors(SchedulePhase& phase, Visit&& visit) {
    // A phase is treated as exchange or compute, checked in that order; a phase with neither names
    // no tensors and is skipped.
    if (auto* exchange = phase.exchange()) {
        for (auto& transfer : exchange->transfers) {
            visit(transfer.tensor);
        }
    } else if (auto* compute = phase.compute()) {
        for (auto& command : compute->commands) {
            visit(command.output);
            for (auto& input : command.inputs) {
                visit(input);
            }
        }
    }
}

// Join for collect_in_order: keeps the larger of two pieces' maxima, which gives the same answer
// whichever piece comes first.
void keep_larger(std::size_t& left, std::size_t&& right) {
    left = std::max(left, right);
}

}  // namespace

std::size_t largest_tensor(std::span<const Allocation> allocations) {
    return collect_in_order<std::size_t>(
        allocations.size(),
        [&](std::size_t first, std::size_t last, std::size_t& largest) {
            for (std::size_t i = first; i < last; ++i) {
                largest = std::max(largest, allocations[i].tensor.value);
            }
        },
        keep_larger);
}

std::size_t largest_tensor(const Schedule& schedule) {
    const std::vector<Phase>& phases = schedule.phases;
    // Phases are split by the allocation count rather than the phase count, since a schedule's
    // phases grow with its allocations; no phases give 0.
    const std::size_t in_phases = collect_in_order<std::size_t>(
        phases.size(), worth_splitting(schedule.allocations.size()),
        [&](std::size_t first, std::size_t last, std::size_t& largest) {
            for (std::size_t i = first; i < last; ++i) {
                visit_phase_tensors(phases[i], [&](const TensorId& tensor) {
                    largest = std::max(largest, tensor.value);
                });
            }
        },
        keep_larger);
    return std::max(largest_tensor(schedule.allocations), in_phases);
}

void shift_tensors(Schedule& schedule, std::size_t offset) {
    edit_side_by_side(
        schedule, [offset](Allocation& allocation) { allocation.tensor.value += offset; },
        [offset](Phase& phase) {
            // Uses the same visitor that largest_tensor reads, so both see exactly the same set of
            // tensor numbers.
            visit_phase_tensors(phase, [offset](TensorId& tensor) { tensor.value += offset; });
        });
}

}  // namespace tarn::detail
