// Shared fixtures of the GEMM tests: configurations and the invariants every plan obeys.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/live_overlaps.hpp"
#include "tarn/exchange/error.hpp"
#include "tarn/gemm.hpp"

namespace tarn::gemm_test {

// Returns the d-cube configuration with 64-column blocks and 32-column inner blocks over
// the ordinary high data range the callers of the planner use.
inline BlockedGemmConfig cube(std::uint16_t d, std::uint16_t row_block, std::uint16_t tiles,
                              GemmDataType data_type = GemmDataType::F32{}) {
    return BlockedGemmConfig{.rows = d,
                             .inner_dimension = d,
                             .columns = d,
                             .block_dimension = 64,
                             .inner_block_dimension = 32,
                             .row_block_dimension = row_block,
                             .tile_count = tiles,
                             .data_base = 0xa0000,
                             .data_limit = 0xe8000,
                             .data_type = data_type,
                             .retain_profile_metadata = true};
}

// The tensor bases of a plan, from its block counts.
struct TensorBases {
    std::size_t output;
    std::size_t scratch;
    std::size_t expanded;
    std::size_t evacuation;
};

inline TensorBases tensor_bases(const BlockedGemmPlan& plan) {
    const std::size_t output = plan.left.size() + plan.right.size();
    const std::size_t blocks = plan.output.size();
    return {output, output + blocks, output + 2 * blocks, output + 3 * blocks};
}

// Returns a description of every broken plan invariant: two allocations of one tile live
// at once on shared bytes (except an evacuated chunk's final place inside its own output
// block), transfers above one exchange transfer or without matching storage at both ends,
// commands whose operands have no storage, and output blocks of a block column that do not
// tile the rows.
inline std::vector<std::string> plan_violations(const BlockedGemmPlan& plan, std::uint16_t rows) {
    const Schedule& schedule = plan.schedule;
    const TensorBases bases = tensor_bases(plan);

    const auto chunk_inside_its_block = [&](const Allocation& chunk, const Allocation& block) {
        if (chunk.tensor.value < bases.evacuation || !chunk.kind.is_home() ||
            !block.kind.is_home()) {
            return false;
        }
        const std::size_t output_index = (chunk.tensor.value - bases.evacuation) / 2;
        return block.tensor.value == bases.output + output_index &&
               chunk.address >= block.address && chunk.end() <= block.end();
    };
    std::vector<std::string> violations =
        test_support::live_overlaps(schedule, chunk_inside_its_block);

    // Storage behind every transfer and command, looked up per (tensor, tile).
    std::map<std::pair<std::size_t, std::uint16_t>, std::vector<const Allocation*>> index;
    for (const Allocation& a : schedule.allocations) {
        index[{a.tensor.value, a.tile}].push_back(&a);
    }
    const auto first_of = [&](TensorId tensor, std::uint16_t tile,
                              auto&& accept) -> const Allocation* {
        const auto it = index.find({tensor.value, tile});
        if (it == index.end()) {
            return nullptr;
        }
        for (const Allocation* a : it->second) {
            if (accept(*a)) {
                return a;
            }
        }
        return nullptr;
    };
    for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
        const Phase& phase = schedule.phases[p];
        if (const auto* exchange = phase.exchange()) {
            for (const Transfer& t : exchange->transfers) {
                if (t.bytes > exchange::MAX_TRANSFER_WORDS * 4 || t.bytes == 0 ||
                    t.source_tile == t.destination_tile) {
                    violations.push_back(
                        fmt::format("phase {}: bad transfer of {} bytes", p, t.bytes));
                }
                const Allocation* source = first_of(
                    t.tensor, t.source_tile, [](const Allocation& a) { return a.kind.is_home(); });
                const Allocation* staged =
                    first_of(t.tensor, t.destination_tile, [&](const Allocation& a) {
                        return a.kind.staging() != nullptr && a.kind.staging()->phase == p;
                    });
                if (source == nullptr || source->size < t.bytes || staged == nullptr ||
                    staged->size != t.bytes) {
                    violations.push_back(fmt::format(
                        "phase {}: transfer of tensor {} lacks storage", p, t.tensor.value));
                }
            }
            continue;
        }
        for (const KernelCommand& command : phase.compute()->commands) {
            if (command.inputs.size() != 2 ||
                first_of(command.output, command.tile,
                         [](const Allocation& a) { return a.kind.is_home(); }) == nullptr) {
                violations.push_back(fmt::format("phase {}: bad output of a command", p));
            }
            for (const TensorId input : command.inputs) {
                const auto readable = [&](const Allocation& a) {
                    return a.kind.is_home() || (a.live_from < p && p <= a.live_until);
                };
                if (first_of(input, command.tile, readable) == nullptr) {
                    violations.push_back(
                        fmt::format("phase {}: input tensor {} unreadable on tile {}", p,
                                    input.value, command.tile));
                }
            }
        }
    }

    // Output blocks of every block column tile the rows without gaps.
    const std::size_t column_blocks =
        plan.output.empty() ? 0 : plan.output.back().block_column + std::size_t{1};
    for (std::size_t column = 0; column < column_blocks; ++column) {
        std::size_t next_row = 0;
        std::uint16_t smallest = UINT16_MAX;
        std::uint16_t largest = 0;
        for (const BlockPlacement& block : plan.output) {
            if (block.block_column != column) {
                continue;
            }
            if (block.row_start != next_row) {
                violations.push_back(
                    fmt::format("column {}: gap before row {}", column, block.row_start));
            }
            next_row = std::size_t{block.row_start} + block.rows;
            smallest = std::min(smallest, block.rows);
            largest = std::max(largest, block.rows);
        }
        if (next_row != rows || largest - smallest > 1) {
            violations.push_back(fmt::format("column {}: rows end at {}, sizes {}..{}", column,
                                             next_row, smallest, largest));
        }
    }
    return violations;
}

}  // namespace tarn::gemm_test
