/*
 * Tests for append_add_f16_row_shards_in_place, which adds each source shard into the destination
 * shard on the same rows and writes the sum back into the destination tensor. It appends an
 * exchange phase that sends each source on another tile to its destination's tile. Staged sources
 * are packed from the window base 0x50000 per receiving tile on 32-byte steps. A compute phase
 * follows with one add command per destination, and the destination placements are returned
 * unchanged. The tests cover source matching, staging layout, the transfer and window size limits,
 * conflicts with live storage, and rejections that leave the schedule unchanged.
 */
#include <gtest/gtest.h>

#include "rowwise_test_support.hpp"
#include "tarn/rowwise.hpp"

namespace tarn {
namespace {

using rowwise_test::add_shard;
using rowwise_test::schedule_with;
using rowwise_test::sound;

TEST(ResidualAdd, OneRemoteSourceIsSentAndOneIsAddedInPlace) {
    Schedule schedule = schedule_with(3, {});
    // Destination tensor 0 covers rows 0..3 on tile 0, and tensor 1 covers rows 4..7 on tile 1.
    const std::vector<RowShardPlacement> destination{add_shard(schedule, 0, 0, 0, 4, 16, 0x90000),
                                                     add_shard(schedule, 1, 1, 4, 4, 16, 0x90000)};
    // Source order does not matter: each destination finds the rows it covers. (The local
    // source lies beside its destination, not on it.)
    const std::vector<RowShardPlacement> source{add_shard(schedule, 3, 2, 4, 4, 16, 0x90000),
                                                add_shard(schedule, 2, 0, 0, 4, 16, 0x90100)};
    const auto result = append_add_f16_row_shards_in_place(schedule, destination, source);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, destination);
    ASSERT_EQ(schedule.phases.size(), 2U);
    // Only tensor 3 (rows 4..7 on tile 2) is remote, so it alone is sent to tile 1, as 4 * 16 * 2
    // = 128 bytes.
    EXPECT_EQ(schedule.phases[0].exchange()->transfers,
              (std::vector<Transfer>{{2, 1, TensorId{3}, 128}}));
    // The staged copy keeps the source's id and is alive only for phase 0, on the receiving tile
    // at the window base.
    EXPECT_EQ(schedule.allocations.back(),
              (Allocation{TensorId{3}, 1, 0x50000, 128, 0, 1, AllocationKind::ExchangeStaging{0}}));
    const auto* compute = schedule.phases[1].compute();
    ASSERT_NE(compute, nullptr);
    EXPECT_EQ(compute->op.value, 1U);
    ASSERT_EQ(compute->commands.size(), 2U);
    // The add on tile 1 writes tensor 1 from tensor 1 and the staged tensor 3; the specialization
    // carries the 4-by-16 shard shape.
    EXPECT_EQ(compute->commands[1],
              (KernelCommand{.tile = 1,
                             .output = TensorId{1},
                             .inputs = {TensorId{1}, TensorId{3}},
                             .arguments = {32, 5, 2},
                             .specialization = {"add_f16", {4, 16}, 6, "row-sharded-residual", 4},
                             .metadata = {{"label", "row-sharded residual add"},
                                          {"row_start", "4"},
                                          {"rows", "4"},
                                          {"columns", "16"}}}));
    EXPECT_EQ(compute->commands[0].arguments, (InlineVector<std::uint32_t, 3>{32, 5, 2}));
    // Tile 0 adds its local source, tensor 2, from where it already lies.
    EXPECT_EQ(compute->commands[0].inputs, (InlineVector<TensorId, 2>{TensorId{0}, TensorId{2}}));
    EXPECT_TRUE(sound(schedule));
}

// With one existing phase, the exchange is appended at index 1 even though it is empty, and the
// add follows at index 2.
TEST(ResidualAdd, AllLocalSourcesNeedAnEmptyExchange) {
    Schedule schedule = schedule_with(2, {}, 1);
    const std::vector<RowShardPlacement> destination{add_shard(schedule, 0, 0, 0, 2, 8, 0x90000),
                                                     add_shard(schedule, 1, 1, 2, 2, 8, 0x90000)};
    const std::vector<RowShardPlacement> source{add_shard(schedule, 2, 0, 0, 2, 8, 0x91000),
                                                add_shard(schedule, 3, 1, 2, 2, 8, 0x91000)};
    const std::size_t allocations = schedule.allocations.size();
    ASSERT_TRUE(append_add_f16_row_shards_in_place(schedule, destination, source));
    ASSERT_EQ(schedule.phases.size(), 3U);
    EXPECT_TRUE(schedule.phases[1].exchange()->transfers.empty());
    EXPECT_EQ(schedule.phases[2].compute()->op.value, 2U);
    // Nothing is staged, so no allocation is added.
    EXPECT_EQ(schedule.allocations.size(), allocations);
    EXPECT_TRUE(sound(schedule));
}

TEST(ResidualAdd, RemoteSourcesOfOneTileAreStagedOneAfterAnother) {
    // 1 x 10 FP16 values: 20 bytes, so the next source starts on the next 32-byte granule.
    Schedule schedule = schedule_with(3, {});
    const std::vector<RowShardPlacement> destination{add_shard(schedule, 0, 0, 0, 1, 10, 0x90000),
                                                     add_shard(schedule, 1, 0, 1, 1, 10, 0x90100),
                                                     add_shard(schedule, 2, 1, 2, 1, 10, 0x90000)};
    // Tile 0 receives tensors 3 and 4, and tile 1 receives tensor 5. The last three allocations
    // are these stagings, in that order.
    const std::vector<RowShardPlacement> source{add_shard(schedule, 3, 1, 0, 1, 10, 0x92000),
                                                add_shard(schedule, 4, 2, 1, 1, 10, 0x92000),
                                                add_shard(schedule, 5, 2, 2, 1, 10, 0x92100)};
    ASSERT_TRUE(append_add_f16_row_shards_in_place(schedule, destination, source));
    const std::vector<Allocation> staged(schedule.allocations.end() - 3,
                                         schedule.allocations.end());
    EXPECT_EQ(staged[0].tile, 0);
    EXPECT_EQ(staged[0].address, 0x50000U);
    EXPECT_EQ(staged[1].tile, 0);
    EXPECT_EQ(staged[1].address, 0x50020U);
    // Another tile's cursor starts at the window base again.
    EXPECT_EQ(staged[2].tile, 1);
    EXPECT_EQ(staged[2].address, 0x50000U);
    // Lowering the staged schedule for the brisa topology must succeed too.
    const auto programs = schedule.lower_tile_programs(exchange::Topology::brisa());
    ASSERT_TRUE(programs) << programs.error();
    EXPECT_TRUE(sound(schedule));
}

// 8296 * 2 = 16592 bytes, exactly the largest single transfer.
TEST(ResidualAdd, LargestSingleTransferIsAccepted) {
    Schedule schedule = schedule_with(2, {});
    const RowShardPlacement destination = add_shard(schedule, 0, 0, 0, 1, 8296, 0x90000);
    const RowShardPlacement source = add_shard(schedule, 1, 1, 0, 1, 8296, 0x90000);
    ASSERT_TRUE(append_add_f16_row_shards_in_place(schedule, std::span(&destination, 1),
                                                   std::span(&source, 1)));
    EXPECT_EQ(schedule.phases[0].exchange()->transfers[0].bytes, 16592U);
    EXPECT_TRUE(sound(schedule));
}

// The source is staged on tile 1 at 0x50000..0x50080 in phases 1 and 2; tensor 7 lies there.
TEST(ResidualAdd, StagingKeepsClearOfTheParentsLiveStorage) {
    const std::string in_the_way =
        "SRAM allocation failed: row-sharded add: staging on tile 1 overlaps live tensor 7";
    struct Case {
        const char* name;
        Allocation storage;
        std::string message;  // empty: planned, with the staging at 0x50000
    };
    // The staging spans 0x50000..0x50080 on tile 1 through phases 1 and 2. Storage counts against
    // it only if it is on tile 1, overlaps those bytes and is alive in those phases.
    const Case cases[] = {
        {"resident", rowwise_test::home(7, 1, 0x50040, 64), in_the_way},
        {"live from the phase that reads the staging", rowwise_test::home(7, 1, 0x50070, 16, 2),
         in_the_way},
        {"ended before the exchange", rowwise_test::home(7, 1, 0x50000, 64, 0, 1), ""},
        {"right after the staged bytes", rowwise_test::home(7, 1, 0x50080, 64), ""},
        {"on the sending tile", rowwise_test::home(7, 2, 0x50000, 64), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Schedule schedule = schedule_with(3, {c.storage}, 1);
        const std::vector<RowShardPlacement> destination{
            add_shard(schedule, 0, 1, 0, 4, 16, 0x90000)};
        const std::vector<RowShardPlacement> source{add_shard(schedule, 1, 2, 0, 4, 16, 0x90000)};
        const Schedule before = schedule;
        const auto result = append_add_f16_row_shards_in_place(schedule, destination, source);
        if (!c.message.empty()) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().to_string(), c.message);
            EXPECT_EQ(schedule, before);
            continue;
        }
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(schedule.allocations.back().address, 0x50000U);
        EXPECT_TRUE(sound(schedule));
    }
}

TEST(ResidualAdd, RejectionsLeaveTheScheduleUnchanged) {
    // Every shard sits at 0x90000; tile, rows, columns and tensor vary.
    const auto shard = [](std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows,
                          std::uint16_t columns, std::size_t tensor) {
        return RowShardPlacement{tile, row_start, rows, columns, TensorId{tensor}, 0x90000};
    };
    struct Case {
        const char* name;
        std::vector<RowShardPlacement> destination;
        std::vector<RowShardPlacement> source;
        std::string message;
    };
    // "Source missing": destination 1 needs rows 4..7, but the source on tile 2 covers only 4..6.
    // Columns must match and be even. 2 * 8200 * 2 = 32800 bytes exceed the 32768-byte window, and
    // 8304 * 2 = 16608 exceeds the 16592-byte transfer limit. Tile 0 receives two 16384-byte
    // sources that fill the window exactly, so a third 32-byte one passes 0x58000.
    const Case cases[] = {
        {"no shards", {}, {}, "invalid graph: row-sharded add requires matching non-empty inputs"},
        {"unequal counts",
         {shard(0, 0, 4, 16, 0)},
         {},
         "invalid graph: row-sharded add requires matching non-empty inputs"},
        {"source missing after a staged one",
         {shard(0, 0, 4, 16, 0), shard(1, 4, 4, 16, 1)},
         {shard(2, 0, 4, 16, 2), shard(2, 4, 3, 16, 3)},
         "invalid graph: row-sharded add source is missing"},
        {"columns differ",
         {shard(0, 0, 4, 16, 0)},
         {shard(1, 0, 4, 32, 1)},
         "invalid graph: row-sharded add inputs have incompatible columns"},
        {"odd columns",
         {shard(0, 0, 4, 15, 0)},
         {shard(1, 0, 4, 15, 1)},
         "invalid graph: row-sharded add inputs have incompatible columns"},
        {"remote source beyond the window",
         {shard(0, 0, 2, 8200, 0)},
         {shard(1, 0, 2, 8200, 1)},
         "invalid graph: row-sharded add source exceeds the exchange window"},
        {"remote source beyond one transfer",
         {shard(0, 0, 1, 8304, 0)},
         {shard(1, 0, 1, 8304, 1)},
         "invalid graph: row-sharded add: source of 16608 bytes exceeds one exchange transfer of "
         "16592 bytes"},
        {"staging past the window end",
         {shard(0, 0, 8, 1024, 0), shard(0, 8, 8, 1024, 1), shard(0, 16, 1, 16, 2)},
         {shard(1, 0, 8, 1024, 3), shard(2, 8, 8, 1024, 4), shard(1, 16, 1, 16, 5)},
         "SRAM allocation failed: row-sharded add: staged sources on tile 0 pass the exchange "
         "window end 0x58000"},
        {"zero rows",
         {shard(0, 0, 0, 16, 0)},
         {shard(1, 0, 0, 16, 1)},
         "invalid graph: row-sharded add: shard of tensor 0 has no rows or columns"},
        {"zero columns",
         {shard(0, 0, 4, 16, 0)},
         {shard(1, 0, 4, 0, 1)},
         "invalid graph: row-sharded add: shard of tensor 1 has no rows or columns"},
        {"source not word-aligned, which the exchange cannot send from",
         {shard(0, 0, 4, 16, 0)},
         {RowShardPlacement{1, 0, 4, 16, TensorId{1}, 0x9005d}},
         "invalid graph: row-sharded add: shard of tensor 1 at 0x9005d is not word-aligned"},
        {"destination beyond the tiles",
         {shard(3, 0, 4, 16, 0)},
         {shard(1, 0, 4, 16, 1)},
         "invalid graph: row-sharded add: shard tile 3 exceeds tile count 3"},
        {"source beyond the tiles",
         {shard(0, 0, 4, 16, 0)},
         {shard(7, 0, 4, 16, 1)},
         "invalid graph: row-sharded add: shard tile 7 exceeds tile count 3"},
        {"two destinations of one tile on the same rows",
         {shard(0, 0, 4, 16, 0), shard(0, 0, 4, 16, 1)},
         {shard(1, 0, 4, 16, 2), shard(2, 0, 4, 16, 3)},
         "invalid graph: row-sharded add: two destinations on tile 0 cover rows 0 to 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Three tiles and a resident tensor 9, so that a rollback has existing state to preserve.
        Schedule schedule = schedule_with(3, {rowwise_test::home(9, 0, 0xa0000, 64)}, 1);
        const Schedule before = schedule;
        const auto result = append_add_f16_row_shards_in_place(schedule, c.destination, c.source);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), c.message);
        EXPECT_EQ(schedule, before);
    }
}

}  // namespace
}  // namespace tarn
