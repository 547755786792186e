/*
 * Runs a lowered schedule on an EmulatedCard one phase at a time. For an exchange phase it either
 * copies tensors straight between tile SRAM images at the addresses the lowering resolved
 * (Transfer mode) or drives each epoch through the fabric model. It then advances every tile
 * program's cursor over that phase's steps, running compute commands through the standard host
 * kernel registry in parallel across tiles. Each operand is resolved to an allocation (a staging
 * buffer live in the phase, otherwise the home allocation) and checked against the address the
 * program carries before the kernel sees its sizes. The first error ends the run.
 */
#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "compiler/lowering/exchange_phase.hpp"
#include "emulator/fabric/strict_exchange.hpp"
#include "emulator/kernel_registry.hpp"
#include "tarn/emulate.hpp"

namespace tarn {

namespace {

using emulator::KernelCall;
using emulator::KernelRegistry;

// The step is tested as an exchange, then as a compute step, and otherwise read as an idle compute
// step.
std::size_t step_phase(const LoweredTileStep& step) noexcept {
    if (const auto exchange = step.exchange()) {
        return exchange->phase;
    }
    if (const auto compute = step.compute()) {
        return compute->command->phase;
    }
    return step.idle_compute()->phase;
}

EmulationResult<void> check_range(std::uint16_t tile, std::size_t phase, std::uint32_t address,
                                  std::uint64_t bytes, std::string_view what) {
    // The sum is taken in 64 bits, so an address near 2^32 plus a size cannot wrap below the SRAM
    // size. A range ending exactly at the SRAM size passes.
    if (std::uint64_t{address} + bytes > EMULATED_TILE_SRAM_BYTES) {
        return emulation_error(
            fmt::format("phase {}, tile {}: {} of {} bytes at 0x{:x} passes "
                        "the end of tile SRAM",
                        phase, tile, what, bytes, address));
    }
    return {};
}

// Moves every group of an exchange phase from the address its source reads to the staging
// addresses its destinations land in, as the lowering resolved them, in slot order: a
// tile that forwards a copy it received earlier in the phase forwards what it received.
EmulationResult<void> run_transfers(EmulatedCard& card, const Schedule& schedule, std::size_t phase,
                                    const LoweredExchangePhase& lowered,
                                    const AllocationIndex& index,
                                    const lowering::StagingBuckets& buckets) {
    const lowering::PhaseStagings stagings(schedule.allocations, buckets.of(phase));
    for (const LoweredExchangeEpoch& epoch : lowered.epochs) {
        for (const LoweredExchangeGroup& group : epoch.groups) {
            const lowering::PendingGroup pending{group.source_tile, group.tensor, group.bytes,
                                                 group.destination_tiles};
            // The sending tile's address follows the lowering's own rule for this phase, so the
            // emulator reads where the device program would.
            auto source = lowering::source_address(phase, pending, index);
            if (!source) {
                return emulation_error(
                    fmt::format("phase {}: {}", phase, source.error().to_string()));
            }
            if (auto in = check_range(group.source_tile, phase, *source, group.bytes,
                                      fmt::format("sent tensor {}", group.tensor.value));
                !in) {
                return in;
            }
            auto from = card.sram(group.source_tile);
            if (!from) {
                return std::unexpected(from.error());
            }
            const std::span<const lowering::PhaseStagings::Entry> landed =
                stagings.of(group.tensor);
            // The cursor into the sorted staging entries only moves forward, so destinations must
            // come in ascending tile order. With destinations 3 and 7 and entries on tiles 1, 3
            // and 7, it skips 1 and matches 3, then 7. A destination with no entry, or one listed
            // out of order, is reported as having no staging allocation.
            auto staged = landed.begin();
            for (std::uint16_t destination : group.destination_tiles) {
                while (staged != landed.end() && staged->tile < destination) {
                    ++staged;
                }
                if (staged == landed.end() || staged->tile != destination) {
                    return emulation_error(
                        fmt::format("phase {}: tensor {} has no staging allocation on tile {}",
                                    phase, group.tensor.value, destination));
                }
                if (auto in = check_range(destination, phase, staged->address, group.bytes,
                                          fmt::format("received tensor {}", group.tensor.value));
                    !in) {
                    return in;
                }
                auto to = card.sram(destination);
                if (!to) {
                    return std::unexpected(to.error());
                }
                // The copy lands at once, so a later group that reads from this destination sees
                // what arrived here, which is how slot order gives forwarding. memmove allows
                // source and destination to share one tile's image.
                std::memmove(to->data() + staged->address, from->data() + *source, group.bytes);
            }
        }
    }
    return {};
}

// The allocation a compute command's operand resolves to: the lowering's rule, kept here
// with the allocation itself so that a kernel learns its buffer's size.
const Allocation* home_allocation(const AllocationIndex& index, TensorId tensor,
                                  std::uint16_t tile) {
    // Takes the first home allocation among the tensor's candidates on the tile, or null when
    // there is none.
    AllocationCandidates candidates = index.at(tensor, tile);
    while (const Allocation* allocation = candidates.next()) {
        if (allocation->kind.is_home()) {
            return allocation;
        }
    }
    return nullptr;
}

const Allocation* input_allocation(const AllocationIndex& index, TensorId tensor,
                                   std::uint16_t tile, std::size_t phase) {
    AllocationCandidates candidates = index.at(tensor, tile);
    while (const Allocation* allocation = candidates.next()) {
        // live_from < phase leaves out the phase the staging buffer becomes live in. One live from
        // 4 until 6 serves commands of phases 5 and 6; otherwise the home allocation is used.
        if (allocation->kind.staging() != nullptr && allocation->live_from < phase &&
            allocation->live_until >= phase) {
            return allocation;
        }
    }
    return home_allocation(index, tensor, tile);
}

// Resolves an operand's buffer, checking it against the address the program carries.
EmulationResult<std::uint32_t> operand_bytes(const Allocation* allocation, TensorId tensor,
                                             std::uint32_t address, std::uint16_t tile,
                                             std::size_t phase) {
    if (allocation == nullptr) {
        return emulation_error(fmt::format("phase {}, tile {}: tensor {} has no allocation", phase,
                                           tile, tensor.value));
    }
    // The program's address must equal the allocation's exactly. The size returned is the whole
    // allocation's, which each kernel checks against its own shape.
    if (allocation->address != address) {
        return emulation_error(fmt::format(
            "phase {}, tile {}: the program addresses tensor {} at 0x{:x}, its allocation "
            "lies at 0x{:x}",
            phase, tile, tensor.value, address, allocation->address));
    }
    if (auto in = check_range(tile, phase, address, allocation->size,
                              fmt::format("tensor {}", tensor.value));
        !in) {
        return std::unexpected(in.error());
    }
    return allocation->size;
}

EmulationResult<void> run_command(EmulatedCard& card, const LoweredComputeCommand& command,
                                  std::uint16_t tile, const AllocationIndex& index,
                                  const KernelRegistry& registry) {
    const std::size_t phase = command.phase;
    const std::string_view name = command.specialization->operation.view();
    // The kernel is looked up by the specialization's operation name, and an unknown name fails
    // before any operand is resolved.
    const emulator::HostKernel kernel = registry.find(name);
    if (kernel == nullptr) {
        return emulation_error(
            fmt::format("phase {}, tile {}: no host kernel for \"{}\"", phase, tile, name));
    }
    // Inputs and their addresses are paired by index below, so the two counts must match.
    if (command.inputs.size() != command.input_addresses.size()) {
        return emulation_error(
            fmt::format("phase {}, tile {}: \"{}\" has {} inputs and {} "
                        "input addresses",
                        phase, tile, name, command.inputs.size(), command.input_addresses.size()));
    }
    // The output always resolves to the home allocation, never to a staging buffer.
    auto output = operand_bytes(home_allocation(index, command.output, tile), command.output,
                                command.output_address, tile, phase);
    if (!output) {
        return std::unexpected(output.error());
    }
    // Sizes are kept in input order, matching the command's input addresses.
    InlineVector<std::uint32_t, 2> inputs;
    for (std::size_t i = 0; i < command.inputs.size(); ++i) {
        auto input = operand_bytes(input_allocation(index, command.inputs[i], tile, phase),
                                   command.inputs[i], command.input_addresses[i], tile, phase);
        if (!input) {
            return std::unexpected(input.error());
        }
        inputs.push_back(*input);
    }
    auto sram = card.sram(tile);
    if (!sram) {
        return std::unexpected(sram.error());
    }
    // The kernel receives the tile's whole SRAM image along with the sizes. Its error is rewrapped
    // with the phase, tile and kernel name.
    const KernelCall call{command, tile, *sram, *output, std::move(inputs)};
    if (auto ran = kernel(call); !ran) {
        return emulation_error(fmt::format("phase {}, tile {}, kernel \"{}\": {}", phase, tile,
                                           name, ran.error().message));
    }
    return {};
}

}  // namespace

EmulationResult<void> run_lowered_schedule(EmulatedCard& card, const Schedule& schedule,
                                           const LoweredSchedule& lowered,
                                           const exchange::Topology& topology, ExchangeMode mode) {
    // A card may have more tiles than the schedule, but there must be exactly one program for each
    // schedule tile.
    if (card.tile_count() < schedule.tile_count) {
        return emulation_error(fmt::format("a card of {} tiles cannot run a schedule of {}",
                                           card.tile_count(), schedule.tile_count));
    }
    const std::vector<LoweredTileProgram>& programs = lowered.tile_programs;
    if (programs.size() != schedule.tile_count) {
        return emulation_error(fmt::format("{} tile programs for a schedule of {} tiles",
                                           programs.size(), schedule.tile_count));
    }
    const AllocationIndex index(schedule.allocations);
    const lowering::StagingBuckets buckets(schedule.allocations, schedule.phases.size());
    const KernelRegistry& registry = KernelRegistry::standard();
    // cursor[t] is tile t's position in its step list, kept across phases. Each phase consumes
    // only steps of its own number, so steps must run in nondecreasing phase order; a step with a
    // lower phase stops that tile's cursor for good.
    std::vector<std::size_t> cursor(programs.size(), 0);
    // This moves forward only, so lowered exchange phases must be sorted by phase. A schedule
    // exchange phase with no lowered entry stops the run.
    auto exchange_phase = lowered.exchange_phases.begin();
    std::vector<std::optional<EmulationError>> failures(programs.size());
    for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
        if (schedule.phases[phase].exchange() != nullptr) {
            while (exchange_phase != lowered.exchange_phases.end() &&
                   exchange_phase->phase < phase) {
                ++exchange_phase;
            }
            if (exchange_phase == lowered.exchange_phases.end() || exchange_phase->phase != phase) {
                return emulation_error(
                    fmt::format("exchange phase {} has no lowered streams", phase));
            }
            if (mode == ExchangeMode::Transfer) {
                if (auto moved =
                        run_transfers(card, schedule, phase, *exchange_phase, index, buckets);
                    !moved) {
                    return moved;
                }
            } else {
                // A tile whose image cannot be had yields an empty span to the fabric instead of
                // an error.
                const emulator::TileSram sram = [&card](std::uint16_t tile) {
                    auto image = card.sram(tile);
                    return image ? *image : std::span<std::uint8_t>{};
                };
                // Epochs run in order, each to completion before the next.
                for (std::size_t epoch = 0; epoch < exchange_phase->epochs.size(); ++epoch) {
                    if (auto ran = emulator::run_epoch_on_fabric(exchange_phase->epochs[epoch],
                                                                 phase, epoch, topology, sram);
                        !ran) {
                        return ran;
                    }
                }
            }
        }
        // Every tile runs its own steps of the phase on its own image; failures are kept
        // per tile and the lowest tile's reported, whatever the workers did first.
        std::fill(failures.begin(), failures.end(), std::nullopt);
        // In a phase without compute, each tile's steps are still consumed but none is run.
        const bool compute = schedule.phases[phase].compute() != nullptr;
        // Each worker writes only its own cursor, its own failure slot and, through run_command,
        // its own tile's image.
        tbb::parallel_for(std::size_t{0}, programs.size(), [&](std::size_t t) {
            const std::vector<LoweredTileStep>& steps = programs[t].steps;
            std::size_t& at = cursor[t];
            for (; at < steps.size() && step_phase(steps[at]) == phase; ++at) {
                const auto step = steps[at].compute();
                // After a tile's first failure, its remaining steps in this phase are consumed but
                // not run.
                if (!compute || !step || failures[t]) {
                    continue;
                }
                auto ran = run_command(card, *step->command, programs[t].tile, index, registry);
                if (!ran) {
                    failures[t] = std::move(ran.error());
                }
            }
        });
        // Failures are scanned in program index order once all workers finish, and the first one
        // found ends the run.
        for (std::optional<EmulationError>& failure : failures) {
            if (failure) {
                return std::unexpected(std::move(*failure));
            }
        }
    }
    return {};
}

}  // namespace tarn
