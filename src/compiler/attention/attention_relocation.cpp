// Moving a standalone attention plan into a parent schedule: its storage into SRAM the
// parent leaves free, its tensors after the parent's.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "attention_internal.hpp"
#include "compiler/memory/occupied.hpp"
#include "compiler/model/schedule_tensors.hpp"
#include "tarn/attention_compose.hpp"
#include "tarn/checked.hpp"
#include "tarn/memory.hpp"

namespace tarn {

namespace {

// One tensor of the plan that lives in the data arena.
struct Region {
    TensorId tensor;
    std::uint16_t tile{};
    std::uint32_t size{};
};

// Returns the arena tensors of the plan in creation order: per task query, accumulator,
// weights and output, then per block key and value. The sizes are those the planner
// allocated, which fitted 32 bits.
std::vector<Region> arena_regions(const FlashAttentionPlan& plan) {
    std::vector<Region> regions;
    regions.reserve(4 * plan.tasks.size() + 2 * plan.key_values.size());
    const auto bytes = [](std::uint64_t row_bytes, std::uint16_t rows) {
        return static_cast<std::uint32_t>(row_bytes * rows);
    };
    for (const AttentionTaskPlacement& task : plan.tasks) {
        const std::uint16_t rows = task.query_rows;
        regions.push_back(
            {task.query, task.tile, bytes(std::uint64_t{plan.padded_head_dimension} * 2, rows)});
        regions.push_back(
            {task.accumulator, task.tile, bytes(std::uint64_t{plan.head_dimension} * 4 + 8, rows)});
        regions.push_back(
            {task.weights, task.tile, bytes(std::uint64_t{plan.key_block_columns} * 2 + 8, rows)});
        regions.push_back(
            {task.output, task.tile, bytes(std::uint64_t{plan.head_dimension} * 2, rows)});
    }
    for (const AttentionKeyValuePlacement& block : plan.key_values) {
        regions.push_back({block.key_tensor, block.tile, block.matrix_size});
        regions.push_back({block.value_tensor, block.tile, block.matrix_size});
    }
    return regions;
}

// Returns the new address of (tensor, tile), or `address` when it was not relocated.
std::uint32_t moved(const std::unordered_map<std::size_t, std::uint32_t>& relocated,
                    TensorId tensor, std::uint32_t address) {
    const auto found = relocated.find(tensor.value);
    return found == relocated.end() ? address : found->second;
}

}  // namespace

namespace attention_detail {

Result<void> relocate_attention_storage(std::span<const Allocation> allocations,
                                        std::span<const Allocation> extra, std::uint16_t tile_count,
                                        std::size_t live_from, FlashAttentionPlan& plan,
                                        std::uint32_t data_base, std::uint32_t data_limit) {
    OccupiedSnapshot occupied = occupied_intervals_by_tile(allocations, tile_count, live_from,
                                                           LIVE_FOREVER, data_base, data_limit);
    // The extra allocations join their tiles' lists, merged as one snapshot of both lists
    // would be; there are rarely any.
    if (!extra.empty()) {
        for (const Allocation& allocation : extra) {
            if (allocation.tile >= occupied.size()) {
                continue;
            }
            if (auto part = memory_detail::occupied_part(allocation, live_from, LIVE_FOREVER,
                                                         data_base, data_limit)) {
                occupied[allocation.tile].push_back(*part);
            }
        }
        merge_occupied_intervals(occupied);
    }
    std::vector<Region> regions = arena_regions(plan);
    // Stable: equal sizes keep creation order, so equal inputs place equally on every
    // standard library.
    std::stable_sort(regions.begin(), regions.end(),
                     [](const Region& a, const Region& b) { return a.size > b.size; });
    const MemoryConstraint constraint{.base = data_base,
                                      .limit = data_limit,
                                      .alignment = attention_detail::ATTENTION_ALIGNMENT,
                                      .placement = MemoryPlacement::Low};
    // Every arena tensor of a plan lives on exactly one tile, so the tensor alone is the key.
    std::unordered_map<std::size_t, std::uint32_t> relocated;
    relocated.reserve(regions.size());
    for (const Region& region : regions) {
        if (region.tile >= occupied.size()) {
            return graph_error("composed schedules have different tile counts");
        }
        auto address = allocate_from_occupied(occupied[region.tile], region.size, constraint);
        if (!address) {
            return std::unexpected(std::move(address.error()));
        }
        relocated.emplace(region.tensor.value, *address);
    }

    for (AttentionTaskPlacement& task : plan.tasks) {
        task.query_address = moved(relocated, task.query, task.query_address);
        task.accumulator_address = moved(relocated, task.accumulator, task.accumulator_address);
        task.weights_address = moved(relocated, task.weights, task.weights_address);
        task.output_address = moved(relocated, task.output, task.output_address);
    }
    for (AttentionKeyValuePlacement& block : plan.key_values) {
        block.key_address = moved(relocated, block.key_tensor, block.key_address);
        block.value_address = moved(relocated, block.value_tensor, block.value_address);
    }
    for (Allocation& allocation : plan.schedule.allocations) {
        if (allocation.kind.is_home()) {
            allocation.address = moved(relocated, allocation.tensor, allocation.address);
        }
    }
    plan.schedule.peak_sram.clear();
    return {};
}

}  // namespace attention_detail

Result<void> relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan,
                                         std::uint32_t data_base, std::uint32_t data_limit) {
    if (!data_limit_within_sram(data_limit)) {
        return graph_error(
            fmt::format("attention relocation arena 0x{:x}..0x{:x} ends beyond tile SRAM at 0x{:x}",
                        data_base, data_limit, TARN21_DATA_LIMIT));
    }
    return attention_detail::relocate_attention_storage(parent.allocations, {}, parent.tile_count,
                                                        parent.phases.size(), plan, data_base,
                                                        data_limit);
}

Result<void> remap_attention_tensors(FlashAttentionPlan& plan, std::size_t base) {
    // Every identifier is at most the largest, so one check covers all additions.
    std::size_t largest = 0;
    const auto see = [&largest](TensorId tensor) { largest = std::max(largest, tensor.value); };
    for (const AttentionTaskPlacement& task : plan.tasks) {
        for (TensorId tensor :
             {task.query, task.accumulator, task.scores, task.weights, task.output}) {
            see(tensor);
        }
    }
    for (const AttentionKeyValuePlacement& block : plan.key_values) {
        see(block.key_tensor);
        see(block.value_tensor);
    }
    largest = std::max(largest, detail::largest_tensor(plan.schedule));
    if (!checked_add(largest, base)) {
        return graph_error("attention tensor ID overflow");
    }

    const auto shift = [base](TensorId& tensor) { tensor.value += base; };
    for (AttentionTaskPlacement& task : plan.tasks) {
        for (TensorId* tensor :
             {&task.query, &task.accumulator, &task.scores, &task.weights, &task.output}) {
            shift(*tensor);
        }
    }
    for (AttentionKeyValuePlacement& block : plan.key_values) {
        shift(block.key_tensor);
        shift(block.value_tensor);
    }
    detail::shift_tensors(plan.schedule, base);
    return {};
}

}  // namespace tarn
