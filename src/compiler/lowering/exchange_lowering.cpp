#include "compiler/lowering/exchange_phase.hpp"
#include "tarn/log.hpp"

namespace tarn {

const std::shared_ptr<const std::vector<std::uint32_t>>& shared_inactive_exchange_row() {
    static const std::shared_ptr<const std::vector<std::uint32_t>> row =
        std::make_shared<const std::vector<std::uint32_t>>(INACTIVE_EXCHANGE_ROW.begin(),
                                                           INACTIVE_EXCHANGE_ROW.end());
    return row;
}

std::vector<std::uint32_t> LoweredExchangeEpoch::row_for(std::uint16_t tile) const {
    auto found = tile_rows.find(tile);
    if (found == tile_rows.end()) {
        return {INACTIVE_EXCHANGE_ROW.begin(), INACTIVE_EXCHANGE_ROW.end()};
    }
    return found->second;
}

Result<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges(
    const exchange::Topology& topology) const {
    AllocationIndex index(allocations);
    return lower_exchanges_with_index(topology, index);
}

Result<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges_with_index(
    const exchange::Topology& topology, const AllocationIndex& index) const {
    if (topology.tile_count() < tile_count) {
        return graph_error("exchange topology has too few tiles");
    }
    lowering::StagingAvailability staging(allocations, phases.size());
    std::vector<LoweredExchangePhase> lowered;
    std::uint64_t launches = 0;
    for (std::size_t i = 0; i < phases.size(); ++i) {
        if (auto entered = staging.enter(i); !entered) {
            return std::unexpected(entered.error());
        }
        const Phase::Exchange* exchange = phases[i].exchange();
        if (exchange == nullptr) {
            continue;
        }
        // A transfer to a tile the schedule does not have would get a stream but no
        // program to run it, so the schedule's tile count bounds both ends, not the card's.
        auto groups = lowering::group_transfers(exchange->transfers, tile_count);
        if (!groups) {
            return std::unexpected(groups.error());
        }
        auto classes = lowering::colour_groups(*groups);
        if (!classes) {
            return std::unexpected(classes.error());
        }
        auto slots = lowering::order_slots(i, *groups, std::move(*classes), staging, index);
        if (!slots) {
            return std::unexpected(slots.error());
        }
        auto phase = lowering::encode_slots(i, *groups, *slots, staging, index, topology);
        if (!phase) {
            return std::unexpected(phase.error());
        }
        launches += phase->cost.launches;
        lowered.push_back(std::move(*phase));
    }
    log::info(log::COMPILER_TARGET, "lowered exchange schedule", "phases", lowered.size(),
              "launches", launches);
    return lowered;
}

}  // namespace tarn
