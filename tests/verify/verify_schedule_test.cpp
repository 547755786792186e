#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn/verify.hpp"

namespace tarn {
namespace {

Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::size_t live_from, std::size_t live_until) {
    return Allocation{TensorId{tensor},      tile, address, size, live_from, live_until,
                      AllocationKind::Home{}};
}

Allocation staging(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                   std::uint32_t size, std::size_t phase, std::size_t live_from,
                   std::size_t live_until) {
    return Allocation{TensorId{tensor},
                      tile,
                      address,
                      size,
                      live_from,
                      live_until,
                      AllocationKind::ExchangeStaging{phase}};
}

Transfer send(std::uint16_t source, std::uint16_t destination, std::size_t tensor,
              std::uint32_t bytes = 64) {
    return Transfer{source, destination, TensorId{tensor}, bytes};
}

KernelCommand command(std::uint16_t tile, std::size_t output, std::vector<std::size_t> inputs) {
    KernelCommand result;
    result.tile = tile;
    result.output = TensorId{output};
    for (std::size_t input : inputs) {
        result.inputs.push_back(TensorId{input});
    }
    return result;
}

Phase exchange(std::vector<Transfer> transfers) {
    return Phase::Exchange{std::move(transfers)};
}

Phase compute(std::size_t op, std::vector<KernelCommand> commands) {
    return Phase::Compute{OpId{op}, std::move(commands)};
}

Schedule schedule(std::vector<Phase> phases, std::vector<Allocation> allocations) {
    Schedule result;
    result.tile_count = 4;
    result.phases = std::move(phases);
    result.allocations = std::move(allocations);
    return result;
}

// Tile 0 sends tensor 0 to tile 1 in phase 0; tile 1 reads it into tensor 1 in phase 1.
Schedule send_then_compute(std::vector<Allocation> extra = {},
                           std::vector<Transfer> extra_transfers = {}) {
    std::vector<Transfer> transfers{send(0, 1, 0)};
    transfers.insert(transfers.end(), extra_transfers.begin(), extra_transfers.end());
    std::vector<Allocation> allocations{home(0, 0, 0x60000, 64, 0, 1),
                                        staging(0, 1, 0x50000, 64, 0, 0, 1),
                                        home(1, 1, 0x60000, 64, 1, LIVE_FOREVER)};
    allocations.insert(allocations.end(), extra.begin(), extra.end());
    return schedule({exchange(std::move(transfers)), compute(1, {command(1, 1, {0, 0})})},
                    std::move(allocations));
}

std::vector<std::string> texts(const std::vector<Hazard>& hazards) {
    std::vector<std::string> result;
    for (const Hazard& hazard : hazards) {
        result.push_back(to_string(hazard));
    }
    return result;
}

// Tile 0 computes head output 3 in phase 0, receives head output 4 from tile 1 in phase 1
// and gathers both into shard 5 in phase 2, placed over head output 3.
Schedule gather(std::size_t head_output_until) {
    return schedule({compute(0, {command(0, 3, {6, 6})}), exchange({send(1, 0, 4)}),
                     compute(2, {command(0, 5, {3, 4})})},
                    {home(6, 0, 0x61000, 64, 0, LIVE_FOREVER),
                     home(3, 0, 0x60000, 64, 0, head_output_until), home(4, 1, 0x60000, 64, 0, 2),
                     staging(4, 0, 0x50000, 64, 1, 1, 2), home(5, 0, 0x60000, 128, 2, 4)});
}

struct Case {
    const char* name;
    Schedule schedule;
    std::vector<std::string> expected;
};

// One small schedule per hazard kind, and the display text of what it shows.
TEST(VerifySchedule, FindsEachHazardKind) {
    const std::vector<Case> cases{
        {"sound", send_then_compute(), {}},
        {"tile out of range",
         send_then_compute({home(2, 9, 0x60000, 64, 0, LIVE_FOREVER)}),
         {"tile 9: tile out of range: tensor 2 names tile 9, beyond tile count 4"}},
        {"outside SRAM",
         send_then_compute({home(2, 0, 0xe7fc0, 0x80, 0, LIVE_FOREVER),
                            home(3, 0, 0xffffffc0, 0x80, 0, LIVE_FOREVER)}),
         {"tile 0: outside SRAM: tensor 2 [0xe7fc0, 0xe8040) ends past SRAM limit 0xe8000",
          "tile 0: outside SRAM: tensor 3 [0xffffffc0, 0x100000040) ends past SRAM limit "
          "0xe8000"}},
        {"staging outside the window",
         send_then_compute({staging(2, 2, 0x57fc0, 0x80, 0, 0, 1)}),
         {"tile 2: staging outside exchange window: staging of tensor 2 [0x57fc0, 0x58040) "
          "lies outside the exchange window"}},
        {"staging naming a compute phase",
         send_then_compute({staging(2, 2, 0x50100, 16, 1, 1, 2)}),
         {"tile 2: invalid staging phase: staging of tensor 2 [0x50100, 0x50110) names phase 1, "
          "which is not an exchange phase"}},
        {"transfer to its own tile",
         send_then_compute({}, {send(0, 0, 0)}),
         {"phase 0, tile 0: invalid transfer: transfer of tensor 0 targets its own tile"}},
        {"transfer of no bytes",
         send_then_compute({}, {send(0, 2, 0, 0)}),
         {"phase 0, tile 0: invalid transfer: transfer of tensor 0 to tile 2 moves no bytes"}},
        {"two sends of one tensor into one tile",
         send_then_compute({}, {send(2, 1, 0)}),
         {"phase 0, tile 1: duplicate send: tensor 0 is sent to this tile twice (again from "
          "tile 2)"}},
        {"transfer above the exchange limit",
         schedule({exchange({send(0, 1, 0, 16608)})},
                  {home(0, 0, 0x60000, 16608, 0, 1), staging(0, 1, 0x50000, 16608, 0, 0, 1)}),
         {"phase 0, tile 0: transfer too large: transfer of tensor 0 to tile 1 moves 16608 bytes, "
          "more than 16592"}},
        {"no copy to send",
         send_then_compute({staging(0, 3, 0x50000, 64, 0, 0, 1)}, {send(2, 3, 0)}),
         {"phase 0, tile 2: missing source: no copy of tensor 0 to send to tile 3"}},
        {"source smaller than the transfer",
         schedule({exchange({send(0, 1, 0)})},
                  {home(0, 0, 0x60000, 32, 0, 1), staging(0, 1, 0x50000, 64, 0, 0, 1)}),
         {"phase 0, tile 0: source too small: sending tensor 0 [0x60000, 0x60040) to tile 1 "
          "reads past its copy [0x60000, 0x60020)"}},
        {"no staging at the destination",
         schedule({exchange({send(0, 1, 0)})}, {home(0, 0, 0x60000, 64, 0, 1)}),
         {"phase 0, tile 1: missing staging: no staging of tensor 0 for this phase receives it "
          "from tile 0"}},
        {"staging smaller than the transfer",
         schedule({exchange({send(0, 1, 0)})},
                  {home(0, 0, 0x60000, 64, 0, 1), staging(0, 1, 0x50000, 32, 0, 0, 1)}),
         {"phase 0, tile 1: staging too small: receiving tensor 0 [0x50000, 0x50040) from tile 0 "
          "writes past its staging [0x50000, 0x50020)"}},
        {"input with no copy",
         schedule({compute(0, {command(2, 1, {3, 3})})}, {home(1, 2, 0x60000, 64, 0, 1)}),
         {"phase 0, tile 2: missing input: no copy of input tensor 3 for the command writing "
          "tensor 1"}},
        {"output with no Home",
         schedule({compute(0, {command(1, 7, {1, 1})})}, {home(1, 1, 0x60000, 64, 0, 1)}),
         {"phase 0, tile 1: missing output: no Home allocation for output tensor 7"}},
        {"source whose lifetime was cut short",
         schedule({exchange({send(0, 1, 0)})},
                  {home(0, 0, 0x60000, 64, 1, 2), staging(0, 1, 0x50000, 64, 0, 0, 1)}),
         {"phase 0, tile 0: dead read: reads tensor 0 [0x60000, 0x60040), which holds no data in "
          "this phase"}},
        {"staging that no transfer fills",
         schedule({exchange({}), compute(1, {command(1, 1, {0, 0})})},
                  {staging(0, 1, 0x50000, 64, 0, 0, 1), home(1, 1, 0x60000, 64, 1, 2)}),
         {"phase 1, tile 1: dead read: reads tensor 0 [0x50000, 0x50040), which holds no data in "
          "this phase"}},
        {"output written before its lifetime",
         schedule({compute(0, {command(1, 1, {2, 2})})},
                  {home(2, 1, 0x61000, 64, 0, 1), home(1, 1, 0x60000, 64, 1, LIVE_FOREVER)}),
         {"phase 0, tile 1: dead write: writes tensor 1 [0x60000, 0x60040) outside its lifetime"}},
        {"output over the staging it reads",
         schedule({exchange({send(0, 1, 0)}), compute(1, {command(1, 1, {0, 0})})},
                  {home(0, 0, 0x60000, 64, 0, 1), staging(0, 1, 0x50000, 64, 0, 0, 1),
                   home(1, 1, 0x50020, 64, 1, LIVE_FOREVER)}),
         {"phase 1, tile 1: clobber: writing tensor 1 [0x50020, 0x50060) overwrites tensor 0 "
          "[0x50000, 0x50040), still in use"}},
        // A view of an input written while the input is read: the view fills the container,
        // so only the read of the same phase sees the clash.
        {"view written over its container's bytes as they are read",
         schedule(
             {compute(0, {command(0, 1, {2, 2})})},
             {home(2, 0, 0x60000, 128, 0, LIVE_FOREVER), home(1, 0, 0x60000, 64, 0, LIVE_FOREVER)}),
         {"phase 0, tile 0: clobber: writing tensor 1 [0x60000, 0x60040) overwrites tensor 2 "
          "[0x60000, 0x60080), still in use"}},
        // Two remote sources staged at 0x50000 on one tile in one phase.
        {"two sources staged at one address",
         schedule({exchange({send(0, 1, 0), send(2, 1, 2)})},
                  {home(0, 0, 0x60000, 64, 0, 1), home(2, 2, 0x60000, 64, 0, 1),
                   staging(0, 1, 0x50000, 64, 0, 0, 1), staging(2, 1, 0x50000, 64, 0, 0, 1)}),
         {"phase 0, tile 1: write conflict: tensor 0 [0x50000, 0x50040) and tensor 2 [0x50000, "
          "0x50040) are both written"}},
        // A gather writes its destination shard over a head output it still reads in place;
        // the head output kept live through the gather is clobbered...
        {"gather over a live head output",
         gather(3),
         {"phase 2, tile 0: clobber: writing tensor 5 [0x60000, 0x60080) overwrites tensor 3 "
          "[0x60000, 0x60040), still in use"}},
        // ...and one whose lifetime ends before the gather is read dead.
        {"gather over an ended head output",
         gather(2),
         {"phase 2, tile 0: dead read: reads tensor 3 [0x60000, 0x60040), which holds no data in "
          "this phase"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(texts(verify_schedule(c.schedule)), c.expected);
    }
}

TEST(VerifySchedule, WriteConflictNamesBothAllocations) {
    Schedule conflict =
        schedule({exchange({send(0, 1, 0), send(2, 1, 2)})},
                 {home(0, 0, 0x60000, 64, 0, 1), home(2, 2, 0x60000, 64, 0, 1),
                  staging(0, 1, 0x50000, 64, 0, 0, 1), staging(2, 1, 0x50020, 64, 0, 0, 1)});
    std::vector<Hazard> hazards = verify_schedule(conflict);
    ASSERT_EQ(hazards.size(), 1U);
    const Hazard& hazard = hazards.front();
    EXPECT_EQ(hazard.kind, HazardKind::WriteConflict);
    EXPECT_EQ(hazard.tile, 1);
    EXPECT_EQ(hazard.phase, std::optional<std::size_t>{0});
    EXPECT_EQ(hazard.subject, (HazardSubject{TensorId{0}, {0x50000, 0x50040}, 2}));
    ASSERT_TRUE(hazard.other.has_value());
    EXPECT_EQ(*hazard.other, (HazardSubject{TensorId{2}, {0x50020, 0x50060}, 3}));
    EXPECT_EQ(fmt::format("{}", hazard), to_string(hazard));
}

TEST(VerifySchedule, CapsTheHazardsReported) {
    Schedule broken = send_then_compute(
        {home(2, 9, 0, 64, 0, 1), home(3, 9, 0, 64, 0, 1), home(4, 9, 0, 64, 0, 1)});
    EXPECT_EQ(verify_schedule(broken).size(), 3U);
    EXPECT_EQ(verify_schedule(broken, VerifyOptions{.max_hazards = 2}).size(), 2U);
    EXPECT_TRUE(verify_schedule(broken, VerifyOptions{.max_hazards = 0}).empty());
}

TEST(VerifySchedule, ChecksAgainstTheGivenSramMap) {
    Schedule high = send_then_compute({home(2, 0, 0xe0000, 0x100, 0, LIVE_FOREVER)});
    EXPECT_TRUE(verify_schedule(high).empty());
    VerifyOptions small{.sram_limit = 0xe0080};
    ASSERT_EQ(verify_schedule(high, small).size(), 1U);
    EXPECT_EQ(verify_schedule(high, small).front().kind, HazardKind::OutsideSram);
    VerifyOptions narrow_window{.exchange_limit = 0x50020};
    ASSERT_EQ(verify_schedule(send_then_compute(), narrow_window).size(), 1U);
    EXPECT_EQ(verify_schedule(send_then_compute(), narrow_window).front().kind,
              HazardKind::StagingOutsideWindow);
}

// A relay: tile 1 forwards in phase 0 what it receives in phase 0.
TEST(VerifySchedule, RelayReadsTheCopyItReceivesInTheSamePhase) {
    Schedule relay =
        schedule({exchange({send(0, 1, 0), send(1, 2, 0)}), compute(1, {command(2, 1, {0, 0})})},
                 {home(0, 0, 0x60000, 64, 0, 1), staging(0, 1, 0x50000, 64, 0, 0, 1),
                  staging(0, 2, 0x50000, 64, 0, 0, 1), home(1, 2, 0x60000, 64, 1, 2)});
    EXPECT_TRUE(verify_schedule(relay).empty());
}

// The evacuation of an accumulator: the sender's view has an empty lifetime and reads the
// accumulator's bytes, and the received rows are copied into a view of the output block.
Schedule evacuation(std::size_t accumulator_until) {
    return schedule(
        {compute(0, {command(0, 10, {11, 11})}), exchange({send(0, 1, 12)}),
         compute(2, {command(1, 12, {12, 12})})},
        {home(11, 0, 0x60000, 64, 0, LIVE_FOREVER), home(10, 0, 0x80000, 128, 0, accumulator_until),
         home(13, 1, 0x60000, 128, 0, LIVE_FOREVER), home(12, 0, 0x80040, 64, 1, 1),
         staging(12, 1, 0x50000, 64, 1, 1, 2), home(12, 1, 0x60040, 64, 2, LIVE_FOREVER)});
}

TEST(VerifySchedule, ViewsReadAndWriteTheirContainers) {
    EXPECT_TRUE(verify_schedule(evacuation(2)).empty());
    // The sender view holds nothing of its own: once the accumulator ends, it is read dead.
    EXPECT_EQ(texts(verify_schedule(evacuation(1))),
              std::vector<std::string>{"phase 1, tile 0: dead read: reads tensor 12 [0x80040, "
                                       "0x80080), which holds no data in this phase"});
}

// A read-only window over the last panel of a shard reaches past the shard's end into a
// neighbour that is written while the window lives.
Schedule window_past_shard() {
    return schedule(
        {exchange({send(0, 1, 23)}),
         compute(1, {command(0, 21, {22, 22}), command(1, 24, {23, 23})})},
        {home(20, 0, 0x60000, 176, 0, LIVE_FOREVER), home(21, 0, 0x600b0, 64, 1, LIVE_FOREVER),
         home(22, 0, 0x61000, 64, 0, LIVE_FOREVER), home(23, 0, 0x60080, 64, 0, LIVE_FOREVER),
         staging(23, 1, 0x50000, 64, 0, 0, 1), home(24, 1, 0x60000, 64, 1, 2)});
}

TEST(VerifySchedule, ReadOnlyWindowsMayReachPastTheirShard) {
    EXPECT_TRUE(verify_schedule(window_past_shard()).empty());
    // The window reads through the shard, so the shard must hold data when it is read.
    Schedule unfilled = window_past_shard();
    unfilled.allocations[0].live_from = 1;
    EXPECT_EQ(texts(verify_schedule(unfilled)),
              std::vector<std::string>{"phase 0, tile 0: dead read: reads tensor 23 [0x60080, "
                                       "0x600c0), which holds no data in this phase"});
}

// Two host-loaded shards of 4 rows x 88 columns packed back to back (704 bytes each). A
// kernel reads whole 16-column panels, so the view of the first shard's last panel (columns
// 80 to 95, 128 bytes from 0x60280) reaches 64 bytes into the second shard, and the second
// shard's own view reaches past its end. The second shard starts inside the first one's
// view, not inside storage: it is storage itself, read while live and guarded against
// writes.
Schedule packed_shards(std::vector<Allocation> extra = {},
                       std::vector<KernelCommand> extra_commands = {}) {
    std::vector<KernelCommand> commands{command(0, 5, {3, 3}), command(0, 6, {2, 2}),
                                        command(0, 7, {4, 4})};
    commands.insert(commands.end(), extra_commands.begin(), extra_commands.end());
    std::vector<Allocation> allocations{
        home(1, 0, 0x60000, 704, 0, LIVE_FOREVER), home(2, 0, 0x602c0, 704, 0, LIVE_FOREVER),
        home(3, 0, 0x60280, 128, 0, LIVE_FOREVER), home(4, 0, 0x60540, 128, 0, LIVE_FOREVER),
        home(5, 0, 0x61000, 64, 0, LIVE_FOREVER),  home(6, 0, 0x61100, 64, 0, LIVE_FOREVER),
        home(7, 0, 0x61200, 64, 0, LIVE_FOREVER)};
    allocations.insert(allocations.end(), extra.begin(), extra.end());
    return schedule({compute(0, std::move(commands))}, std::move(allocations));
}

TEST(VerifySchedule, StorageStartingInsideAViewIsNoView) {
    EXPECT_EQ(texts(verify_schedule(packed_shards())), std::vector<std::string>{});
    // Being storage, the second shard is overwritten by a write into its bytes.
    EXPECT_EQ(texts(verify_schedule(packed_shards({home(8, 0, 0x60400, 64, 0, LIVE_FOREVER)},
                                                  {command(0, 8, {1, 1})}))),
              std::vector<std::string>{"phase 0, tile 0: clobber: writing tensor 8 [0x60400, "
                                       "0x60440) overwrites tensor 2 [0x602c0, 0x60580), still "
                                       "in use"});
}

// A buffer given a fresh allocation at the same address for every refill: the lowering
// uses the first allocation's address, which is the live one's.
TEST(VerifySchedule, RefilledBufferIsTheLiveAllocationAtItsAddress) {
    auto refills = [](std::uint32_t second_address) {
        return schedule(
            {compute(0, {command(0, 7, {2, 2})}), compute(1, {command(0, 3, {7, 7})}),
             compute(2, {command(0, 7, {2, 2})}), compute(3, {command(0, 4, {7, 7})})},
            {home(2, 0, 0x61000, 64, 0, LIVE_FOREVER), home(7, 0, 0x60000, 64, 0, 2),
             home(3, 0, 0x62000, 64, 1, LIVE_FOREVER), home(7, 0, second_address, 64, 2, 4),
             home(4, 0, 0x63000, 64, 3, LIVE_FOREVER)});
    };
    EXPECT_TRUE(verify_schedule(refills(0x60000)).empty());
    // Elsewhere, the second allocation is never filled: the refill lands in dead bytes.
    EXPECT_EQ(texts(verify_schedule(refills(0x64000))),
              (std::vector<std::string>{
                  "phase 2, tile 0: dead write: writes tensor 7 [0x60000, 0x60040) outside its "
                  "lifetime",
                  "phase 3, tile 0: dead read: reads tensor 7 [0x60000, 0x60040), which holds no "
                  "data in this phase"}));
}

// A written allocation that only starts inside another is no window: it clobbers.
TEST(VerifySchedule, WrittenStorageStartingInsideLiveStorageClobbersIt) {
    Schedule overlap = schedule(
        {compute(0, {command(0, 1, {2, 2})})},
        {home(2, 0, 0x60000, 64, 0, LIVE_FOREVER), home(1, 0, 0x60020, 64, 0, LIVE_FOREVER)});
    EXPECT_EQ(texts(verify_schedule(overlap)),
              std::vector<std::string>{"phase 0, tile 0: clobber: writing tensor 1 [0x60020, "
                                       "0x60060) overwrites tensor 2 [0x60000, 0x60040), still "
                                       "in use"});
}

}  // namespace
}  // namespace tarn
