// Deferring a layer's output: the next transition reads the accumulators where the GEMM
// left them, so the evacuation and the output copy are cut off.
#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "mlp_internal.hpp"
#include "tarn/lowering.hpp"

namespace tarn::mlp_detail {

Result<std::vector<BlockPlacement>> defer_single_wave_output(BlockedGemmPlan& plan) {
    Schedule& schedule = plan.schedule;
    // A second wave would reuse the accumulators before the transition could read them.
    if (plan.output.size() > schedule.tile_count || schedule.phases.size() < 3) {
        return graph_error("MLP accumulator forwarding requires a single-wave GEMM");
    }
    // The last two phases of a GEMM plan are the evacuation and the copy; the phase before
    // them is the last GEMM phase, one command per output block in output order.
    const std::size_t evacuation_phase = schedule.phases.size() - 2;
    const Phase::Compute* last_gemm = schedule.phases[evacuation_phase - 1].compute();
    if (last_gemm == nullptr || last_gemm->commands.size() != plan.output.size()) {
        return graph_error("MLP could not identify the final GEMM accumulator phase");
    }

    // The first Home allocation of every accumulator, found in one pass.
    std::unordered_map<TensorLocation, std::size_t, TensorLocationHash> accumulators;
    accumulators.reserve(last_gemm->commands.size());
    for (const KernelCommand& command : last_gemm->commands) {
        accumulators.try_emplace(TensorLocation{command.output, command.tile}, NO_ALLOCATION);
    }
    std::size_t unresolved = accumulators.size();
    for (std::size_t i = 0; i < schedule.allocations.size() && unresolved > 0; ++i) {
        const Allocation& allocation = schedule.allocations[i];
        if (!allocation.kind.is_home()) {
            continue;
        }
        auto found = accumulators.find(TensorLocation{allocation.tensor, allocation.tile});
        if (found != accumulators.end() && found->second == NO_ALLOCATION) {
            found->second = i;
            --unresolved;
        }
    }

    std::vector<BlockPlacement> placements;
    placements.reserve(plan.output.size());
    // The transition that reads the accumulators takes the two phases after the shortened
    // plan; the accumulators must stay theirs until its compute phase is over.
    const std::size_t read_until = evacuation_phase + 2;
    for (std::size_t i = 0; i < plan.output.size(); ++i) {
        const KernelCommand& command = last_gemm->commands[i];
        const std::size_t index =
            accumulators.find(TensorLocation{command.output, command.tile})->second;
        if (index == NO_ALLOCATION) {
            return graph_error("MLP accumulator has no home allocation");
        }
        Allocation& accumulator = schedule.allocations[index];
        accumulator.live_until = std::max(accumulator.live_until, read_until);
        BlockPlacement placement = plan.output[i];
        placement.tensor = command.output;
        placement.tile = command.tile;
        placement.address = accumulator.address;
        placements.push_back(placement);
    }

    std::unordered_set<std::size_t> output_tensors;
    output_tensors.reserve(plan.output.size());
    // The GEMM numbers its output blocks in one run: most allocations fall outside it and
    // need no lookup.
    std::size_t lowest = SIZE_MAX;
    std::size_t highest = 0;
    for (const BlockPlacement& output : plan.output) {
        output_tensors.insert(output.tensor.value);
        lowest = std::min(lowest, output.tensor.value);
        highest = std::max(highest, output.tensor.value);
    }
    std::erase_if(schedule.allocations, [&](const Allocation& allocation) {
        const std::size_t tensor = allocation.tensor.value;
        return allocation.live_from >= evacuation_phase ||
               (tensor >= lowest && tensor <= highest && output_tensors.contains(tensor));
    });
    schedule.phases.erase(schedule.phases.begin() + static_cast<std::ptrdiff_t>(evacuation_phase),
                          schedule.phases.end());
    return placements;
}

}  // namespace tarn::mlp_detail
