// Appending an FP16 GEMM whose left operand lies in the schedule as distributed A16 blocks.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "compose_test_support.hpp"
#include "tarn/gemm_compose.hpp"

namespace tarn {
namespace {

using compose_test::commands_of;
using compose_test::home;
using compose_test::parent;
using compose_test::transfers_of;

// One 12 x 64 A16 input block.
BlockPlacement a16_block(std::size_t tensor, std::uint16_t tile, std::uint16_t block_row,
                         std::uint16_t block_column) {
    // Each block is 12 rows by 64 FP16 columns, or 1536 bytes, which is 0x600. Blocks are laid out
    // by column from 0xa0000, so blocks in different rows of one column share an address and
    // differ only in tile.
    return BlockPlacement{.tensor = TensorId{tensor},
                          .tile = tile,
                          .address = 0xa0000 + 0x600u * block_column,
                          .block_row = block_row,
                          .block_column = block_column,
                          .row_start = static_cast<std::uint16_t>(12 * block_row),
                          .rows = 12,
                          .column_start = static_cast<std::uint16_t>(64 * block_column),
                          .columns = 64};
}

// A parent holding `blocks` resident where they say, with no phases.
Schedule parent_of(std::uint16_t tiles, const std::vector<BlockPlacement>& blocks) {
    std::vector<Allocation> allocations;
    for (const BlockPlacement& block : blocks) {
        // Each block becomes a 1536-byte home allocation of its tensor on its tile, which is all a
        // parent needs to hold the inputs.
        allocations.push_back(home(block.tensor.value, block.tile, block.address, 1536));
    }
    return parent(tiles, 0, std::move(allocations));
}

TEST(A16Composition, MovesOneRemoteBlockThroughAPreludeAndKeepsTheLeftBlockTransient) {
    const std::vector<BlockPlacement> input = {a16_block(0, 1, 0, 0)};
    Schedule schedule = parent_of(2, input);
    // The only block sits on tile 1. The expectations below show the prelude moving it to tile 0
    // in exchange phase 0 and copying it there in phase 1.
    const auto appended = append_blocked_gemm_f16_with_a16_blocks(
        schedule, input, compose_test::f16(12, 64, 64, 64, 12, 2));
    ASSERT_TRUE(appended) << appended.error();
    EXPECT_EQ(appended->output.size(), 1u);
    EXPECT_EQ(appended->right.size(), 1u);

    const std::vector<Transfer>& transfers = transfers_of(schedule, 0);
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0], (Transfer{1, 0, TensorId{0}, 1536}));
    const std::vector<KernelCommand>& copies = commands_of(schedule, 1);
    ASSERT_EQ(copies.size(), 1u);
    const KernelCommand& copy = copies[0];
    EXPECT_EQ(copy.tile, 0);
    EXPECT_EQ(copy.inputs, (InlineVector<TensorId, 2>{TensorId{0}, TensorId{0}}));
    // 192 is the block's 1536 bytes counted in 8-byte words, the unit of "copy_u64". The
    // specialization key holds the same 192.
    EXPECT_EQ(copy.arguments, (InlineVector<std::uint32_t, 3>{192, 32, 0}));
    EXPECT_EQ(copy.specialization,
              (SpecializationKey{"copy_u64", {192}, 6, "distributed A16 GEMM input placement", 8}));
    EXPECT_EQ(
        copy.metadata,
        (CommandMetadata{
            {"column_start", "0"}, {"label", "place distributed GEMM input"}, {"row_start", "0"}}));
    EXPECT_EQ(schedule.phases.at(1).compute()->op, OpId{1});
    // The parent's tensor 0 is the largest, so the GEMM's tensors start at 1.
    EXPECT_EQ(copy.output, TensorId{1});

    // Exactly one home allocation of the copy's output is allowed. It must be transient, living
    // from the copy phase until the end of the schedule rather than forever.
    int homes = 0;
    for (const Allocation& a : schedule.allocations) {
        if (a.tensor == copy.output && a.kind.is_home()) {
            ++homes;
            EXPECT_EQ(a.live_from, 1u);
            EXPECT_LT(a.live_until, LIVE_FOREVER);
            EXPECT_EQ(a.live_until, schedule.phases.size());
        }
        if (a.tensor == TensorId{0} && a.kind.staging() != nullptr) {
            // The staged block lands at the start of tile 0's window, 0x50000, and lives only in
            // exchange phase 0.
            EXPECT_EQ(a, (Allocation{TensorId{0}, 0, 0x50000, 1536, 0, 1,
                                     AllocationKind::ExchangeStaging{0}}));
        }
    }
    EXPECT_EQ(homes, 1);
    EXPECT_EQ(compose_test::lowering_error(schedule), "");
    EXPECT_EQ(compose_test::verifier_findings(schedule), std::vector<std::string>{});
}

// Six input blocks of a 24 x 192 left matrix, each on the other tile from its left block.
std::vector<BlockPlacement> crossed_inputs() {
    std::vector<BlockPlacement> input;
    for (std::uint16_t row = 0; row < 2; ++row) {
        for (std::uint16_t column = 0; column < 3; ++column) {
            const std::size_t index = 3u * row + column;
            // Block index 3 × row + column goes to tile (index + 1) % 2. Blocks 0, 2 and 4
            // therefore sit on tile 1 and blocks 1, 3 and 5 on tile 0.
            input.push_back(
                a16_block(index, static_cast<std::uint16_t>((index + 1) % 2), row, column));
        }
    }
    return input;
}

TEST(A16Composition, StagesEveryRemoteBlockInItsOwnRangeOfTheWindow) {
    const std::vector<BlockPlacement> input = crossed_inputs();
    Schedule schedule = parent_of(2, input);
    const auto appended = append_blocked_gemm_f16_with_a16_blocks(
        schedule, input, compose_test::f16(24, 192, 64, 64, 12, 2));
    ASSERT_TRUE(appended) << appended.error();
    // Every block is remote, so the prelude needs six transfers, three into each tile.
    EXPECT_EQ(transfers_of(schedule, 0).size(), 6u);
    std::map<std::uint16_t, std::set<std::uint32_t>> staged;
    for (const Allocation& a : schedule.allocations) {
        if (const auto* staging = a.kind.staging(); staging != nullptr && staging->phase == 0) {
            staged[a.tile].insert(a.address);
            EXPECT_EQ(a.size, 1536u);
        }
    }
    // Each tile stages its three blocks back to back, 0x600 bytes apart, so no two ranges overlap.
    const std::set<std::uint32_t> expected = {0x50000, 0x50600, 0x50c00};
    EXPECT_EQ(staged,
              (std::map<std::uint16_t, std::set<std::uint32_t>>{{0, expected}, {1, expected}}));
    EXPECT_EQ(compose_test::lowering_error(schedule), "");
    EXPECT_EQ(compose_test::verifier_findings(schedule), std::vector<std::string>{});
}

TEST(A16Composition, ABlockAlreadyOnItsTileIsCopiedInPlace) {
    std::vector<BlockPlacement> input = crossed_inputs();
    // Block 0 now starts on the tile that needs it. It drops out of the exchange, leaving five
    // transfers, but still gets one of the six copies in phase 1.
    input[0].tile = 0;  // left block (0, 0) lives on tile 0
    Schedule schedule = parent_of(2, input);
    ASSERT_TRUE(append_blocked_gemm_f16_with_a16_blocks(schedule, input,
                                                        compose_test::f16(24, 192, 64, 64, 12, 2)));
    EXPECT_EQ(transfers_of(schedule, 0).size(), 5u);
    EXPECT_EQ(commands_of(schedule, 1).size(), 6u);
    EXPECT_EQ(compose_test::lowering_error(schedule), "");
    EXPECT_EQ(compose_test::verifier_findings(schedule), std::vector<std::string>{});
}

// After one phase of the parent, the prelude stages the block from tile 1 on tile 0 at
// 0x50000..0x50600 in phases 1 and 2, and the GEMM stages its operands from phase 3 on.
TEST(A16Composition, StagingKeepsClearOfTheParentsLiveStorage) {
    struct Case {
        const char* name;
        std::vector<Allocation> storage;
        std::string error;  // empty: appended
    };
    // The compute phase added below is phase 0, so the prelude occupies phases 1 and 2. The first
    // storage ends at phase 1 and the second starts at 0x50600, right where the staged block ends.
    // Neither collides. The third lies inside 0x50000 to 0x50600, and the fourth is live from
    // phase 3, while the GEMM stages there.
    const Case cases[] = {
        {"ended before the prelude", {home(9, 0, 0x50000, 0x8000, 0, 1)}, ""},
        {"beside the prelude's staging", {home(9, 0, 0x50600, 0x100, 0, 3)}, ""},
        {"in the prelude's staging",
         {home(9, 0, 0x50400, 0x100)},
         "SRAM allocation failed: distributed A16 GEMM: staging on tile 0 overlaps live tensor 9"},
        {"in the GEMM's staging",
         {home(9, 0, 0x50000, 0x8000, 3)},
         "SRAM allocation failed: distributed A16 GEMM: staging on tile 0 overlaps live tensor 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<BlockPlacement> input = {a16_block(0, 1, 0, 0)};
        Schedule schedule = parent_of(2, input);
        schedule.phases.emplace_back(Phase::Compute{.op = OpId{0}, .commands = {}});
        schedule.allocations.insert(schedule.allocations.end(), c.storage.begin(), c.storage.end());
        // A copy taken before the call, so a failed append can be checked to leave the schedule
        // unchanged.
        const Schedule before = schedule;
        const auto appended = append_blocked_gemm_f16_with_a16_blocks(
            schedule, input, compose_test::f16(12, 64, 64, 64, 12, 2));
        if (c.error.empty()) {
            ASSERT_TRUE(appended) << appended.error();
            EXPECT_EQ(compose_test::verifier_findings(schedule), std::vector<std::string>{});
            continue;
        }
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error().to_string(), c.error);
        EXPECT_EQ(schedule, before);
    }
}

TEST(A16Composition, RejectsAndLeavesTheScheduleAsItWas) {
    const std::vector<BlockPlacement> input = crossed_inputs();
    const BlockedGemmConfig config = compose_test::f16(24, 192, 64, 64, 12, 2);
    BlockedGemmConfig f32 = config;
    f32.data_type = GemmDataType::F32{};
    std::vector<BlockPlacement> missing = input;
    // Erasing index 5 removes block (1, 2), which is the block the error names.
    missing.erase(missing.begin() + 5);  // block (1, 2)
    std::vector<BlockPlacement> off_tiles = input;
    // Index 2 is block (0, 2); tile 2 lies outside a two-tile schedule.
    off_tiles[2].tile = 2;
    std::vector<BlockPlacement> unaligned = input;
    // Two bytes past a 1536-byte-aligned base is not a multiple of four, so the exchange cannot
    // send block (0, 1) from there.
    unaligned[1].address += 2;

    // 88 left blocks of 1536 bytes, 44 per tile, all from the other tile: the window of
    // tile 0 fills at its 22nd block, before tile 1's.
    std::vector<BlockPlacement> wide;
    for (std::uint16_t row = 0; row < 2; ++row) {
        for (std::uint16_t column = 0; column < 44; ++column) {
            const std::size_t index = 44u * row + column;
            BlockPlacement block =
                a16_block(index, static_cast<std::uint16_t>((index + 1) % 2), row, column);
            // Each wide block gets the same address. This case only needs the staging of 44 blocks
            // per tile to run past the window.
            block.address = 0x60000;
            wide.push_back(block);
        }
    }

    BlockedGemmConfig wide_config = compose_test::f16(24, 44 * 64, 64, 64, 12, 2);
    wide_config.data_base = 0xa0000;
    // An empty transient range is rejected as an invalid tile-memory policy before anything is
    // placed.
    const MemoryPolicy no_transient{
        .resident = {{0xb0000, 0xe8000}}, .transient = {}, .resident_tile_assignment = {}};
    struct Case {
        const char* name;
        std::vector<BlockPlacement> input;
        BlockedGemmConfig config;
        std::optional<MemoryPolicy> memory;
        std::uint16_t tiles;
        CompileError error;
    };
    // Each case is expected to fail with exactly this error, compared as a whole `CompileError`
    // value rather than as text.
    const Case cases[] = {
        {"F32",
         input,
         f32,
         {},
         2,
         CompileError::graph("A16 block composition requires an FP16 GEMM")},
        {"invalid policy", input, config, no_transient, 2,
         CompileError::memory("invalid tile-memory policy")},
        {"tile counts differ",
         input,
         config,
         {},
         3,
         CompileError::graph("composed schedules have different tile counts")},
        {"input beyond the tiles",
         off_tiles,
         config,
         {},
         2,
         CompileError::graph("GEMM input block (0, 2) is on tile 2 of a 2-tile schedule")},
        {"input the exchange cannot send from",
         unaligned,
         config,
         {},
         2,
         CompileError::graph(fmt::format("GEMM input block (0, 1) at {:#x} is not word-aligned",
                                         unaligned[1].address))},
        {"missing block",
         missing,
         config,
         {},
         2,
         CompileError::graph("GEMM input block (1, 2) is missing")},
        {"staging exhausted",
         wide,
         wide_config,
         {},
         2,
         CompileError::memory(
             "distributed A16 GEMM input staging exhausts tile 0 exchange window")},
        {"weights do not fit", input, config,
         MemoryPolicy{.resident = {{0xe7000, 0xe8000}},
                      .transient = {{0xb0000, 0xe8000}},
                      .resident_tile_assignment = {}},
         2,
         CompileError::memory(
             "cannot place 8192-byte resident GEMM tensor 6 on tile 0: SRAM allocation "
             "failed: no arena can hold a 8192-byte SRAM allocation")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Schedule schedule = parent_of(c.tiles, c.input);
        schedule.phases.emplace_back(Phase::Compute{.op = OpId{0}, .commands = {}});
        const Schedule before = schedule;
        // Cases with a memory policy go through the policy-taking entry point; the rest use the
        // default one.
        const auto appended =
            c.memory ? append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
                           schedule, c.input, c.config, *c.memory)
                     : append_blocked_gemm_f16_with_a16_blocks(schedule, c.input, c.config);
        ASSERT_FALSE(appended);
        // In "weights do not fit", the resident range 0xe7000 to 0xe8000 holds 4096 bytes, which
        // cannot take the 8192-byte GEMM tensor.
        EXPECT_EQ(appended.error(), c.error);
        // Every rejection must leave the schedule equal to its copy, including the compute phase
        // added just above.
        EXPECT_EQ(schedule, before);
    }
}

}  // namespace
}  // namespace tarn
