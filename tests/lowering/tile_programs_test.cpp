/*
 * Tests how a Schedule is lowered into one program per tile: exchange steps point into rows of the
 * lowered exchange phases, compute steps point at commands whose tensors are resolved to
 * addresses, and idle markers fill compute phases where a tile has no command. Hand-built
 * schedules from the support header check step order, address choice, shared storage and error
 * texts. The compiled default encoder and randomly generated schedules check program counts,
 * stream timing against the phase cost, group coverage and that lowering twice gives equal
 * results.
 */
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "lowering_test_support.hpp"
#include "tarn/compile.hpp"
#include "tarn/encoder.hpp"
#include "tarn/exchange.hpp"
#include "tarn/log.hpp"
#include "tarn/lowering.hpp"
#include "tarn/verify.hpp"

namespace tarn {
namespace {

using exchange::Topology;
using testing::command;
using testing::compute_phase;
using testing::exchange_phase;
using testing::home;
using testing::single_exchange;
using testing::staging;
using testing::stream_cycles;
using testing::transfer;

const Topology& brisa() {
    return Topology::brisa();
}

// On failure it reports the error and returns an empty vector, so the size assertions that follow
// fail instead of indexing into nothing.
std::vector<LoweredTileProgram> programs_of(const Schedule& schedule) {
    auto result = schedule.lower_tile_programs(brisa());
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.value_or(std::vector<LoweredTileProgram>{});
}

// The kinds of a program's steps, as letters: X exchange, C compute, I idle.
std::string kinds(const LoweredTileProgram& program) {
    std::string result;
    for (const LoweredTileStep& step : program.steps) {
        // Exchange is tested first and compute second; any step that is neither is counted as
        // idle.
        result += step.exchange() ? 'X' : step.compute() ? 'C' : 'I';
    }
    return result;
}

// Even with no transfers, each of the three tiles still gets a program carrying its tile number
// and an empty step list.
TEST(TilePrograms, EmptyExchangePhaseAddsNoStep) {
    Schedule schedule;
    schedule.tile_count = 3;
    schedule.phases = {exchange_phase({})};
    auto programs = programs_of(schedule);
    ASSERT_EQ(programs.size(), 3u);
    for (std::uint16_t tile = 0; tile < 3; ++tile) {
        EXPECT_EQ(programs[tile], (LoweredTileProgram{tile, {}, nullptr}));
    }
}

TEST(TilePrograms, EveryTileGetsItsStreamOrTheOneSharedInactiveRow) {
    // Tile 0 sends 64 bytes to tiles 1 and 2; tiles 3 to 5 take no part, yet each still gets a
    // step for the exchange.
    Schedule schedule = single_exchange(6, {transfer(0, 1, 0, 64), transfer(0, 2, 0, 64)});
    auto exchanges = schedule.lower_exchanges(brisa());
    ASSERT_TRUE(exchanges.has_value());
    const LoweredExchangeEpoch& epoch = exchanges->at(0).epochs.at(0);
    auto programs = programs_of(schedule);
    ASSERT_EQ(programs.size(), 6u);
    for (const LoweredTileProgram& program : programs) {
        SCOPED_TRACE(program.tile);
        ASSERT_EQ(program.steps.size(), 1u);
        const auto step = program.steps[0].exchange();
        ASSERT_TRUE(step);
        EXPECT_EQ(step->phase, 0u);
        EXPECT_EQ(step->epoch, 0u);
        ASSERT_TRUE(step->row);
        // row_for gives the epoch's row for any tile, including idle ones, so the contents match
        // for all six tiles.
        EXPECT_TRUE(std::ranges::equal(step->row.span(), epoch.row_for(program.tile)));
        // Idle tiles do not each carry a copy of the inactive row.
        EXPECT_EQ(step->row.same_stream(shared_inactive_exchange_row()), program.tile > 2);
    }
    // Pins the words of an idle tile's row exactly, so any change in how that row is encoded shows
    // up here.
    EXPECT_TRUE(std::ranges::equal(
        programs[5].steps[0].exchange()->row.span(),
        std::vector<std::uint32_t>{0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0}));
}

TEST(TilePrograms, ComputeStepsComeInCommandOrderThenIdleMarkersInTileOrder) {
    Schedule schedule;
    schedule.tile_count = 4;
    // Worked example: command(2, 1, {0}) looks up tensor 1 on tile 2, giving output 0x60000, and
    // tensor 0 on tile 2, giving input 0x61000, as the expected command below records.
    schedule.allocations = {home(1, 2, 0x60000), home(0, 2, 0x61000), home(1, 0, 0x62000),
                            home(0, 0, 0x63000), home(3, 2, 0x64000)};
    schedule.phases = {
        compute_phase(7, {command(2, 1, {0}), command(0, 1, {0, 0}), command(2, 3, {1})})};
    auto programs = programs_of(schedule);
    ASSERT_EQ(programs.size(), 4u);
    EXPECT_EQ(kinds(programs[0]), "C");
    EXPECT_EQ(kinds(programs[1]), "I");
    EXPECT_EQ(kinds(programs[2]), "CC");
    EXPECT_EQ(kinds(programs[3]), "I");
    // Tiles 1 and 3 have no command in phase 0, so each gets exactly one idle marker for op 7
    // instead.
    EXPECT_EQ(*programs[1].steps[0].idle_compute(), (LoweredTileStep::IdleCompute{OpId{7}, 0}));
    const LoweredComputeCommand& first = *programs[2].steps[0].compute()->command;
    // The expected command also carries the arguments {7, 1, 1}, the copy_f32 specialization with
    // its other fields empty, and the role metadata, all set by the support header's command().
    LoweredComputeCommand expected{
        OpId{7},           0,         TensorId{1}, {TensorId{0}},
        0x60000,           {0x61000}, {7, 1, 1},   SharedSpecialization({"copy_f32", {}, 0, {}, 0}),
        {{"role", "test"}}};
    EXPECT_EQ(first, expected);
    EXPECT_EQ(programs[2].steps[1].compute()->command->output_address, 0x64000u);
    EXPECT_EQ(programs[2].steps[1].compute()->command->input_addresses,
              (InlineVector<std::uint32_t, 2>{0x60000}));
    // A repeated input is resolved once per occurrence, not merged: tensor 0 on tile 0 is at
    // 0x63000 both times.
    EXPECT_EQ(programs[0].steps[0].compute()->command->input_addresses,
              (InlineVector<std::uint32_t, 2>{0x63000, 0x63000}));
    // The phase's commands select one kernel, so they hold one key between them.
    EXPECT_TRUE(
        first.specialization.shares(programs[0].steps[0].compute()->command->specialization));
    EXPECT_TRUE(
        first.specialization.shares(programs[2].steps[1].compute()->command->specialization));
}

// The program is copied out of a scope in which the whole lowering result is destroyed, so its
// exchange row and command must stay alive through the program itself.
TEST(TilePrograms, AProgramKeepsWhatItsStepsPointAtAfterTheLoweringIsGone) {
    Schedule schedule;
    schedule.tile_count = 2;
    schedule.allocations = {home(0, 0, 0x60000), staging(0, 1, 0x50400, 0, 0, 1),
                            home(2, 1, 0x62000)};
    schedule.phases = {exchange_phase({transfer(0, 1, 0, 64)}),
                       compute_phase(0, {command(1, 2, {0, 2})})};
    LoweredTileProgram kept;
    std::vector<std::uint32_t> row;
    {
        auto lowered = schedule.lower(brisa());
        ASSERT_TRUE(lowered.has_value()) << lowered.error();
        // The row is copied into a plain vector so the comparison after the scope does not depend
        // on the lowering result.
        row = lowered->exchange_phases.at(0).epochs.at(0).row_for(1);
        kept = lowered->tile_programs.at(1);
    }
    // Under the address sanitizer a step pointing into freed storage fails here.
    ASSERT_EQ(kinds(kept), "XC");
    EXPECT_TRUE(std::ranges::equal(kept.steps[0].exchange()->row.span(), row));
    EXPECT_EQ(kept.steps[1].compute()->command->input_addresses,
              (InlineVector<std::uint32_t, 2>{0x50400, 0x62000}));
    EXPECT_EQ(kept.steps[1].compute()->command->specialization->operation, "copy_f32");
}

TEST(TilePrograms, InputsReadTheStagedCopyWhileItIsLive) {
    // Tensor 0 lives on tile 0 and is staged onto tile 1 by phase 0 for phase 1's command;
    // phase 2 reads tile 1's own home copy again.
    Schedule schedule;
    schedule.tile_count = 2;
    // The staging copy at 0x50400 is live from phase 0 until phase 1, so phase 1 reads it; phase 2
    // falls outside that range and reads the home copy at 0x61000.
    schedule.allocations = {home(0, 0, 0x60000), staging(0, 1, 0x50400, 0, 0, 1),
                            home(0, 1, 0x61000), home(2, 1, 0x62000)};
    schedule.phases = {exchange_phase({transfer(0, 1, 0, 64)}),
                       compute_phase(0, {command(1, 2, {0, 2})}),
                       compute_phase(1, {command(1, 2, {0, 2})})};
    auto programs = programs_of(schedule);
    ASSERT_EQ(programs.size(), 2u);
    // Tile 0 takes part in the exchange as sender but has no commands, so it gets an idle marker
    // in both compute phases.
    EXPECT_EQ(kinds(programs[0]), "XII");
    EXPECT_EQ(kinds(programs[1]), "XCC");
    EXPECT_EQ(programs[1].steps[1].compute()->command->input_addresses,
              (InlineVector<std::uint32_t, 2>{0x50400, 0x62000}));
    EXPECT_EQ(programs[1].steps[2].compute()->command->input_addresses,
              (InlineVector<std::uint32_t, 2>{0x61000, 0x62000}));
}

TEST(TilePrograms, RejectsCommandsItCannotPlace) {
    struct Case {
        const char* name;
        std::uint16_t tile_count;
        KernelCommand command;
        CompileError error;
    };
    // Valid tiles run from 0 to tile_count - 1, so tile 64 of 64 is refused. Tensors 9 and 8 have
    // no home on tile 3. Errors are compared with their full text.
    const Case cases[] = {
        {"tile 64 of 64", 64, command(64, 1, {0}),
         CompileError::graph("compute command tile 64 exceeds tile count 64")},
        {"output without home", 4, command(3, 9, {0}),
         CompileError::memory("missing home allocation for tensor 9 on tile 3")},
        {"input without home", 4, command(3, 1, {8}),
         CompileError::memory("missing home allocation for tensor 8 on tile 3")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Schedule schedule;
        schedule.tile_count = c.tile_count;
        schedule.allocations = {home(0, 3, 0x60000), home(1, 3, 0x61000)};
        schedule.phases = {compute_phase(0, {c.command})};
        auto programs = schedule.lower_tile_programs(brisa());
        ASSERT_FALSE(programs.has_value());
        EXPECT_EQ(programs.error(), c.error);
    }
    // A phase that fails after resolving some of its commands, beside one that resolves
    // whole, leaves nothing behind: the sanitizers see the commands built freed.
    Schedule partial;
    partial.tile_count = 4;
    partial.allocations = {home(0, 3, 0x60000), home(1, 3, 0x61000)};
    // Phase 1 resolves its first command and then fails on tensor 9, which has no home on tile 3;
    // the earlier phase resolves completely.
    partial.phases = {compute_phase(0, {command(3, 1, {0})}),
                      compute_phase(1, {command(3, 1, {0}), command(3, 9, {0})})};
    EXPECT_EQ(partial.lower_tile_programs(brisa()).error(),
              CompileError::memory("missing home allocation for tensor 9 on tile 3"));
    // Errors of the exchange lowering come through unchanged.
    Schedule big = single_exchange(4, {transfer(0, 1, 0, 64)});
    // A tile count beyond what the topology offers makes the exchange lowering fail, and its error
    // is returned as is.
    big.tile_count = 1500;
    EXPECT_EQ(big.lower_tile_programs(brisa()).error(),
              CompileError::graph("exchange topology has too few tiles"));
    // A transfer to a tile without a program is refused, not dropped.
    EXPECT_EQ(single_exchange(2, {transfer(0, 5, 0, 64)}).lower_tile_programs(brisa()).error(),
              CompileError::graph("exchange transfer tile 5 exceeds tile count 2"));
}

// Captures log events at Info level so the message count can be checked at the end.
TEST(TilePrograms, DefaultEncoderLowersToSixtyFourPrograms) {
    auto sink = std::make_shared<log::CapturingSink>(log::Level::Info);
    log::ScopedSink guard(sink);
    auto graph = encoder_graph(EncoderConfig{});
    ASSERT_TRUE(graph.has_value()) << graph.error();
    auto schedule = compile(*graph, CompilerOptions{});
    ASSERT_TRUE(schedule.has_value()) << schedule.error();

    auto exchanges = schedule->lower_exchanges(brisa());
    ASSERT_TRUE(exchanges.has_value()) << exchanges.error();
    EXPECT_FALSE(exchanges->empty());
    for (const LoweredExchangePhase& phase : *exchanges) {
        SCOPED_TRACE(phase.phase);
        EXPECT_GT(phase.cost.launches, 0u);
        for (const TileStream& stream : phase.epochs.at(0).tile_rows) {
            // Each tile's row in the first epoch must run exactly the phase's estimated cycles; a
            // row that cannot be timed gives the huge value and fails.
            EXPECT_EQ(stream_cycles(stream.words.span()), phase.cost.estimated_cycles);
        }
    }
    EXPECT_EQ(schedule->lower_exchanges(brisa()), exchanges);

    auto programs = schedule->lower_tile_programs(brisa());
    ASSERT_TRUE(programs.has_value()) << programs.error();
    ASSERT_EQ(programs->size(), 64u);
    for (const LoweredTileProgram& program : *programs) {
        EXPECT_FALSE(program.steps.empty()) << "tile " << program.tile;
    }
    EXPECT_EQ(schedule->lower_tile_programs(brisa()), programs);
    auto events = sink->events_with_message("lowered per-tile programs");
    // Two events, because lower_tile_programs runs twice in this test; the lower_exchanges calls
    // add none.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(*events[0].field("tiles"), "64");
}

// A random valid schedule: exchange phases of random transfers among a few tiles, each
// followed by a compute phase reading what it received. Every receiver holds a staging copy
// of its phase, as large as what it receives; a sender holds a Home copy large enough for
// any send, except, at random, one that received the tensor from an earlier transfer of the
// phase and forwards it (a relay), which sends what it received.
Schedule random_schedule() {
    // The largest word count offered below, 200, times 4 bytes: home copies of this size fit any
    // send that is not relayed.
    constexpr std::uint32_t largest_send = 4 * 200;
    Schedule schedule;
    schedule.tile_count = *rc::gen::inRange<std::uint16_t>(2, 24);
    const auto exchanges = *rc::gen::inRange<std::size_t>(1, 4);
    std::set<std::pair<std::size_t, std::uint16_t>> homes;
    for (std::size_t e = 0; e < exchanges; ++e) {
        const std::size_t phase = schedule.phases.size();
        const auto count = *rc::gen::inRange<std::size_t>(0, 30);
        std::vector<Transfer> transfers;
        // Bytes received this phase per (destination, tensor).
        std::map<std::pair<std::uint16_t, std::size_t>, std::uint32_t> received;
        std::vector<KernelCommand> commands;
        for (std::size_t i = 0; i < count; ++i) {
            auto source = *rc::gen::inRange<std::uint16_t>(0, schedule.tile_count);
            auto destination = *rc::gen::inRange<std::uint16_t>(0, schedule.tile_count);
            auto tensor = *rc::gen::inRange<std::size_t>(0, 6);
            auto words = *rc::gen::element<std::uint32_t>(1, 2, 16, 52, 53, 64, 65, 200);
            // Self-sends are skipped, and so is a second receipt of one tensor by one destination
            // in a phase, so each destination holds one staging copy per tensor per phase. count
            // is therefore only an upper bound on transfers.
            if (source == destination || received.contains({destination, tensor})) {
                continue;
            }
            auto relayed = received.find({source, tensor});
            // A relay is possible only when the source already received this tensor earlier in the
            // same phase, and it then forwards exactly the bytes it received.
            const bool relay = relayed != received.end() && *rc::gen::arbitrary<bool>();
            const std::uint32_t bytes = relay ? relayed->second : 4 * words;
            received.emplace(std::pair{destination, tensor}, bytes);
            transfers.push_back(transfer(source, destination, tensor, bytes));
            // A home is made only for sends that are not relays, and only once per (tensor,
            // source) across all phases, since homes is never cleared.
            if (!relay && homes.emplace(tensor, source).second) {
                Allocation copy =
                    home(tensor, source, 0x60000 + 0x1000 * static_cast<std::uint32_t>(tensor));
                copy.size = largest_send;
                schedule.allocations.push_back(copy);
            }
            Allocation landing =
                staging(tensor, destination, 0x50000 + 0x1000 * static_cast<std::uint32_t>(tensor),
                        phase, phase, phase + 1);
            landing.size = bytes;
            schedule.allocations.push_back(landing);
            // Tensor 100 is the output of every command; tensors 0 to 5 never reach it, so its
            // single home per destination at 0x70000 clashes with no input.
            if (homes.emplace(100, destination).second) {
                schedule.allocations.push_back(home(100, destination, 0x70000));
            }
            commands.push_back(command(destination, 100, {tensor}));
        }
        schedule.phases.push_back(exchange_phase(std::move(transfers)));
        // Phases alternate exchange then compute, so exchange e sits at phase 2e and its compute
        // phase uses op id e.
        schedule.phases.push_back(compute_phase(e, std::move(commands)));
    }
    return schedule;
}

RC_GTEST_PROP(TilePrograms, StreamsLastTheHorizonAndGroupsCoverEveryTransfer, ()) {
    Schedule schedule = random_schedule();
    auto exchanges = schedule.lower_exchanges(brisa());
    RC_ASSERT(exchanges.has_value());
    const bool repeatable = schedule.lower_exchanges(brisa()) == exchanges;
    RC_ASSERT(repeatable);
    std::size_t exchange_phases = 0;
    for (const LoweredExchangePhase& phase : *exchanges) {
        const auto& transfers = schedule.phases.at(phase.phase).exchange()->transfers;
        ++exchange_phases;
        // Exactly one epoch when the phase has transfers, none when it has no transfers.
        RC_ASSERT(phase.epochs.size() == (transfers.empty() ? 0u : 1u));
        std::size_t destinations = 0;
        for (const LoweredExchangeEpoch& epoch : phase.epochs) {
            RC_ASSERT(epoch.cost == phase.cost);
            // Tiles used by the groups of the current slot: no tile plays two roles in one.
            std::set<std::uint16_t> slot_tiles;
            std::size_t slot = 0;
            for (const LoweredExchangeGroup& group : epoch.groups) {
                destinations += group.destination_tiles.size();
                RC_ASSERT(group.receivers.size() == group.destination_tiles.size());
                RC_ASSERT(group.slot >= slot);
                if (group.slot != slot) {
                    slot = group.slot;
                    slot_tiles.clear();
                }
                RC_ASSERT(slot_tiles.insert(group.source_tile).second);
                for (std::uint16_t tile : group.destination_tiles) {
                    RC_ASSERT(slot_tiles.insert(tile).second);
                }
            }
            for (const TileStream& stream : epoch.tile_rows) {
                RC_ASSERT(stream_cycles(stream.words.span()) == epoch.cost.estimated_cycles);
            }
        }
        // The destination count across all groups must equal the transfer count, so every transfer
        // reaches one receiver.
        RC_ASSERT(destinations == transfers.size());
    }
    // Every exchange phase is lowered, empty ones included, so exactly half the phases appear.
    RC_ASSERT(exchange_phases * 2 == schedule.phases.size());

    auto programs = schedule.lower_tile_programs(brisa());
    RC_ASSERT(programs.has_value());
    RC_ASSERT(programs->size() == std::size_t{schedule.tile_count});
    // No hazards confirms the generator builds the valid schedule the property assumes.
    RC_ASSERT(verify_schedule(schedule) == std::vector<Hazard>{});
    const bool programs_repeatable = schedule.lower_tile_programs(brisa()) == programs;
    RC_ASSERT(programs_repeatable);
}

}  // namespace
}  // namespace tarn
