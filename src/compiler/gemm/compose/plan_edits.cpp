// Renumbering a GEMM plan's tensors and editing the lifetimes of its left and output blocks
// before and after it is spliced into a parent schedule.
#include <algorithm>
#include <unordered_set>
#include <utility>

#include "compiler/gemm/compose/compose_support.hpp"
#include "compiler/model/schedule_tensors.hpp"
#include "tarn/checked.hpp"
#include "tarn/gemm_compose.hpp"

namespace tarn {

namespace {

// Returns the largest tensor identifier of the plan's blocks and schedule, 0 without any.
std::size_t largest_plan_tensor(const BlockedGemmPlan& plan) {
    std::size_t largest = detail::largest_tensor(plan.schedule);
    for (const auto* blocks : {&plan.left, &plan.right, &plan.output}) {
        for (const BlockPlacement& block : *blocks) {
            largest = std::max(largest, block.tensor.value);
        }
    }
    return largest;
}

}  // namespace

Result<void> remap_gemm_tensors(BlockedGemmPlan& plan, std::size_t base) {
    const std::size_t largest = largest_plan_tensor(plan);
    // Checked against the largest identifier first, so that a failure renumbers nothing.
    if (!checked_add(largest, base)) {
        return graph_error("GEMM tensor ID overflow");
    }
    for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
        for (BlockPlacement& block : *blocks) {
            block.tensor.value += base;
        }
    }
    detail::shift_tensors(plan.schedule, base);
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
