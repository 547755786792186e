#include "compiler/model/schedule_tensors.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>

namespace tarn::detail {

namespace {

constexpr std::size_t ALLOCATION_GRAIN = 4096;

// Returns whether a schedule with these allocations is worth working through side by side:
// one with fewer is walked on the calling thread. Its phases go with it, as a plan with many
// allocations has about as many transfers and commands, in phases of hundreds each.
bool large(std::span<const Allocation> allocations) {
    return allocations.size() >= 16384;
}

// Calls `visit` on every tensor number a phase names.
template <class SchedulePhase, class Visit>
void visit_phase_tensors(SchedulePhase& phase, Visit&& visit) {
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

// Returns the largest of `largest` and fold(first, last, 0) over pieces of [0, count), side
// by side when `parallel`.
template <class Fold>
std::size_t largest_over(std::size_t count, std::size_t grain, bool parallel, std::size_t largest,
                         Fold fold) {
    if (!parallel) {
        return std::max(largest, fold(0, count, std::size_t{0}));
    }
    return tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, count, grain), largest,
        [&](const tbb::blocked_range<std::size_t>& range, std::size_t found) {
            return fold(range.begin(), range.end(), found);
        },
        [](std::size_t a, std::size_t b) { return std::max(a, b); });
}

// Calls edit(i) for every i of [0, count), side by side when `parallel`.
template <class Edit>
void edit_each(std::size_t count, std::size_t grain, bool parallel, Edit edit) {
    if (!parallel) {
        for (std::size_t i = 0; i < count; ++i) {
            edit(i);
        }
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, grain),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              edit(i);
                          }
                      });
}

}  // namespace

std::size_t largest_tensor(std::span<const Allocation> allocations) {
    return largest_over(allocations.size(), ALLOCATION_GRAIN, large(allocations), 0,
                        [&](std::size_t first, std::size_t last, std::size_t largest) {
                            for (std::size_t i = first; i < last; ++i) {
                                largest = std::max(largest, allocations[i].tensor.value);
                            }
                            return largest;
                        });
}

std::size_t largest_tensor(const Schedule& schedule) {
    const std::vector<Phase>& phases = schedule.phases;
    return largest_over(phases.size(), 1, large(schedule.allocations),
                        largest_tensor(schedule.allocations),
                        [&](std::size_t first, std::size_t last, std::size_t largest) {
                            for (std::size_t i = first; i < last; ++i) {
                                visit_phase_tensors(phases[i], [&](const TensorId& tensor) {
                                    largest = std::max(largest, tensor.value);
                                });
                            }
                            return largest;
                        });
}

void shift_tensors(Schedule& schedule, std::size_t offset) {
    std::vector<Allocation>& allocations = schedule.allocations;
    const bool parallel = large(allocations);
    edit_each(allocations.size(), ALLOCATION_GRAIN, parallel,
              [&](std::size_t i) { allocations[i].tensor.value += offset; });
    std::vector<Phase>& phases = schedule.phases;
    edit_each(phases.size(), 1, parallel, [&](std::size_t i) {
        visit_phase_tensors(phases[i], [offset](TensorId& tensor) { tensor.value += offset; });
    });
}

}  // namespace tarn::detail
