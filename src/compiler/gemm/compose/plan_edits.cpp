// Renumbering a GEMM plan's tensors and editing the lifetimes of its left and output blocks
// before and after it is spliced into a parent schedule.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "compiler/gemm/compose/compose_support.hpp"
#include "compiler/model/largest_tensor.hpp"
#include "tarn/checked.hpp"
#include "tarn/gemm_compose.hpp"

namespace tarn {

namespace {

// Calls `visit` on every tensor identifier a phase names.
template <class PlanPhase, class Visit>
void visit_phase_tensors(PlanPhase& phase, Visit&& visit) {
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

// Calls `visit` on every tensor identifier of the plan, side by side: `visit` must be safe
// to call from several threads at once on different identifiers.
template <class Plan, class Visit>
void for_each_tensor(Plan& plan, Visit&& visit) {
    for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
        for (auto& block : *blocks) {
            visit(block.tensor);
        }
    }
    gemm_detail::edit_side_by_side(
        plan.schedule, [&](auto& allocation) { visit(allocation.tensor); },
        [&](auto& phase) { visit_phase_tensors(phase, visit); });
}

// Returns the largest tensor identifier of the plan, 0 without any. Ranges of records are
// searched side by side, each keeping its own largest in a local: a per-thread slot looked
// up per identifier cost more than the comparisons.
std::size_t largest_plan_tensor(const BlockedGemmPlan& plan) {
    const auto larger = [](std::size_t a, std::size_t b) { return std::max(a, b); };
    std::size_t largest = 0;
    for (const auto* blocks : {&plan.left, &plan.right, &plan.output}) {
        for (const BlockPlacement& block : *blocks) {
            largest = std::max(largest, block.tensor.value);
        }
    }
    largest = std::max(largest, detail::largest_tensor(plan.schedule.allocations));
    const std::vector<Phase>& phases = plan.schedule.phases;
    return tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, phases.size()), largest,
        [&](const tbb::blocked_range<std::size_t>& range, std::size_t found) {
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                visit_phase_tensors(phases[i], [&](const TensorId& tensor) {
                    found = std::max(found, tensor.value);
                });
            }
            return found;
        },
        larger);
}

}  // namespace

Result<void> remap_gemm_tensors(BlockedGemmPlan& plan, std::size_t base) {
    const std::size_t largest = largest_plan_tensor(plan);
    // Checked against the largest identifier first, so that a failure renumbers nothing.
    if (!checked_add(largest, base)) {
        return graph_error("GEMM tensor ID overflow");
    }
    for_each_tensor(plan, [&](TensorId& tensor) { tensor.value += base; });
    return {};
}

void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan) {
    const std::size_t completion = plan.schedule.phases.size();
    std::unordered_set<TensorId> left;
    std::unordered_set<TensorId> output;
    for (const BlockPlacement& block : plan.left) {
        left.insert(block.tensor);
    }
    for (const BlockPlacement& block : plan.output) {
        output.insert(block.tensor);
    }
    for (Allocation& allocation : plan.schedule.allocations) {
        if (!allocation.kind.is_home()) {
            continue;
        }
        if (left.contains(allocation.tensor)) {
            allocation.live_until = completion;
        }
        if (allocation.live_from == 0 && output.contains(allocation.tensor)) {
            allocation.live_from = 1;
        }
    }
}

void set_appended_gemm_left_start(Schedule& schedule,
                                  const std::unordered_set<TensorId>& left_tensors,
                                  std::size_t live_from) {
    gemm_detail::set_left_start(schedule.allocations, left_tensors, live_from);
}

namespace gemm_detail {

void set_left_start(std::span<Allocation> allocations,
                    const std::unordered_set<TensorId>& left_tensors, std::size_t live_from) {
    for (Allocation& allocation : allocations) {
        if (allocation.kind.is_home() && left_tensors.contains(allocation.tensor)) {
            allocation.live_from = live_from;
        }
    }
}

}  // namespace gemm_detail

}  // namespace tarn
