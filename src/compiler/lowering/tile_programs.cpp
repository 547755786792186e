#include <fmt/format.h>

#include <unordered_map>

#include "tarn/log.hpp"
#include "tarn/lowering.hpp"

namespace tarn {

namespace {

using SharedRow = std::shared_ptr<const std::vector<std::uint32_t>>;

// Pushes one Exchange step per program for every epoch of `phase`. Each stream is shared
// by pointer; tiles without one all point at the one inactive row.
void push_exchange_steps(std::vector<LoweredTileProgram>& programs, std::size_t phase,
                         const LoweredExchangePhase& lowered) {
    for (std::size_t e = 0; e < lowered.epochs.size(); ++e) {
        const auto& tile_rows = lowered.epochs[e].tile_rows;
        auto row = tile_rows.begin();
        for (LoweredTileProgram& program : programs) {
            // Both sides ascend by tile, so one merged walk pairs them.
            while (row != tile_rows.end() && row->first < program.tile) {
                ++row;
            }
            SharedRow shared = shared_inactive_exchange_row();
            if (row != tile_rows.end() && row->first == program.tile) {
                shared = std::make_shared<const std::vector<std::uint32_t>>(row->second);
            }
            program.steps.push_back(LoweredTileStep::Exchange{phase, e, std::move(shared)});
        }
    }
}

// Pushes the Compute steps of one compute phase in command order, then an IdleCompute
// step for every tile without a command, in tile order.
Result<void> push_compute_steps(std::vector<LoweredTileProgram>& programs, std::size_t phase,
                                const Phase::Compute& compute, std::uint16_t tile_count,
                                const AllocationIndex& index) {
    std::vector<bool> active(programs.size(), false);
    for (const KernelCommand& command : compute.commands) {
        if (command.tile >= tile_count) {
            return graph_error(fmt::format("compute command tile {} exceeds tile count {}",
                                           command.tile, tile_count));
        }
        active[command.tile] = true;
        auto output_address = index.home_address(command.output, command.tile);
        if (!output_address) {
            return std::unexpected(output_address.error());
        }
        std::vector<std::uint32_t> input_addresses;
        input_addresses.reserve(command.inputs.size());
        for (TensorId input : command.inputs) {
            auto address = index.compute_input_address(input, command.tile, phase);
            if (!address) {
                return std::unexpected(address.error());
            }
            input_addresses.push_back(*address);
        }
        auto lowered = std::make_shared<const LoweredComputeCommand>(
            LoweredComputeCommand{compute.op, phase, command.output, command.inputs,
                                  *output_address, std::move(input_addresses), command.arguments,
                                  command.specialization, command.metadata});
        programs[command.tile].steps.push_back(LoweredTileStep::Compute{std::move(lowered)});
    }
    for (std::size_t tile = 0; tile < programs.size(); ++tile) {
        if (!active[tile]) {
            programs[tile].steps.push_back(LoweredTileStep::IdleCompute{compute.op, phase});
        }
    }
    return {};
}

}  // namespace

Result<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs(
    const exchange::Topology& topology) const {
    AllocationIndex index(allocations);
    auto exchanges = lower_exchanges_with_index(topology, index);
    if (!exchanges) {
        return std::unexpected(exchanges.error());
    }
    std::unordered_map<std::size_t, const LoweredExchangePhase*> by_phase;
    by_phase.reserve(exchanges->size());
    for (const LoweredExchangePhase& lowered : *exchanges) {
        by_phase.emplace(lowered.phase, &lowered);
    }

    std::vector<LoweredTileProgram> programs(tile_count);
    for (std::size_t tile = 0; tile < programs.size(); ++tile) {
        programs[tile].tile = static_cast<std::uint16_t>(tile);  // tile < tile_count: fits
    }
    for (std::size_t i = 0; i < phases.size(); ++i) {
        if (phases[i].exchange() != nullptr) {
            auto found = by_phase.find(i);
            if (found == by_phase.end()) {
                return graph_error(fmt::format("missing lowered exchange phase {}", i));
            }
            push_exchange_steps(programs, i, *found->second);
        } else if (const Phase::Compute* compute = phases[i].compute()) {
            auto pushed = push_compute_steps(programs, i, *compute, tile_count, index);
            if (!pushed) {
                return std::unexpected(pushed.error());
            }
        }
    }
    log::info(log::COMPILER_TARGET, "lowered per-tile programs", "tiles", programs.size());
    return programs;
}

}  // namespace tarn
