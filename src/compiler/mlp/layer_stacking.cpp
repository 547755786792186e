// Stacking layer plans: each layer's resident range and tensor numbers follow the previous one's.
#include <algorithm>

#include "mlp_internal.hpp"
#include "tarn/checked.hpp"

namespace tarn::mlp_detail {

// Takes the footprint's end as the largest address + rows * columns * element_bytes over all
// blocks, summed in 64 bits so it cannot wrap; a block at 0x100 of 4x8 two-byte elements ends at
// 0x140.
Result<std::uint32_t> resident_end(const BlockedGemmPlan& plan, std::uint32_t element_bytes) {
    // With no blocks the maximum would stay 0, which would stack the next layer at address 0, so
    // an empty plan is rejected instead.
    if (plan.left.empty() && plan.right.empty() && plan.output.empty()) {
        return graph_error("empty GEMM plan in MLP");
    }
    std::uint32_t end = 0;
    for (const auto* blocks : {&plan.left, &plan.right, &plan.output}) {
        for (const BlockPlacement& block : *blocks) {
            // Sized with the activation element even for FP8 weights, which keeps the
            // stacking the same for every data type at the price of some unused bytes.
            const std::uint64_t block_end =
                std::uint64_t{block.address} +
                std::uint64_t{block.rows} * block.columns * element_bytes;
            // Any end above 32 bits fails the whole plan rather than being truncated.
            const auto narrowed = narrow<std::uint32_t>(block_end);
            if (!narrowed) {
                return memory_error("MLP resident range overflow");
            }
            end = std::max(end, *narrowed);
        }
    }
    return end;
}

Result<void> remap_tensors(BlockedGemmPlan& plan, std::size_t base) {
    // A zero base would leave every ID unchanged, so the walk is skipped.
    if (base == 0) {
        return {};
    }
    bool overflow = false;
    // An overflow is only recorded, and the ID keeps its old value, so the walk finishes and the
    // error is returned once at the end.
    const auto shift = [&](TensorId& tensor) {
        const auto shifted = checked_add(tensor.value, base);
        overflow = overflow || !shifted;
        tensor.value = shifted.value_or(tensor.value);
    };
    for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
        for (BlockPlacement& block : *blocks) {
            shift(block.tensor);
        }
    }
    for (Allocation& allocation : plan.schedule.allocations) {
        shift(allocation.tensor);
    }
    // A phase that is not an exchange is taken to be compute, whose output and inputs are all
    // shifted.
    for (Phase& phase : plan.schedule.phases) {
        if (auto* exchange = phase.exchange()) {
            for (Transfer& transfer : exchange->transfers) {
                shift(transfer.tensor);
            }
            continue;
        }
        for (KernelCommand& command : phase.compute()->commands) {
            shift(command.output);
            for (TensorId& input : command.inputs) {
                shift(input);
            }
        }
    }
    if (overflow) {
        return graph_error("MLP tensor ID overflow");
    }
    return {};
}

// Only allocations are scanned, not blocks, transfers or commands, so an ID named only elsewhere
// is not counted.
std::size_t maximum_tensor(const BlockedGemmPlan& plan) {
    std::size_t maximum = 0;
    for (const Allocation& allocation : plan.schedule.allocations) {
        maximum = std::max(maximum, allocation.tensor.value);
    }
    return maximum;
}

}  // namespace tarn::mlp_detail
