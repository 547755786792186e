// Re-planning a blocked GEMM against a parent schedule's memory: tile rotation, then every
// block moved into free SRAM of the memory policy's arenas.
#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "compiler/gemm/compose/compose_support.hpp"
#include "tarn/checked.hpp"
#include "tarn/gemm_compose.hpp"

namespace tarn {

namespace {

// One left, output or right block of the plan on its way to its new address.
struct BlockRegion {
    TensorId tensor;
    std::uint16_t tile{};
    std::uint32_t old_address{};
    std::uint32_t size{};
    MemoryPlacement placement{MemoryPlacement::Low};
    bool resident{};
    std::uint32_t new_address{};
};

std::uint16_t rotation_for(const Schedule& parent, const BlockedGemmPlan& plan,
                           const BlockedGemmConfig& config, const MemoryPolicy& memory) {
    const std::uint32_t weight_bytes = config.data_type.weight_element_bytes();
    return std::visit(
        [&](const auto& rule) -> std::uint16_t {
            using Rule = std::decay_t<decltype(rule)>;
            if constexpr (std::is_same_v<Rule, ResidentTileAssignment::Fixed>) {
                return 0;
            } else if constexpr (std::is_same_v<Rule, ResidentTileAssignment::WindowBalanced>) {
                return choose_resident_tile_rotation_in_arenas(
                    parent, plan.right, weight_bytes, memory.resident, rule.allocation_start);
            } else {
                return choose_resident_tile_rotation_in_arenas(parent, plan.right, weight_bytes,
                                                               memory.resident, 0);
            }
        },
        memory.resident_tile_assignment.value);
}

// Returns the regions of the plan's blocks, left, output, then right, largest first; a
// stable sort keeps that order among equal sizes, so addresses never depend on the
// standard library's sorting algorithm.
Result<std::vector<BlockRegion>> block_regions(const BlockedGemmPlan& plan,
                                               std::uint32_t weight_element_bytes) {
    std::vector<BlockRegion> regions;
    regions.reserve(plan.left.size() + plan.output.size() + plan.right.size());
    const auto add = [&](const BlockPlacement& block, std::uint32_t element_bytes,
                         MemoryPlacement placement, bool resident) -> Result<void> {
        const auto size =
            narrow<std::uint32_t>(std::uint64_t{block.rows} * block.columns * element_bytes);
        if (!size) {
            return memory_error("GEMM block size overflow");
        }
        regions.push_back(BlockRegion{.tensor = block.tensor,
                                      .tile = block.tile,
                                      .old_address = block.address,
                                      .size = *size,
                                      .placement = placement,
                                      .resident = resident});
        return {};
    };
    for (const BlockPlacement& block : plan.left) {
        if (auto added = add(block, 2, MemoryPlacement::Low, false); !added) {
            return std::unexpected(std::move(added.error()));
        }
    }
    for (const BlockPlacement& block : plan.output) {
        if (auto added = add(block, 2, MemoryPlacement::Low, false); !added) {
            return std::unexpected(std::move(added.error()));
        }
    }
    for (const BlockPlacement& block : plan.right) {
        if (auto added = add(block, weight_element_bytes, MemoryPlacement::High, true); !added) {
            return std::unexpected(std::move(added.error()));
        }
    }
    std::stable_sort(regions.begin(), regions.end(),
                     [](const BlockRegion& a, const BlockRegion& b) { return a.size > b.size; });
    return regions;
}

// Places every region, in order, against the occupancy table its lifetime calls for, and
// records each placed block in both tables so later regions avoid it.
Result<void> place_regions(std::vector<BlockRegion>& regions, const MemoryPolicy& memory,
                           OccupiedSnapshot& occupied_current, OccupiedSnapshot& occupied_all) {
    for (BlockRegion& region : regions) {
        // A weight is resident for the whole program, so it must miss everything the
        // parent ever uses; a transient block may reuse storage whose lifetime has ended.
        OccupiedSnapshot& own = region.resident ? occupied_all : occupied_current;
        OccupiedSnapshot& other = region.resident ? occupied_current : occupied_all;
        const auto address = allocate_from_occupied_arenas(
            own[region.tile], region.size, region.resident ? memory.resident : memory.transient, 32,
            region.placement);
        if (!address) {
            return memory_error(fmt::format("cannot place {}-byte {} GEMM tensor {} on tile {}: {}",
                                            region.size, region.resident ? "resident" : "transient",
                                            region.tensor.value, region.tile,
                                            address.error().to_string()));
        }
        const auto end = checked_add(*address, region.size);
        if (!end) {
            return memory_error("appended GEMM allocation address overflow");
        }
        // A transient block may land over parent storage that is dead by now but still in
        // the all-time table; merging keeps that table sorted and disjoint, which its
        // binary searches need, and a weight placed later still sees the block.
        gemm_detail::insert_merged(other[region.tile], OccupiedInterval{*address, *end});
        region.new_address = *address;
    }
    return {};
}

// Moves every Home allocation at or above data_base: a block's own allocation to the
// block's new address, any other allocation inside a block (the final place of an
// evacuated output chunk) by the same distance as that block.
void relocate_allocations(BlockedGemmPlan& plan, const BlockedGemmConfig& config,
                          const std::vector<BlockRegion>& regions,
                          const std::vector<std::size_t>& region_of_tensor) {
    constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    // Regions by (tile, old address); the blocks of one tile were packed without overlap,
    // so at most one region contains a given allocation and a binary search finds it.
    std::vector<std::size_t> by_place(regions.size());
    for (std::size_t i = 0; i < regions.size(); ++i) {
        by_place[i] = i;
    }
    const auto place_less = [&](std::size_t a, std::size_t b) {
        return std::pair(regions[a].tile, regions[a].old_address) <
               std::pair(regions[b].tile, regions[b].old_address);
    };
    std::sort(by_place.begin(), by_place.end(), place_less);

    for (Allocation& allocation : plan.schedule.allocations) {
        if (!allocation.kind.is_home() || allocation.address < config.data_base) {
            continue;
        }
        if (allocation.tensor.value < region_of_tensor.size() &&
            region_of_tensor[allocation.tensor.value] != NONE) {
            allocation.address = regions[region_of_tensor[allocation.tensor.value]].new_address;
            continue;
        }
        auto after = std::upper_bound(by_place.begin(), by_place.end(), allocation,
                                      [&](const Allocation& a, std::size_t r) {
                                          return std::pair(a.tile, a.address) <
                                                 std::pair(regions[r].tile, regions[r].old_address);
                                      });
        if (after == by_place.begin()) {
            continue;
        }
        const BlockRegion& region = regions[*(after - 1)];
        if (region.tile == allocation.tile &&
            allocation.end() <= std::uint64_t{region.old_address} + region.size) {
            // Inside the old block, so the offset is below the block size and the new
            // address stays below the block's checked new end.
            allocation.address = region.new_address + (allocation.address - region.old_address);
        }
    }
}

}  // namespace

Result<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(
    const Schedule& parent, const BlockedGemmConfig& config, const MemoryPolicy& memory) {
    // Left and output regions are sized at 2 bytes per element: 4-byte blocks would be
    // moved into holes half their size.
    if (config.data_type.is<GemmDataType::F32>()) {
        return graph_error("appended GEMM requires an FP16 GEMM");
    }
    // The occupancy tables have one list per parent tile.
    if (config.tile_count > parent.tile_count) {
        return graph_error(fmt::format("appended GEMM needs {} tiles but the schedule has {}",
                                       config.tile_count, parent.tile_count));
    }
    auto plan = plan_blocked_gemm(config);
    if (!plan) {
        return std::unexpected(std::move(plan.error()));
    }
    if (auto rotated = rotate_gemm_plan_tiles(*plan, rotation_for(parent, *plan, config, memory));
        !rotated) {
        return std::unexpected(std::move(rotated.error()));
    }
    auto regions = block_regions(*plan, config.data_type.weight_element_bytes());
    if (!regions) {
        return std::unexpected(std::move(regions.error()));
    }
    const auto span = gemm_detail::arena_span(memory.resident, memory.transient);
    if (!span) {
        return memory_error("appended GEMM requires at least one SRAM arena");
    }
    // Blocks are moved anywhere inside the arenas: they must be tile SRAM.
    if (auto valid = memory.validate(); !valid) {
        return std::unexpected(std::move(valid.error()));
    }

    const std::size_t parent_end = parent.phases.size();
    OccupiedSnapshot occupied_current = occupied_intervals_by_tile(
        parent.allocations, parent.tile_count, parent_end, LIVE_FOREVER, span->base, span->limit);
    OccupiedSnapshot occupied_all = occupied_intervals_by_tile(
        parent.allocations, parent.tile_count, 0, LIVE_FOREVER, span->base, span->limit);

    constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    std::size_t tensor_bound = 0;
    for (const BlockRegion& region : *regions) {
        tensor_bound = std::max(tensor_bound, region.tensor.value + 1);
    }
    std::vector<std::size_t> region_of_tensor(tensor_bound, NONE);
    for (std::size_t i = 0; i < regions->size(); ++i) {
        region_of_tensor[(*regions)[i].tensor.value] = i;
    }
    // What stays where the plan put it (accumulators, expanded weights, evacuation views)
    // is occupied in both tables. Every such tile is below config.tile_count.
    for (const Allocation& allocation : plan->schedule.allocations) {
        const bool movable = allocation.tensor.value < tensor_bound &&
                             region_of_tensor[allocation.tensor.value] != NONE;
        if (!allocation.kind.is_home() || movable || allocation.tile >= parent.tile_count) {
            continue;
        }
        const std::uint32_t start = std::max(allocation.address, span->base);
        const auto end =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(allocation.end(), span->limit));
        if (start < end) {
            occupied_current[allocation.tile].push_back(OccupiedInterval{start, end});
            occupied_all[allocation.tile].push_back(OccupiedInterval{start, end});
        }
    }
    merge_occupied_intervals(occupied_current);
    merge_occupied_intervals(occupied_all);
    // The plan stages its operands and evacuated rows in the exchange window while its
    // blocks are live, and the composers stage there too.
    gemm_detail::reserve_exchange_window(occupied_current, span->base, span->limit);
    gemm_detail::reserve_exchange_window(occupied_all, span->base, span->limit);

    if (auto placed = place_regions(*regions, memory, occupied_current, occupied_all); !placed) {
        return std::unexpected(std::move(placed.error()));
    }
    for (auto* blocks : {&plan->left, &plan->right, &plan->output}) {
        for (BlockPlacement& block : *blocks) {
            block.address = (*regions)[region_of_tensor[block.tensor.value]].new_address;
        }
    }
    relocate_allocations(*plan, config, *regions, region_of_tensor);
    return plan;
}

}  // namespace tarn
