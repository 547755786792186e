#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>

#include "compiler/lowering/exchange_phase.hpp"
#include "tarn/log.hpp"

namespace tarn {

Result<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges(
    const exchange::Topology& topology) const {
    AllocationIndex index(allocations);
    return lower_exchanges_with_index(topology, index);
}

namespace {

// Lowers exchange phase `phase`, which depends only on the schedule and the index.
Result<LoweredExchangePhase> lower_exchange_phase(
    const Schedule& schedule, std::size_t phase, const Phase::Exchange& exchange,
    const exchange::Topology& topology, const AllocationIndex& index,
    const lowering::StagingBuckets& buckets, std::vector<exchange::PlanProgramBuilder>& builders) {
    // A transfer to a tile the schedule does not have would get a stream but no program to
    // run it, so the schedule's tile count bounds both ends, not the card's.
    auto groups = lowering::group_transfers(exchange.transfers, schedule.tile_count);
    if (!groups) {
        return std::unexpected(groups.error());
    }
    auto classes = lowering::colour_groups(*groups);
    if (!classes) {
        return std::unexpected(classes.error());
    }
    const lowering::StagingAvailability staging(index, phase);
    auto slots = lowering::order_slots(phase, *groups, std::move(*classes), staging);
    if (!slots) {
        return std::unexpected(slots.error());
    }
    const lowering::PhaseStagings stagings(schedule.allocations, buckets.of(phase));
    return lowering::encode_slots(phase, *groups, *slots, index, stagings, topology,
                                  schedule.tile_count, builders);
}

}  // namespace

Result<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges_with_index(
    const exchange::Topology& topology, const AllocationIndex& index) const {
    if (topology.tile_count() < tile_count) {
        return graph_error("exchange topology has too few tiles");
    }
    std::vector<std::size_t> exchange_phases;
    for (std::size_t i = 0; i < phases.size(); ++i) {
        if (phases[i].exchange() != nullptr) {
            exchange_phases.push_back(i);
        }
    }
    // Phases are independent, so they are lowered side by side and then taken in phase
    // order: the result, and which error is reported first, do not depend on the workers.
    const lowering::StagingBuckets buckets(allocations, phases.size());
    std::vector<Result<LoweredExchangePhase>> results(exchange_phases.size());
    // Stream builders reused by every phase a worker lowers.
    tbb::enumerable_thread_specific<std::vector<exchange::PlanProgramBuilder>> builders;
    auto lower_one = [&](std::size_t e) {
        const std::size_t phase = exchange_phases[e];
        results[e] = lower_exchange_phase(*this, phase, *phases[phase].exchange(), topology, index,
                                          buckets, builders.local());
    };
    // Debug events describe every group; they come in phase order only when the phases are
    // lowered one after another, and that path formats every row anyway.
    if (log::enabled(log::Level::Debug)) {
        for (std::size_t e = 0; e < exchange_phases.size(); ++e) {
            lower_one(e);
        }
    } else {
        tbb::parallel_for(std::size_t{0}, exchange_phases.size(), lower_one);
    }
    std::vector<LoweredExchangePhase> lowered;
    lowered.reserve(results.size());
    std::uint64_t launches = 0;
    for (Result<LoweredExchangePhase>& result : results) {
        if (!result) {
            return std::unexpected(std::move(result.error()));
        }
        launches += result->cost.launches;
        lowered.push_back(std::move(*result));
    }
    log::info(log::COMPILER_TARGET, "lowered exchange schedule", "phases", lowered.size(),
              "launches", launches);
    return lowered;
}

}  // namespace tarn
