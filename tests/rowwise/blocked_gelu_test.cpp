/*
 * Tests for append_c16_to_a16_blocks_gelu_f16, which adds one compute phase with a GeLU command
 * per source block. For each block it also allocates an output on that block's tile inside the
 * arena [data_base, data_limit). It returns placements that copy each source block but carry a new
 * tensor id and address. The tests check that outputs reuse storage whose lifetime has ended, that
 * a source that has ended is kept alive through the reading phase, and that the source is found in
 * the right fill of a refilled buffer. Each rejection is compared against a saved copy to show it
 * leaves the schedule as it was.
 */
#include <gtest/gtest.h>

#include "rowwise_test_support.hpp"
#include "tarn/rowwise.hpp"

namespace tarn {
namespace {

using rowwise_test::home;
using rowwise_test::schedule_with;
using rowwise_test::sound;

// Builds a placement for one block at block row 0 and row 0, with column_start = block_column *
// 64, so block_column 1 gives column_start 64. The default width of 64 columns is the only width
// the tests see accepted; a 32-column block is rejected.
BlockPlacement block(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                     std::uint16_t rows, std::uint16_t block_column = 0,
                     std::uint16_t columns = 64) {
    return BlockPlacement{.tensor = TensorId{tensor},
                          .tile = tile,
                          .address = address,
                          .block_row = 0,
                          .block_column = block_column,
                          .row_start = 0,
                          .rows = rows,
                          .column_start = static_cast<std::uint16_t>(block_column * 64),
                          .columns = columns};
}

TEST(BlockedGelu, ConvertsEachBlockOnItsTileAfterItsSource) {
    // Two tiles, each holding a 1664-byte tensor at 0xa0000 that lives forever; 1664 = 13 rows *
    // 64 columns * 2 bytes, the size of one 13-row block.
    Schedule schedule = schedule_with(2, {home(0, 0, 0xa0000, 1664), home(1, 1, 0xa0000, 1664)});
    const std::vector<BlockPlacement> source{block(0, 0, 0xa0000, 13, 0),
                                             block(1, 1, 0xa0000, 13, 1)};
    // The arena 0xa0000..0xe8000 overlaps each resident source, so every output must be placed
    // past its own source.
    const auto output = append_c16_to_a16_blocks_gelu_f16(schedule, source, 0xa0000, 0xe8000);
    ASSERT_TRUE(output) << output.error();
    ASSERT_EQ(output->size(), 2U);
    for (std::size_t i = 0; i < 2; ++i) {
        BlockPlacement expected = source[i];
        expected.tensor = TensorId{2 + i};
        // The lowest free address after the 1664-byte source is 0xa0000 + 0x680 = 0xa0680 on both
        // tiles.
        expected.address = 0xa0000 + 1664;
        EXPECT_EQ((*output)[i], expected);
        // New tensor ids continue after the existing ids 0 and 1, in block order, and each output
        // allocation lives from phase 0 with LIVE_FOREVER.
        EXPECT_EQ(schedule.allocations[2 + i],
                  home(2 + i, source[i].tile, 0xa0000 + 1664, 1664, 0, LIVE_FOREVER));
    }
    // The schedule starts with no phases, so the append produces exactly one phase, and it is a
    // compute phase.
    ASSERT_EQ(schedule.phases.size(), 1U);
    const auto* compute = schedule.phases[0].compute();
    ASSERT_NE(compute, nullptr);
    // The op value matches the index of the compute phase in every test of this document.
    EXPECT_EQ(compute->op.value, 0U);
    ASSERT_EQ(compute->commands.size(), 2U);
    // The command for block 1 reads source tensor 1 as both inputs. Its specialization carries the
    // block shape, 13 rows by 64 columns, and its metadata shows column_start 64, derived from
    // block_column 1.
    EXPECT_EQ(
        compute->commands[1],
        (KernelCommand{
            .tile = 1,
            .output = TensorId{3},
            .inputs = {TensorId{1}, TensorId{1}},
            .arguments = {13, 2, 1},
            .specialization = {"gelu_f16_c16_to_a16", {13, 64}, 6, "blocked-gelu", 8},
            .metadata = {{"label", "blocked GeLU"}, {"row_start", "0"}, {"column_start", "64"}}}));
    // Block 0 gets the same arguments, so the arguments do not change with the block's column.
    EXPECT_EQ(compute->commands[0].arguments, (InlineVector<std::uint32_t, 3>{13, 2, 1}));
    EXPECT_TRUE(sound(schedule));
}

// Tensor 5 lives on tile 0 at 0xa0000 only until phase 1, and the source sits outside the arena at
// 0xb0000. The output therefore takes 0xa0000 over the ended bytes and gets id 6, one past the
// largest existing id.
TEST(BlockedGelu, OutputReusesEndedStorageThatIsNotASource) {
    Schedule schedule =
        schedule_with(1, {home(5, 0, 0xa0000, 1664, 0, 1), home(0, 0, 0xb0000, 1664)}, 1);
    const BlockPlacement source = block(0, 0, 0xb0000, 13);
    const auto output =
        append_c16_to_a16_blocks_gelu_f16(schedule, std::span(&source, 1), 0xa0000, 0xe8000);
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ((*output)[0].address, 0xa0000U);
    EXPECT_EQ((*output)[0].tensor.value, 6U);
    EXPECT_TRUE(sound(schedule));
}

// The source ends at phase 1, but the schedule has two phases, so the new compute phase has index
// 2. Its lifetime is stretched to 3 so that it covers the read, and the output cannot reuse
// 0xa0000.
TEST(BlockedGelu, AnEndedSourceIsKeptLiveAndTheOutputKeptOffIt) {
    Schedule schedule = schedule_with(1, {home(0, 0, 0xa0000, 1664, 0, 1)}, 2);
    const BlockPlacement source = block(0, 0, 0xa0000, 13);
    const auto output =
        append_c16_to_a16_blocks_gelu_f16(schedule, std::span(&source, 1), 0xa0000, 0xe8000);
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(schedule.allocations[0].live_until, 3U);
    // The output is placed just past the source, at 0xa0000 + 1664, and not over it.
    EXPECT_EQ((*output)[0].address, 0xa0000U + 1664);
    EXPECT_TRUE(sound(schedule));
}

// A buffer given a fresh allocation when refilled is one buffer: its own allocations over
// the same bytes hold the data the conversion reads, whatever comes between them.
TEST(BlockedGelu, ReadsARefilledBufferWhereItLives) {
    struct Case {
        const char* name;
        std::vector<Allocation> allocations;
        std::size_t phases;
        // The lifetimes of the source's allocations after the append.
        std::vector<std::pair<std::size_t, std::size_t>> lifetimes;
    };
    // Case 1: the refill already lives forever and stays that way. Case 2: with three phases the
    // compute phase has index 3, so the refill's end moves from 2 to 4. Case 3: tensor 9 occupies
    // the same bytes in phase 1..2, yet only tensor 0's last fill (2..3) is stretched, to 4.
    const Case cases[] = {
        {"live refill",
         {home(0, 0, 0xa0000, 1664, 0, 1), home(0, 0, 0xa0000, 1664, 1, LIVE_FOREVER)},
         2,
         {{0, 1}, {1, LIVE_FOREVER}}},
        {"ended refill kept one phase longer",
         {home(0, 0, 0xa0000, 1664, 0, 1), home(0, 0, 0xa0000, 1664, 1, 2)},
         3,
         {{0, 1}, {1, 4}}},
        {"storage between the fills does not matter",
         {home(0, 0, 0xa0000, 1664, 0, 1), home(9, 0, 0xa0000, 1664, 1, 2),
          home(0, 0, 0xa0000, 1664, 2, 3)},
         3,
         {{0, 1}, {2, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Schedule schedule = schedule_with(1, c.allocations, c.phases);
        const BlockPlacement source = block(0, 0, 0xa0000, 13);
        const auto output =
            append_c16_to_a16_blocks_gelu_f16(schedule, std::span(&source, 1), 0xa0000, 0xe8000);
        ASSERT_TRUE(output) << output.error();
        // In every case the output goes directly after the source's 1664 bytes: 0xa0000 + 0x680.
        EXPECT_EQ((*output)[0].address, 0xa0680U);
        std::vector<std::pair<std::size_t, std::size_t>> lifetimes;
        for (const Allocation& allocation : schedule.allocations) {
            // Collects tensor 0's allocations in schedule order, so the lifetimes compare position
            // by position with the expected pairs.
            if (allocation.tensor.value == 0) {
                lifetimes.emplace_back(allocation.live_from, allocation.live_until);
            }
        }
        EXPECT_EQ(lifetimes, c.lifetimes);
        EXPECT_TRUE(sound(schedule));
    }
}

TEST(BlockedGelu, RejectionsLeaveTheScheduleUnchanged) {
    const std::string invalid =
        "invalid graph: blocked C16-to-A16 GeLU requires 64-column blocks and aligned SRAM";
    struct Case {
        const char* name;
        std::vector<BlockPlacement> source;
        std::uint32_t data_base;
        std::uint32_t data_limit;
        std::string message;
    };
    // The first five cases break the arena, the block width or the tile range and share one
    // message. The arena 0xa0000..0xa0200 holds 512 bytes, exactly one 4 * 64 * 2 output. Block
    // 0's source is at 0xb0000, outside the arena, so its output fits. Block 1's source, tensor 3,
    // fills the whole arena on tile 1, so block 1's output does not fit.
    const Case cases[] = {
        {"no blocks", {}, 0xa0000, 0xe8000, invalid},
        {"32-column block", {block(0, 0, 0xb0000, 4, 0, 32)}, 0xa0000, 0xe8000, invalid},
        {"misaligned arena", {block(0, 0, 0xb0000, 4)}, 0xa0004, 0xe8000, invalid},
        {"empty arena", {block(0, 0, 0xb0000, 4)}, 0xa0000, 0xa0000, invalid},
        {"tile beyond the schedule", {block(0, 2, 0xb0000, 4)}, 0xa0000, 0xe8000, invalid},
        // The first block fits beside the resident source, the second finds no room.
        {"no room for a later block",
         {block(0, 0, 0xb0000, 4), block(3, 1, 0xa0000, 4)},
         0xa0000,
         0xa0200,
         "SRAM allocation failed: no 512-byte region in SRAM arena"},
        {"source partly refilled and overwritten",
         {block(4, 1, 0xa2000, 4)},
         0xa0000,
         0xe8000,
         "SRAM allocation failed: blocked C16-to-A16 GeLU: source tensor 4 on tile 1 is "
         "overwritten before it is read"},
        {"source overwritten before it is read",
         {block(2, 1, 0xa1000, 4)},
         0xa0000,
         0xe8000,
         "SRAM allocation failed: blocked C16-to-A16 GeLU: source tensor 2 on tile 1 is "
         "overwritten before it is read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Tensor 3 fills the small arena on tile 1; tensor 1 reuses ended tensor 2's bytes,
        // and tensor 5 those that tensor 4 left out of its smaller refill.
        Schedule schedule = schedule_with(
            2,
            {home(0, 0, 0xb0000, 512), home(3, 1, 0xa0000, 512), home(2, 1, 0xa1000, 512, 0, 1),
             home(1, 1, 0xa1000, 512, 1, 2), home(4, 1, 0xa2000, 512, 0, 1),
             home(4, 1, 0xa2000, 256, 1, 2), home(5, 1, 0xa2100, 256, 1, 2)},
            2);
        // A full copy is taken so the test can show that every failed append rolls back all of its
        // changes.
        const Schedule before = schedule;
        const auto output =
            append_c16_to_a16_blocks_gelu_f16(schedule, c.source, c.data_base, c.data_limit);
        ASSERT_FALSE(output);
        // to_string prefixes the error category ("invalid graph:" or "SRAM allocation failed:") to
        // the detail.
        EXPECT_EQ(output.error().to_string(), c.message);
        EXPECT_EQ(schedule, before);
    }
}

}  // namespace
}  // namespace tarn
