// Invariants every schedule and every lowering result must keep, shared by the fuzz
// targets that produce schedules (compile, planners) and the one that lowers arbitrary ones.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <sstream>
#include <vector>

#include "fuzz_input.hpp"
#include "tarn/error.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/exchange/words.hpp"
#include "tarn/lowering.hpp"
#include "tarn/schedule.hpp"
#include "tarn/verify.hpp"

namespace tarn::fuzz {

// Two allocations on one tile that are live in a common phase share no byte. With
// `resident_only`, only storage live for the whole program is compared: planners record
// views (a chunk of an output block under its own tensor) inside resident blocks on
// purpose.
inline void check_no_live_overlap(const Schedule& schedule, bool resident_only = false) {
    std::vector<const Allocation*> sorted;
    sorted.reserve(schedule.allocations.size());
    for (const Allocation& a : schedule.allocations) {
        if (!resident_only || (a.live_from == 0 && a.live_until == LIVE_FOREVER)) {
            sorted.push_back(&a);
        }
    }
    std::sort(sorted.begin(), sorted.end(), [](const Allocation* a, const Allocation* b) {
        return a->tile != b->tile ? a->tile < b->tile : a->address < b->address;
    });
    // Sorted by tile and start, so only neighbours up to the first one past the end can
    // share bytes.
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const Allocation& a = *sorted[i];
        for (std::size_t j = i + 1; j < sorted.size(); ++j) {
            const Allocation& b = *sorted[j];
            if (b.tile != a.tile || b.address >= a.end()) {
                break;
            }
            if (a.size > 0 && b.size > 0 &&
                lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until)) {
                std::ostringstream both;
                both << a << "\n" << b;
                std::fprintf(stderr, "live allocations share bytes:\n%s\n", both.str().c_str());
                invariant_failed("no live overlap", __FILE__, __LINE__);
            }
        }
    }
}

// Returns true when `stream` opens with the entry word, closes with the return word and
// lasts `cycles`.
inline bool stream_lasts(std::span<const std::uint32_t> stream, std::uint64_t cycles) {
    if (stream.size() < 2 || stream.front() != exchange::ENTRY_WORD ||
        stream.back() != exchange::RETURN_WORD) {
        return false;
    }
    auto length = exchange::plan_event_cycles(stream);
    return length && *length == cycles;
}

// Lowers `schedule` for the brisa card; checks the exchange lowering and the tile programs
// agree with the schedule and with each other, and that lowering again gives the same.
// Returns the first lowering error, if any.
inline Result<void> check_lowering(const Schedule& schedule, bool twice) {
    const exchange::Topology& brisa = exchange::Topology::brisa();
    auto exchanges = schedule.lower_exchanges(brisa);
    auto programs = schedule.lower_tile_programs(brisa);
    if (!exchanges) {
        // Tile programs lower every exchange phase first, so they fail the same way.
        FUZZ_CHECK(!programs && programs.error() == exchanges.error());
        return std::unexpected(exchanges.error());
    }
    std::size_t exchange_phases = 0;
    for (const Phase& phase : schedule.phases) {
        exchange_phases += phase.exchange() != nullptr ? 1u : 0u;
    }
    FUZZ_CHECK(exchanges->size() == exchange_phases);
    std::size_t epochs = 0;
    for (const LoweredExchangePhase& lowered : *exchanges) {
        FUZZ_CHECK(lowered.phase < schedule.phases.size());
        FUZZ_CHECK(schedule.phases[lowered.phase].exchange() != nullptr);
        FUZZ_CHECK(lowered.epochs.size() <= 1);
        epochs += lowered.epochs.size();
        for (const LoweredExchangeEpoch& epoch : lowered.epochs) {
            FUZZ_CHECK(epoch.cost == lowered.cost);
            for (const auto& [tile, stream] : epoch.tile_rows) {
                // A stream for a tile without a program would never run.
                FUZZ_CHECK(tile < schedule.tile_count);
                FUZZ_CHECK(stream && stream_lasts(stream.span(), epoch.cost.estimated_cycles));
            }
            for (const LoweredExchangeGroup& group : epoch.groups) {
                FUZZ_CHECK(group.source_tile < schedule.tile_count);
                FUZZ_CHECK(group.receivers.size() == group.destination_tiles.size());
                FUZZ_CHECK(
                    std::is_sorted(group.destination_tiles.begin(), group.destination_tiles.end()));
                FUZZ_CHECK(group.bytes > 0 && group.bytes % 4 == 0 &&
                           group.bytes / 4 <= exchange::MAX_TRANSFER_WORDS);
            }
        }
    }
    if (!programs) {
        return std::unexpected(programs.error());
    }
    FUZZ_CHECK(programs->size() == schedule.tile_count);
    // Per tile: a step per epoch, and per compute phase one step per command on the tile
    // or a single idle step.
    std::vector<std::size_t> expected_steps(programs->size(), epochs);
    for (const Phase& phase : schedule.phases) {
        if (const Phase::Compute* compute = phase.compute()) {
            std::vector<std::size_t> commands(programs->size(), 0);
            for (const KernelCommand& command : compute->commands) {
                ++commands[command.tile];  // below tile_count, or the lowering failed
            }
            for (std::size_t tile = 0; tile < programs->size(); ++tile) {
                expected_steps[tile] += std::max<std::size_t>(commands[tile], 1);
            }
        }
    }
    for (std::size_t tile = 0; tile < programs->size(); ++tile) {
        const LoweredTileProgram& program = (*programs)[tile];
        FUZZ_CHECK(program.tile == tile);
        FUZZ_CHECK(program.steps.size() == expected_steps[tile]);
        for (const LoweredTileStep& step : program.steps) {
            if (const auto compute = step.compute()) {
                FUZZ_CHECK(compute->command != nullptr);
                FUZZ_CHECK(compute->command->input_addresses.size() ==
                           compute->command->inputs.size());
            } else if (const auto exchange = step.exchange()) {
                FUZZ_CHECK(static_cast<bool>(exchange->row));
            }
        }
    }
    if (twice) {
        FUZZ_CHECK(schedule.lower_exchanges(brisa) == exchanges);
        FUZZ_CHECK(schedule.lower_tile_programs(brisa) == programs);
    }
    return {};
}

// Lowers a schedule that a compiler or planner produced: it must lower, and a failure
// names the error before stopping. A schedule for a machine larger than the card can only
// be refused for that.
inline void require_lowering(const Schedule& schedule) {
    auto lowered = check_lowering(schedule, false);
    if (schedule.tile_count > exchange::Topology::brisa().tile_count()) {
        FUZZ_CHECK(!lowered &&
                   lowered.error() == CompileError::graph("exchange topology has too few tiles"));
        return;
    }
    if (!lowered) {
        std::fprintf(stderr, "lowering failed: %s\n", lowered.error().to_string().c_str());
        invariant_failed("schedule lowers", __FILE__, __LINE__);
    }
}

// Checks a schedule that a planner or composer produced from sound inputs: the verifier
// finds no hazard and it lowers for the brisa card (or is refused as too large for it).
inline void require_sound(const Schedule& schedule) {
    const std::vector<Hazard> hazards = verify_schedule(schedule);
    if (!hazards.empty()) {
        for (std::size_t i = 0; i < std::min<std::size_t>(hazards.size(), 8); ++i) {
            std::fprintf(stderr, "hazard: %s\n", to_string(hazards[i]).c_str());
        }
        invariant_failed("schedule verifies clean", __FILE__, __LINE__);
    }
    require_lowering(schedule);
}

}  // namespace tarn::fuzz
