#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "compiler/lowering/command_block.hpp"
#include "compiler/model/fresh_memory.hpp"
#include "tarn/log.hpp"
#include "tarn/lowering.hpp"

namespace tarn {

namespace {

using lowering::CommandBlock;

// Numbers the distinct selections of a compute phase's commands, then copies them into one
// block that every lowered command shares a key of. A phase's commands select few kernels,
// usually in runs, so the last few distinct ones are enough to look at; a selection not
// among them is numbered again, which costs a copy, never correctness. Some planners give
// every command a role of its own, so one block per phase rather than one per selection.
class SpecializationInterner {
  public:
    // Returns the number of `key`, which must outlive the interner.
    std::uint32_t intern(const SpecializationKey& key) {
        const std::size_t scan = std::min(distinct_.size(), RECENT);
        for (std::size_t k = 1; k <= scan; ++k) {
            const std::size_t number = distinct_.size() - k;
            if (*distinct_[number] == key) {
                return static_cast<std::uint32_t>(number);  // below the command count
            }
        }
        distinct_.push_back(&key);
        return static_cast<std::uint32_t>(distinct_.size() - 1);
    }

    // Returns a block holding a copy of every selection numbered, in number order.
    [[nodiscard]] std::shared_ptr<const std::vector<SpecializationKey>> copies() const {
        auto keys = std::make_shared<std::vector<SpecializationKey>>();
        keys->reserve(distinct_.size());
        for (const SpecializationKey* key : distinct_) {
            keys->push_back(*key);
        }
        return keys;
    }

  private:
    static constexpr std::size_t RECENT = 8;
    std::vector<const SpecializationKey*> distinct_;
};

// One compute phase with every operand resolved: its commands in command order, in its
// stretch of the lowering's command block, and for each tile the places of its commands
// in that order.
struct ResolvedComputePhase {
    const LoweredComputeCommand* commands = nullptr;
    // Tile t's commands are commands[order[tile_begin[t]]], ..., up to tile_begin[t + 1].
    std::vector<std::uint32_t> tile_begin;
    std::vector<std::uint32_t> order;

    [[nodiscard]] std::size_t count_on(std::size_t tile) const {
        return tile_begin[tile + 1] - tile_begin[tile];
    }
};

// Resolves one compute phase into stretch `stretch` of `block`; depends only on the
// schedule and the index.
Result<ResolvedComputePhase> resolve_compute_phase(std::size_t phase, const Phase::Compute& compute,
                                                   std::uint16_t tile_count,
                                                   const AllocationIndex& index,
                                                   CommandBlock& block, std::size_t stretch) {
    if (compute.commands.size() >= std::numeric_limits<std::uint32_t>::max()) {
        return graph_error(fmt::format("compute phase {} has too many commands", phase));
    }
    SpecializationInterner interner;
    std::vector<std::uint32_t> selection(compute.commands.size());
    for (std::size_t c = 0; c < compute.commands.size(); ++c) {
        selection[c] = interner.intern(compute.commands[c].specialization);
    }
    const std::shared_ptr<const std::vector<SpecializationKey>> specializations = interner.copies();
    ResolvedComputePhase resolved;
    resolved.tile_begin.assign(std::size_t{tile_count} + 1, 0);
    for (std::size_t c = 0; c < compute.commands.size(); ++c) {
        const KernelCommand& command = compute.commands[c];
        if (command.tile >= tile_count) {
            return graph_error(fmt::format("compute command tile {} exceeds tile count {}",
                                           command.tile, tile_count));
        }
        ++resolved.tile_begin[std::size_t{command.tile} + 1];
        auto output_address = index.home_address(command.output, command.tile);
        if (!output_address) {
            return std::unexpected(output_address.error());
        }
        InlineVector<std::uint32_t, 2> input_addresses;
        input_addresses.reserve(command.inputs.size());
        for (TensorId input : command.inputs) {
            auto address = index.compute_input_address(input, command.tile, phase);
            if (!address) {
                return std::unexpected(address.error());
            }
            input_addresses.push_back(*address);
        }
        block.append(stretch, LoweredComputeCommand{
                                  compute.op, phase, command.output, command.inputs,
                                  *output_address, std::move(input_addresses), command.arguments,
                                  SharedSpecialization(std::shared_ptr<const SpecializationKey>(
                                      specializations, &(*specializations)[selection[c]])),
                                  command.metadata});
    }
    for (std::size_t t = 0; t < tile_count; ++t) {
        resolved.tile_begin[t + 1] += resolved.tile_begin[t];
    }
    // A counting sort keeps each tile's commands in command order.
    resolved.order.resize(compute.commands.size());
    std::vector<std::uint32_t> fill(resolved.tile_begin.begin(), resolved.tile_begin.end() - 1);
    for (std::size_t c = 0; c < compute.commands.size(); ++c) {
        resolved.order[fill[compute.commands[c].tile]++] = static_cast<std::uint32_t>(c);
    }
    resolved.commands = block.stretch(stretch);
    return resolved;
}

// What each phase contributes to a program: a lowered exchange phase or a resolved compute
// phase, found by phase index.
struct LoweredPhases {
    const Schedule& schedule;
    std::vector<const LoweredExchangePhase*> exchanges;
    std::vector<const ResolvedComputePhase*> computes;
};

// Appends the steps of every phase, in phase order, to the programs of tiles [first, last).
// Steps point at exchange streams and commands the programs' storage owns; a tile without
// a stream in an epoch points at the one inactive row, and a tile without a command in a
// compute phase gets an IdleCompute step. Phase numbers fit 32 bits (checked before) and
// epoch numbers 16 (a lowered exchange phase has one epoch at most).
void build_programs(const LoweredPhases& lowered, std::vector<LoweredTileProgram>& programs,
                    std::size_t first, std::size_t last) {
    const std::vector<Phase>& phases = lowered.schedule.phases;
    const StreamView inactive = shared_inactive_exchange_row();
    // Phase by phase, so that each phase's tile counts are read in order rather than one
    // scattered read per phase and tile.
    std::size_t shared_steps = 0;
    std::vector<std::size_t> steps(last - first, 0);
    for (std::size_t i = 0; i < phases.size(); ++i) {
        if (const LoweredExchangePhase* exchange = lowered.exchanges[i]) {
            shared_steps += exchange->epochs.size();
        } else if (const ResolvedComputePhase* compute = lowered.computes[i]) {
            for (std::size_t tile = first; tile < last; ++tile) {
                steps[tile - first] += std::max<std::size_t>(1, compute->count_on(tile));
            }
        }
    }
    for (std::size_t tile = first; tile < last; ++tile) {
        detail::reserve_for_writing(programs[tile].steps, shared_steps + steps[tile - first]);
    }
    for (std::size_t i = 0; i < phases.size(); ++i) {
        if (const LoweredExchangePhase* exchange = lowered.exchanges[i]) {
            for (std::size_t e = 0; e < exchange->epochs.size(); ++e) {
                const std::vector<TileStream>& rows = exchange->epochs[e].tile_rows;
                // Both sides ascend by tile, so one merged walk pairs them.
                auto row = std::lower_bound(
                    rows.begin(), rows.end(), first,
                    [](const TileStream& stream, std::size_t tile) { return stream.tile < tile; });
                for (std::size_t tile = first; tile < last; ++tile) {
                    while (row != rows.end() && row->tile < tile) {
                        ++row;
                    }
                    const bool active = row != rows.end() && row->tile == tile;
                    programs[tile].steps.emplace_back(LoweredTileStep::Exchange{
                        static_cast<std::uint32_t>(i), static_cast<std::uint16_t>(e),
                        active ? row->words : inactive});
                }
            }
        } else if (const ResolvedComputePhase* compute = lowered.computes[i]) {
            const OpId op = phases[i].compute()->op;
            for (std::size_t tile = first; tile < last; ++tile) {
                const std::size_t begin = compute->tile_begin[tile];
                const std::size_t end = compute->tile_begin[tile + 1];
                if (begin == end) {
                    programs[tile].steps.emplace_back(
                        LoweredTileStep::IdleCompute{op, static_cast<std::uint32_t>(i)});
                }
                for (std::size_t k = begin; k < end; ++k) {
                    programs[tile].steps.emplace_back(
                        LoweredTileStep::Compute{compute->commands + compute->order[k]});
                }
            }
        }
    }
}

// Returns the owners of everything the steps point at: each epoch's stream block and the
// command block.
std::vector<std::shared_ptr<const void>> program_owners(
    const std::vector<LoweredExchangePhase>& exchanges,
    std::shared_ptr<const CommandBlock> commands) {
    std::vector<std::shared_ptr<const void>> owners;
    owners.reserve(exchanges.size() + 1);
    for (const LoweredExchangePhase& exchange : exchanges) {
        for (const LoweredExchangeEpoch& epoch : exchange.epochs) {
            owners.emplace_back(epoch.stream_block);
        }
    }
    owners.emplace_back(std::move(commands));
    return owners;
}

// Returns one program per tile over `exchanges`, the schedule's lowered exchange phases.
Result<std::vector<LoweredTileProgram>> build_tile_programs(
    const Schedule& schedule, const AllocationIndex& index,
    const std::vector<LoweredExchangePhase>& exchanges) {
    const std::vector<Phase>& phases = schedule.phases;
    const std::uint16_t tile_count = schedule.tile_count;
    // Steps number phases in 32 bits; epochs are 0, one per lowered exchange phase at most.
    if (phases.size() > std::numeric_limits<std::uint32_t>::max()) {
        return graph_error(fmt::format("schedule has too many phases to lower: {}", phases.size()));
    }
    std::vector<std::size_t> compute_phases;
    for (std::size_t i = 0; i < phases.size(); ++i) {
        if (phases[i].compute() != nullptr) {
            compute_phases.push_back(i);
        }
    }
    // Compute phases resolve independently; taking them in phase order afterwards makes
    // the first error reported the same whatever the number of workers.
    std::vector<std::size_t> counts(compute_phases.size());
    for (std::size_t c = 0; c < compute_phases.size(); ++c) {
        counts[c] = phases[compute_phases[c]].compute()->commands.size();
    }
    const auto block = std::make_shared<CommandBlock>(counts);
    std::vector<Result<ResolvedComputePhase>> resolved(compute_phases.size());
    tbb::parallel_for(std::size_t{0}, compute_phases.size(), [&](std::size_t c) {
        const std::size_t phase = compute_phases[c];
        resolved[c] =
            resolve_compute_phase(phase, *phases[phase].compute(), tile_count, index, *block, c);
    });

    LoweredPhases lowered{schedule,
                          std::vector<const LoweredExchangePhase*>(phases.size(), nullptr),
                          std::vector<const ResolvedComputePhase*>(phases.size(), nullptr)};
    for (const LoweredExchangePhase& exchange : exchanges) {
        lowered.exchanges[exchange.phase] = &exchange;
    }
    for (std::size_t c = 0; c < compute_phases.size(); ++c) {
        if (!resolved[c]) {
            return std::unexpected(std::move(resolved[c].error()));
        }
        lowered.computes[compute_phases[c]] = &*resolved[c];
    }
    for (std::size_t i = 0; i < phases.size(); ++i) {
        if (phases[i].exchange() != nullptr && lowered.exchanges[i] == nullptr) {
            return graph_error(fmt::format("missing lowered exchange phase {}", i));
        }
    }

    const auto storage = extend_storage(nullptr, program_owners(exchanges, block));
    std::vector<LoweredTileProgram> programs(tile_count);
    for (std::size_t tile = 0; tile < programs.size(); ++tile) {
        programs[tile].tile = static_cast<std::uint16_t>(tile);  // tile < tile_count: fits
        programs[tile].storage = storage;
    }
    // Each tile's program is written by one worker only, so no merge is needed.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, programs.size(), 32),
                      [&](const tbb::blocked_range<std::size_t>& tiles) {
                          build_programs(lowered, programs, tiles.begin(), tiles.end());
                      });
    log::info(log::COMPILER_TARGET, "lowered per-tile programs", "tiles", programs.size());
    return programs;
}

}  // namespace

Result<LoweredSchedule> Schedule::lower(const exchange::Topology& topology) const {
    AllocationIndex index(allocations);
    auto exchanges = lower_exchanges_with_index(topology, index);
    if (!exchanges) {
        return std::unexpected(exchanges.error());
    }
    auto programs = build_tile_programs(*this, index, *exchanges);
    if (!programs) {
        return std::unexpected(programs.error());
    }
    return LoweredSchedule{std::move(*exchanges), std::move(*programs)};
}

Result<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs(
    const exchange::Topology& topology) const {
    auto lowered = lower(topology);
    if (!lowered) {
        return std::unexpected(lowered.error());
    }
    return std::move(lowered->tile_programs);
}

}  // namespace tarn
