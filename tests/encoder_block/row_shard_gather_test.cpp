// Gathering C16 GEMM output blocks into A16 row shards, and reading row shards back as
// GEMM input blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "encoder_block_support.hpp"
#include "tarn/gemm_compose.hpp"
#include "tarn/row_shard_gather.hpp"

namespace tarn {
namespace {

using encoder_block_test::sound;

// Serves both as every test block's home address and as the gather's data_base, so a block kept on
// a tile occupies the bottom of that tile's arena and the shards must be placed around it.
constexpr std::uint32_t ARENA_BASE = 0xa0000;

// A `tiles`-tile schedule after one compute phase holding a rows × 64 C16 block per entry
// of `grid` (row block, column block, tile), each resident at 0xa0000 from phase 0 on.
struct Blocks {
    // Holds the parent schedule together with the placements it describes; each placement's tensor
    // has a matching Home allocation in the schedule.
    Schedule schedule;
    std::vector<BlockPlacement> blocks;
};

// One grid cell: block_row times the row count gives the block's first row, block_column times 64
// its first column, and tile is where its bytes live.
struct GridBlock {
    std::uint16_t block_row;
    std::uint16_t block_column;
    std::uint16_t tile;
};

// Each block is rows × 64 values of two bytes, so its allocation is rows × 128 bytes (12 rows give
// 1536, or 0x600). Every block is placed at ARENA_BASE, and live_until sets when it ends
// (LIVE_FOREVER by default).
Blocks c16_blocks(std::uint16_t tiles, std::uint16_t rows, std::vector<GridBlock> grid,
                  std::size_t live_until = LIVE_FOREVER) {
    Blocks b;
    b.schedule.tile_count = tiles;
    b.schedule.phases.emplace_back(Phase::Compute{OpId{0}, {}});
    for (const GridBlock& g : grid) {
        // Tensor ids start at 1, so two_by_two's blocks are tensors 1 to 4, and the first tensor
        // the gather adds is 5, as the expected first shard shows.
        const TensorId tensor{1 + b.blocks.size()};
        // Row block 1 of 12-row blocks starts at row 12; column block 1 starts at column 64.
        const auto row_start = static_cast<std::uint16_t>(g.block_row * rows);
        const auto column_start = static_cast<std::uint16_t>(g.block_column * 64);
        b.blocks.push_back(BlockPlacement{tensor, g.tile, ARENA_BASE, g.block_row, g.block_column,
                                          row_start, rows, column_start, 64});
        b.schedule.allocations.push_back(Allocation{tensor, g.tile, ARENA_BASE,
                                                    std::uint32_t{rows} * 128, 0, live_until,
                                                    AllocationKind::Home{}});
    }
    return b;
}

// Four 12-row blocks, row blocks 0 and 1 by column blocks 0 and 1, on tiles 0 to 3.
Blocks two_by_two() {
    // Row block 0 sits on tiles 0 and 1 and row block 1 on tiles 2 and 3, and each row block is
    // two 64-column blocks covering 128 columns.
    return c16_blocks(4, 12, {{0, 0, 0}, {0, 1, 1}, {1, 0, 2}, {1, 1, 3}});
}

TEST(C16ToA16Gather, EveryRowBlockBecomesOneShardOnItsOwnTile) {
    Blocks b = two_by_two();
    auto shards = append_c16_to_a16_row_shards(b.schedule, b.blocks, ARENA_BASE, 0xe8000);
    // Stops here on failure, because the checks below dereference the result.
    ASSERT_TRUE(shards) << shards.error().to_string();
    ASSERT_EQ(shards->size(), 2u);
    // Tile 0 keeps block (0, 0) at 0xa0000, so its shard goes right above it.
    EXPECT_EQ((*shards)[0], (RowShardPlacement{0, 0, 12, 128, TensorId{5}, 0xa0600}));
    // Shard 1 goes to tile 1 and starts at row 12, the second row block, with the full 128
    // columns. Its address is left unchecked.
    EXPECT_EQ((*shards)[1].tile, 1);
    EXPECT_EQ((*shards)[1].row_start, 12);
    EXPECT_EQ((*shards)[1].columns, 128);
    // The gather appends exactly two phases after the original compute phase 0: an exchange at
    // index 1 and a compute at index 2.
    ASSERT_EQ(b.schedule.phases.size(), 3u);

    // Block (0, 0) is read in place; the other three travel, two of them to tile 1, which
    // stages them one after another.
    const auto* exchange = b.schedule.phases[1].exchange();
    ASSERT_NE(exchange, nullptr);
    // Each transfer moves 1536 bytes: tensor 2 from tile 1 to tile 0, and tensors 3 and 4 from
    // tiles 2 and 3 to tile 1. Tile 0's own block (tensor 1) is absent because it is read in
    // place.
    EXPECT_EQ(exchange->transfers,
              (std::vector<Transfer>{{1, 0, TensorId{2}, 1536},
                                     {2, 1, TensorId{3}, 1536},
                                     {3, 1, TensorId{4}, 1536}}));
    // Collects (tile, address) for every staging allocation, in allocation order.
    std::vector<std::pair<std::uint16_t, std::uint32_t>> staged;
    for (const Allocation& a : b.schedule.allocations) {
        if (const auto* staging = a.kind.staging()) {
            EXPECT_EQ(staging->phase, 1u);
            // A staging buffer belongs to exchange phase 1 and lives until 2, so it survives into
            // the compute phase that converts it.
            EXPECT_EQ(a.live_until, 2u);
            staged.emplace_back(a.tile, a.address);
        }
    }
    // Staging starts at 0x50000 on each receiving tile, away from the arena. Tile 1's second
    // arrival is stacked 0x600 bytes (one 12-row block) above its first.
    EXPECT_EQ(staged, (std::vector<std::pair<std::uint16_t, std::uint32_t>>{
                          {0, 0x50000}, {1, 0x50000}, {1, 0x50600}}));

    const auto* compute = b.schedule.phases[2].compute();
    ASSERT_NE(compute, nullptr);
    EXPECT_EQ(compute->op, OpId{2});
    // Four commands, one per block, both local and remote.
    ASSERT_EQ(compute->commands.size(), 4u);
    const KernelCommand& second = compute->commands[1];
    EXPECT_EQ(second.tile, 0);
    EXPECT_EQ(second.specialization.operation, "convert_f16_c16_to_a16");
    // The second command runs on tile 0 over tensor 2, the block that came from tile 1. Both its
    // arguments and its specialization shape give that block's 12 × 64.
    EXPECT_EQ(second.inputs, (InlineVector<TensorId, 2>{TensorId{2}, TensorId{2}}));
    EXPECT_EQ(second.arguments, (InlineVector<std::uint32_t, 3>{12, 64}));
    EXPECT_EQ(second.specialization.shape, (std::vector<std::size_t>{12, 64}));
    EXPECT_TRUE(sound(b.schedule));
}

TEST(C16ToA16Gather, BlocksStayLiveUntilTheGatherHasReadThem) {
    // Every block ends with phase 0; the shard on tile 0 must not take the bytes of the
    // block it still reads in place, and the remote blocks must survive their exchange.
    Blocks b = c16_blocks(4, 12, {{0, 0, 0}, {0, 1, 1}, {1, 0, 2}, {1, 1, 3}}, 1);
    auto shards = append_c16_to_a16_row_shards(b.schedule, b.blocks, ARENA_BASE, 0xe8000);
    ASSERT_TRUE(shards) << shards.error().to_string();
    // The shard does not take 0xa0000, because tile 0's block stays live there until the compute
    // phase has read it.
    EXPECT_EQ((*shards)[0].address, 0xa0600u);
    EXPECT_EQ(b.schedule.allocations[0].live_until, 3u);  // read in place in phase 2
    EXPECT_EQ(b.schedule.allocations[1].live_until, 2u);  // sent in phase 1
    EXPECT_TRUE(sound(b.schedule));
}

// Each case starts from a fresh input and must fail with the exact message, leaving the schedule
// equal to its copy: the gather changes nothing unless it succeeds.
TEST(C16ToA16Gather, RejectsWhatItCannotGatherAndChangesNothing) {
    struct Case {
        const char* name;
        Blocks blocks;
        std::uint32_t data_base;
        std::uint32_t data_limit;
        std::string error;
    };
    // The six structural cases share this one message.
    const std::string shape =
        "invalid graph: C16 to A16 gather requires 64-column blocks and an aligned SRAM arena";
    Blocks wide = two_by_two();
    wide.blocks[0].columns = 128;
    Blocks off_card = two_by_two();
    // Tile 4 does not exist in a 4-tile schedule.
    off_card.blocks[3].tile = 4;
    Blocks overlapping = two_by_two();
    // Moving row block 1 to start at row 6 gives it rows 6 to 18, overlapping row block 0's rows 0
    // to 12.
    overlapping.blocks[2].row_start = 6;
    // 128-row blocks are 16384 bytes: two of them fill tile 0's window, a third overflows.
    Blocks crowded = c16_blocks(4, 128, {{0, 0, 0}, {0, 1, 1}, {0, 2, 2}, {0, 3, 3}});
    // In the transfer case, 130 rows × 128 bytes = 16640. In the tiles case, three row blocks need
    // three destination tiles but only two exist.
    Case cases[] = {
        {"no blocks", c16_blocks(4, 12, {}), ARENA_BASE, 0xe8000, shape},
        {"128-column block", wide, ARENA_BASE, 0xe8000, shape},
        {"block on a missing tile", off_card, ARENA_BASE, 0xe8000, shape},
        {"misaligned arena", two_by_two(), ARENA_BASE + 4, 0xe8000, shape},
        {"arena in the exchange window", two_by_two(), 0x54000, 0x60000, shape},
        {"arena past tile SRAM", two_by_two(), ARENA_BASE, 0xe8008, shape},
        {"missing column block", c16_blocks(4, 12, {{0, 0, 0}, {0, 1, 1}, {1, 0, 2}}),
         ARENA_BASE, 0xe8000,
         "invalid graph: C16 to A16 gather row block at row 12 does not cover columns 0 to "
         "128 exactly"},
        {"column gap", c16_blocks(4, 12, {{0, 0, 0}, {0, 2, 1}}), ARENA_BASE, 0xe8000,
         "invalid graph: C16 to A16 gather row block at row 0 does not cover columns 0 to 128 "
         "exactly"},
        {"overlapping row blocks", overlapping, ARENA_BASE, 0xe8000,
         "invalid graph: C16 to A16 gather rows 6 to 18 overlap another row block"},
        {"more row blocks than tiles", c16_blocks(2, 12, {{0, 0, 0}, {1, 0, 1}, {2, 0, 0}}),
         ARENA_BASE, 0xe8000,
         "invalid graph: C16 to A16 gather needs more row-shard destination tiles"},
        {"block above one transfer", c16_blocks(4, 130, {{0, 0, 0}}), ARENA_BASE, 0xe8000,
         "invalid graph: C16 block (0, 0) is 16640 bytes, larger than one exchange transfer"},
        {"staging window exhausted", crowded, ARENA_BASE, 0xe8000,
         "SRAM allocation failed: C16 to A16 gather staging exhausts tile 0 exchange window"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Schedule before = c.blocks.schedule;
        auto shards = append_c16_to_a16_row_shards(c.blocks.schedule, c.blocks.blocks,
                                                   c.data_base, c.data_limit);
        ASSERT_FALSE(shards);
        EXPECT_EQ(shards.error().to_string(), c.error);
        // Schedule equality covers phases and allocations, so a partial append would fail this
        // check.
        EXPECT_EQ(c.blocks.schedule, before);
    }
}

TEST(C16ToA16Gather, NoRoomForAShardIsAMemoryErrorAndChangesNothing) {
    Blocks b = two_by_two();
    const Schedule before = b.schedule;
    // Tile 0's only 0x600 bytes of the arena hold block (0, 0) for good.
    auto shards = append_c16_to_a16_row_shards(b.schedule, b.blocks, ARENA_BASE, ARENA_BASE + 0x600);
    ASSERT_FALSE(shards);
    // Running out of room is a Memory error, a different kind from the invalid-graph rejections
    // above.
    EXPECT_TRUE(shards.error().is<CompileError::Memory>()) << shards.error().to_string();
    EXPECT_EQ(b.schedule, before);
}

// Two row shards of 12 rows × 128 columns on tiles 0 and 1, resident from phase 0.
Schedule shard_parent(std::vector<RowShardPlacement>& shards) {
    Schedule schedule;
    schedule.tile_count = 4;
    for (std::uint16_t i = 0; i < 2; ++i) {
        // Shard i lives on tile i, starts at row 12 × i, and uses tensor i at ARENA_BASE.
        shards.push_back(RowShardPlacement{i, static_cast<std::uint16_t>(12 * i), 12, 128,
                                           TensorId{i}, ARENA_BASE});
        // 12 rows × 128 columns × 2 bytes = 3072 bytes per shard.
        schedule.allocations.push_back(Allocation{TensorId{i}, i, ARENA_BASE, 12 * 128 * 2, 0,
                                                  LIVE_FOREVER, AllocationKind::Home{}});
    }
    return schedule;
}

TEST(A16RowShardViews, InnerBlocksAreWholePanelRunsOfTheirShard) {
    std::vector<RowShardPlacement> shards;
    Schedule schedule = shard_parent(shards);
    // A 64-column inner block splits each 128-column shard into two views, which gives four views,
    // tensors 2 to 5, listed shard by shard.
    auto views = append_a16_row_shard_views(schedule, shards, 64);
    ASSERT_TRUE(views) << views.error().to_string();
    ASSERT_EQ(views->size(), 4u);
    // Inner block 1 starts at panel 4: 12 rows × 32 bytes × 4 past the shard.
    EXPECT_EQ((*views)[1], (BlockPlacement{TensorId{3}, 0, 0xa0600, 0, 1, 0, 12, 64, 64}));
    // The first view of shard 1 sits at the shard's own address, covering rows 12 to 24 and
    // columns 0 to 64.
    EXPECT_EQ((*views)[2], (BlockPlacement{TensorId{4}, 1, 0xa0000, 1, 0, 12, 12, 0, 64}));
    // Allocation 3 is tensor 3's view. It covers the same address and 1536 bytes as the shard
    // bytes it aliases, as a Home allocation from phase 0 on.
    const Allocation& view = schedule.allocations[3];
    EXPECT_EQ(view, (Allocation{TensorId{3}, 0, 0xa0600, 1536, 0, LIVE_FOREVER,
                                AllocationKind::Home{}}));

    // The views feed a GEMM whose row blocks are the shards, and end with their shards.
    const BlockedGemmConfig config{.rows = 24,
                                   .inner_dimension = 128,
                                   .columns = 64,
                                   .block_dimension = 64,
                                   .inner_block_dimension = 64,
                                   .row_block_dimension = 12,
                                   .tile_count = 4,
                                   .data_base = 0xb0000,
                                   .data_limit = 0xe8000,
                                   .data_type = GemmDataType::F16{}};
    auto gemm = append_blocked_gemm_f16_with_a16_blocks(schedule, *views, config);
    ASSERT_TRUE(gemm) << gemm.error().to_string();
    // Once shard tensors 0 and 1 are ended, every Home view (tensors 2 to 5) must end with the
    // final phase, like its shard.
    ASSERT_TRUE(end_tensor_lifetimes(schedule, std::vector<TensorId>{TensorId{0}, TensorId{1}}));
    for (const Allocation& a : schedule.allocations) {
        if (a.kind.is_home() && a.tensor.value >= 2 && a.tensor.value <= 5) {
            EXPECT_EQ(a.live_until, schedule.phases.size()) << a;
        }
    }
    EXPECT_TRUE(sound(schedule));
}

TEST(A16RowShardViews, RejectsCutsThatAreNotWholePanelsAndChangesNothing) {
    struct Case {
        const char* name;
        std::uint16_t inner_block;
        bool drop_storage;
        std::string error;
    };
    const std::string cut =
        "invalid graph: A16 row shard views require 16-column inner blocks that divide the width";
    // 24 is not a multiple of 16; 48 is, but does not divide 128; zero is rejected outright.
    const Case cases[] = {
        {"not whole panels", 24, false, cut},
        {"does not divide the width", 48, false, cut},
        {"zero", 0, false, cut},
        {"shard without storage", 64, true,
         "invalid graph: A16 row shard of tensor 1 has no resident storage on tile 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RowShardPlacement> shards;
        Schedule schedule = shard_parent(shards);
        if (c.drop_storage) {
            // Drops the last allocation, which is tensor 1's storage on tile 1.
            schedule.allocations.pop_back();
        }
        const Schedule before = schedule;
        auto views = append_a16_row_shard_views(schedule, shards, c.inner_block);
        ASSERT_FALSE(views);
        EXPECT_EQ(views.error().to_string(), c.error);
        EXPECT_EQ(schedule, before);
    }
}

}  // namespace
}  // namespace tarn
