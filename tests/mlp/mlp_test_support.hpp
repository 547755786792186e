// Shared fixtures of the MLP tests: configurations and the invariants every MLP plan obeys.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/live_overlaps.hpp"
#include "tarn/exchange/error.hpp"
#include "tarn/mlp.hpp"
#include "tarn/verify.hpp"

namespace tarn::mlp_test {

// Returns an MLP of square 64-column blocks (inner block 64) over the high data range,
// the row block from the tuning.
inline BlockedMlpConfig mlp(std::uint16_t layers, std::uint16_t batch, std::uint16_t width,
                            std::uint16_t tiles, GemmDataType data_type = GemmDataType::F32{}) {
    const auto row_block = choose_gemm_row_block_for(batch, 64, width, 64, tiles, data_type);
    return BlockedMlpConfig{.batch = batch,
                            .width = width,
                            .layers = layers,
                            .block_dimension = 64,
                            .inner_block_dimension = 64,
                            .row_block_dimension = row_block.value_or(0),
                            .tile_count = tiles,
                            .data_base = 0xa0000,
                            .data_limit = 0xe8000,
                            .data_type = data_type};
}

// Returns the compute phases whose first command runs `operation`, by phase index.
inline std::vector<std::size_t> phases_starting_with(const Schedule& schedule,
                                                     std::string_view operation) {
    std::vector<std::size_t> found;
    for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
        const auto* compute = schedule.phases[p].compute();
        if (compute != nullptr && !compute->commands.empty() &&
            compute->commands.front().specialization.operation == operation) {
            found.push_back(p);
        }
    }
    return found;
}

// Returns a description of every broken invariant of an MLP schedule: two allocations of
// one tile live at once on shared bytes (views aside: storage of another tensor that lies
// inside a block of `view_containers` on the same tile, which is how an evacuated row
// chunk's final place sits inside its output block), transfers beyond one exchange
// transfer or without storage at both ends, and commands whose output has no Home
// allocation on their tile or whose inputs are unreadable there.
inline std::vector<std::string> schedule_violations(const Schedule& schedule,
                                                    const std::set<std::size_t>& view_containers) {
    const auto is_view_in = [&](const Allocation& view, const Allocation& block) {
        return view.kind.is_home() && block.kind.is_home() &&
               view_containers.contains(block.tensor.value) && view.address >= block.address &&
               view.end() <= block.end();
    };
    std::vector<std::string> violations = test_support::live_overlaps(schedule, is_view_in);

    const auto key = [](TensorId tensor, std::uint16_t tile) {
        return (std::uint64_t{tensor.value} << 16) | tile;
    };
    std::unordered_map<std::uint64_t, std::vector<const Allocation*>> index;
    index.reserve(schedule.allocations.size());
    for (const Allocation& a : schedule.allocations) {
        index[key(a.tensor, a.tile)].push_back(&a);
    }
    const auto any_of = [&](TensorId tensor, std::uint16_t tile, auto&& accept) {
        const auto it = index.find(key(tensor, tile));
        return it != index.end() && std::any_of(it->second.begin(), it->second.end(),
                                                [&](const Allocation* a) { return accept(*a); });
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
                const bool sourced = any_of(t.tensor, t.source_tile, [&](const Allocation& a) {
                    return a.kind.is_home() && a.size >= t.bytes;
                });
                const bool staged = any_of(t.tensor, t.destination_tile, [&](const Allocation& a) {
                    return a.kind.staging() != nullptr && a.kind.staging()->phase == p &&
                           a.size == t.bytes && a.live_from == p;
                });
                if (!sourced || !staged) {
                    violations.push_back(fmt::format(
                        "phase {}: transfer of tensor {} lacks storage", p, t.tensor.value));
                }
            }
            continue;
        }
        for (const KernelCommand& command : phase.compute()->commands) {
            if (command.inputs.size() != 2 ||
                !any_of(command.output, command.tile,
                        [](const Allocation& a) { return a.kind.is_home(); })) {
                violations.push_back(
                    fmt::format("phase {}: output tensor {} has no home on tile {}", p,
                                command.output.value, command.tile));
            }
            for (const TensorId input : command.inputs) {
                const auto readable = [&](const Allocation& a) {
                    return a.kind.is_home() || (a.live_from < p && p <= a.live_until);
                };
                if (!any_of(input, command.tile, readable)) {
                    violations.push_back(
                        fmt::format("phase {}: input tensor {} unreadable on tile {}", p,
                                    input.value, command.tile));
                }
            }
        }
    }
    return violations;
}

// Returns the source tensors of the MLP's final transition: the last layer's output
// blocks, inside which that layer's evacuated chunks land.
inline std::set<std::size_t> final_sources(const Schedule& schedule) {
    std::set<std::size_t> sources;
    if (const auto* last = schedule.phases.empty() ? nullptr : schedule.phases.back().compute()) {
        for (const KernelCommand& command : last->commands) {
            sources.insert(command.inputs.front().value);
        }
    }
    return sources;
}

// Returns every hazard the verifier finds, uncapped, so a failing case shows them all.
inline std::vector<Hazard> hazards(const Schedule& schedule) {
    return verify_schedule(schedule,
                           VerifyOptions{.max_hazards = std::numeric_limits<std::size_t>::max()});
}

}  // namespace tarn::mlp_test
