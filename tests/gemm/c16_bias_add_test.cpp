// Adding a bias row to the 64-column FP16 output blocks of a GEMM, in place.
#include <gtest/gtest.h>

#include "compose_test_support.hpp"
#include "tarn/gemm_compose.hpp"
#include "tarn/lowering.hpp"

namespace tarn {
namespace {

using compose_test::commands_of;
using compose_test::home;
using compose_test::parent;
using compose_test::transfers_of;

// A 12 x 64 output block homed at 0xa0000 on `tile`.
BlockPlacement c16_block(std::size_t tensor, std::uint16_t tile, std::uint16_t block_row,
                         std::uint16_t block_column) {
    // Each block spans 12 rows and 64 columns from its grid position, so block (1, 1) covers rows
    // 12..23 and columns 64..127; every block starts at 0xa0000, so callers that put two blocks on
    // one tile must move one.
    return BlockPlacement{.tensor = TensorId{tensor},
                          .tile = tile,
                          .address = 0xa0000,
                          .block_row = block_row,
                          .block_column = block_column,
                          .row_start = static_cast<std::uint16_t>(12 * block_row),
                          .rows = 12,
                          .column_start = static_cast<std::uint16_t>(64 * block_column),
                          .columns = 64};
}

Schedule parent_of(std::uint16_t tiles, const std::vector<BlockPlacement>& blocks) {
    std::vector<Allocation> allocations;
    for (const BlockPlacement& block : blocks) {
        // Each block's home takes rows * columns * 2 bytes of FP16, so a 12 x 64 block takes 1536
        // bytes (0x600) and ends at 0xa0600.
        allocations.push_back(home(block.tensor.value, block.tile, block.address,
                                   std::uint32_t{block.rows} * block.columns * 2));
    }
    // The parent has no phases, only the output homes, which stay live for the whole program by
    // default.
    return parent(tiles, 0, std::move(allocations));
}

TEST(C16BiasAdd, HomesOneBiasPerColumnAndSendsItToTheOtherBlocks) {
    // A 2 x 2 grid with one block per tile: tiles 0 and 1 hold row 0, and tiles 2 and 3 hold row
    // 1.
    const std::vector<BlockPlacement> output = {c16_block(0, 0, 0, 0), c16_block(1, 1, 0, 1),
                                                c16_block(2, 2, 1, 0), c16_block(3, 3, 1, 1)};
    Schedule schedule = parent_of(4, output);
    const auto biases = append_bias_f16_c16(schedule, output, 0xa0000, 0xe8000);
    ASSERT_TRUE(biases) << biases.error();
    // One bias per column block, one row of 64 FP16 values (128 bytes), homed on the tile of that
    // column's row-0 block right after its 1536-byte block at 0xa0600; tensor ids 4 and 5 follow
    // the four output tensors.
    const std::vector<BlockPlacement> expected = {
        {TensorId{4}, 0, 0xa0600, 0, 0, 0, 1, 0, 64},
        {TensorId{5}, 1, 0xa0600, 0, 1, 0, 1, 64, 64},
    };
    EXPECT_EQ(*biases, expected);

    // Phase 0 sends each bias, 128 bytes, to the tile holding the row-1 block of the same column:
    // 0 to 2 and 1 to 3.
    EXPECT_EQ(transfers_of(schedule, 0),
              (std::vector<Transfer>{{0, 2, TensorId{4}, 128}, {1, 3, TensorId{5}, 128}}));
    const std::vector<KernelCommand>& commands = commands_of(schedule, 1);
    ASSERT_EQ(commands.size(), 4u);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const KernelCommand& command = commands[i];
        EXPECT_EQ(command.tile, output[i].tile);
        EXPECT_EQ(command.output, output[i].tensor);
        // Blocks 0 and 2 lie in column 0 and read bias 4; blocks 1 and 3 read bias 5, hence 4 + i
        // % 2.
        EXPECT_EQ(command.inputs, (InlineVector<TensorId, 2>{output[i].tensor, TensorId{4 + i % 2}}));
        EXPECT_EQ(command.arguments, (InlineVector<std::uint32_t, 3>{12, 2, 0}));
        EXPECT_EQ(command.specialization,
                  (SpecializationKey{"add_bias_f16_c16", {12, 64}, 6, "blocked-bias", 8}));
        EXPECT_EQ(command.metadata.text("label"), "blocked bias add");
        // Block i sits at grid position (i / 2, i % 2), so block 3 reports column_start 64 and
        // row_start 12.
        EXPECT_EQ(command.metadata.text("column_start"), std::to_string(64 * (i % 2)));
        EXPECT_EQ(command.metadata.text("row_start"), std::to_string(12 * (i / 2)));
    }
    EXPECT_EQ(schedule.phases.at(1).compute()->op, OpId{1});
    // Two resident homes, then one staging buffer on each receiving tile.
    ASSERT_EQ(schedule.allocations.size(), 8u);
    // Allocations 0 to 3 are the output homes, and 4 and 5 are the bias homes.
    EXPECT_EQ(schedule.allocations[4], home(4, 0, 0xa0600, 128));
    // Unlike the homes, the staging buffer on the receiving tile has lifetime bounds 0 and 1 and
    // sits at 0x50000.
    EXPECT_EQ(schedule.allocations[6],
              (Allocation{TensorId{4}, 2, 0x50000, 128, 0, 1, AllocationKind::ExchangeStaging{0}}));
    // The composed schedule must lower to tile programs on the brisa fabric with no error.
    EXPECT_EQ(compose_test::lowering_error(schedule), "");
    EXPECT_EQ(compose_test::verifier_findings(schedule), std::vector<std::string>{});
}

TEST(C16BiasAdd, BlocksOfOneColumnOnOneTileShareOneReceivedBias) {
    // Three waves of one column on two tiles: tile 1 holds two blocks of column 0.
    std::vector<BlockPlacement> output = {c16_block(0, 0, 0, 0), c16_block(1, 1, 1, 0),
                                          c16_block(2, 1, 2, 0)};
    // Blocks 1 and 2 both sit on tile 1, so block 2 moves to just past block 1's 1536 bytes.
    output[2].address = 0xa0600;
    Schedule schedule = parent_of(2, output);
    ASSERT_TRUE(append_bias_f16_c16(schedule, output, 0xa0000, 0xe8000));
    // Only tile 1 needs column 0's bias, and it receives it once; tensor 3 is the first id after
    // the three outputs.
    EXPECT_EQ(transfers_of(schedule, 0), (std::vector<Transfer>{{0, 1, TensorId{3}, 128}}));
    // Each of the three output blocks still gets its own add command.
    EXPECT_EQ(commands_of(schedule, 1).size(), 3u);
    const AllocationIndex index(schedule.allocations);
    // Both blocks on tile 1 read the bias from the one staging buffer at 0x50000.
    EXPECT_EQ(index.compute_input_address(TensorId{3}, 1, 1), 0x50000u);
    EXPECT_EQ(compose_test::lowering_error(schedule), "");
    EXPECT_EQ(compose_test::verifier_findings(schedule), std::vector<std::string>{});
}

TEST(C16BiasAdd, NoBiasHomeLandsInTheExchangeWindow) {
    const std::vector<BlockPlacement> output = {c16_block(0, 0, 0, 0), c16_block(1, 1, 1, 0)};
    Schedule schedule = parent_of(2, output);
    // The arena begins inside the exchange window, so the bias home must be placed past it.
    const MemoryArena arena{0x50000, 0x60000};
    const auto biases = append_bias_f16_c16_in_arenas(schedule, output, std::span(&arena, 1));
    ASSERT_TRUE(biases) << biases.error();
    // The bias skips the arena's window part and starts at 0x58000.
    EXPECT_EQ(biases->at(0).address, 0x58000u);
    EXPECT_EQ(compose_test::lowering_error(schedule), "");
    EXPECT_EQ(compose_test::verifier_findings(schedule), std::vector<std::string>{});
}

// Tile 1 receives the bias of column block 0 at 0x50000..0x50080 in phases 1 and 2.
TEST(C16BiasAdd, StagingKeepsClearOfTheParentsLiveStorage) {
    const std::vector<BlockPlacement> output = {c16_block(0, 0, 0, 0), c16_block(1, 1, 1, 0)};
    // Tensor 9 either dies after phase 1 or stays live for ever; only the lasting case overlaps
    // the staging lifetime.
    for (const std::size_t until : {std::size_t{1}, LIVE_FOREVER}) {
        SCOPED_TRACE(until);
        Schedule schedule = parent_of(2, output);
        // One parent compute phase shifts the appended exchange and add to phases 1 and 2.
        schedule.phases.emplace_back(Phase::Compute{.op = OpId{0}, .commands = {}});
        // 64 bytes at 0x50040 lie inside the 128-byte staging range 0x50000..0x50080 on tile 1.
        schedule.allocations.push_back(home(9, 1, 0x50040, 64, 0, until));
        // A copy taken before the call lets a failed append be checked for leaving no trace.
        const Schedule before = schedule;
        const auto biases = append_bias_f16_c16(schedule, output, 0xa0000, 0xe8000);
        if (until == LIVE_FOREVER) {
            ASSERT_FALSE(biases);
            EXPECT_EQ(biases.error().to_string(),
                      "SRAM allocation failed: C16 bias add: staging on tile 1 overlaps live "
                      "tensor 9");
            EXPECT_EQ(schedule, before);
            continue;
        }
        ASSERT_TRUE(biases) << biases.error();
        EXPECT_EQ(compose_test::verifier_findings(schedule), std::vector<std::string>{});
    }
}

TEST(C16BiasAdd, RejectsAndLeavesTheScheduleAsItWas) {
    const std::vector<BlockPlacement> two = {c16_block(0, 0, 0, 0), c16_block(1, 1, 1, 0)};
    std::vector<BlockPlacement> wide = two;
    wide[1].columns = 128;
    // Column blocks 0 and 2 leave column block 1 missing.
    std::vector<BlockPlacement> gap = {c16_block(0, 0, 0, 0), c16_block(1, 1, 0, 2)};
    std::vector<BlockPlacement> off_tiles = two;
    // Tile 2 does not exist in the 2-tile parent built for each case.
    off_tiles[1].tile = 2;
    // The same block twice would have the bias added to it twice.
    std::vector<BlockPlacement> repeated = two;
    repeated.push_back(two[1]);
    // 257 column blocks owned by tile 0 with a block each on tile 1: 257 biases of 128
    // bytes do not fit the 32 KiB window of tile 1.
    std::vector<BlockPlacement> many;
    for (std::uint16_t column = 0; column < 257; ++column) {
        // Ids 2 * column and 2 * column + 1 keep every block's tensor distinct.
        many.push_back(c16_block(2u * column, 0, 0, column));
        many.push_back(c16_block(2u * column + 1, 1, 1, column));
    }
    struct Case {
        const char* name;
        std::vector<BlockPlacement> output;
        std::vector<MemoryArena> arenas;
        CompileError error;
    };
    const CompileError shape =
        CompileError::graph("C16 bias add requires 64-column output blocks and aligned SRAM");
    const Case cases[] = {
        {"128 columns", wide, {{0xa0000, 0xe8000}}, shape},
        {"no output", {}, {{0xa0000, 0xe8000}}, shape},
        {"unaligned base", two, {{0xa0004, 0xe8000}}, shape},
        {"no arena", two, {}, shape},
        {"arena past the end of SRAM", two, {{0xa0000, 0xf0000}}, shape},
        {"missing column",
         gap,
         {{0xa0000, 0xe8000}},
         CompileError::graph("C16 output has a missing column block")},
        {"block beyond the tiles",
         off_tiles,
         {{0xa0000, 0xe8000}},
         CompileError::graph("C16 output block (1, 0) is on tile 2 of a 2-tile schedule")},
        {"block listed twice",
         repeated,
         {{0xa0000, 0xe8000}},
         CompileError::graph("C16 bias add outputs name tensor 1 on tile 1 twice")},
        {"no room for the bias",
         two,
         {{0xa0000, 0xa0600}},
         CompileError::memory("no arena can hold a 128-byte SRAM allocation")},
        {"staging exhausted",
         many,
         {{0xa0000, 0xe8000}},
         CompileError::memory("C16 bias staging exhausts tile 1 exchange window")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each parent homes that case's own blocks, so every rejection comes from the append and
        // not from a missing home.
        Schedule schedule = parent_of(2, c.output);
        const Schedule before = schedule;
        const auto biases = append_bias_f16_c16_in_arenas(schedule, c.output, c.arenas);
        ASSERT_FALSE(biases);
        EXPECT_EQ(biases.error(), c.error);
        // On every rejection the schedule must equal the copy taken before the call, with no
        // partial allocations, phases or transfers.
        EXPECT_EQ(schedule, before);
    }
}

}  // namespace
}  // namespace tarn
