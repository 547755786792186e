/*
 * Checks the layouts that plan_blocked_gemm produces: which tile and tensor ID each left, right
 * and output block gets, where its home allocation lands, how output rows split into near-equal
 * blocks, and how element sizes follow the data type. A table of altered configurations pins the
 * exact error for each rejected shape, size, arena and tile count. Each entry is built from a base
 * config by the with helper. The last test shows a low resident range that is accepted because the
 * blocks are spread thinly enough over the tiles.
 */
#include <gtest/gtest.h>

#include "gemm_test_support.hpp"
#include "tarn/gemm.hpp"
#include "tarn/memory.hpp"

namespace tarn {
namespace {

using gemm_test::cube;

// The FP32 base uses left blocks of 64 rows × 32 inner and right blocks of 32 inner × 64 columns,
// 4 bytes per element.
TEST(BlockedGemmLayout, CubeOf128OnTheWholeCard) {
    const auto plan = plan_blocked_gemm(cube(128, 64, 1472));
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->left.size(), 8u);   // 2 row blocks x 4 inner blocks
    ASSERT_EQ(plan->right.size(), 8u);  // 4 inner blocks x 2 column blocks
    ASSERT_EQ(plan->output.size(), 4u);
    EXPECT_EQ(plan->schedule.tile_count, 1472);
    EXPECT_TRUE(plan->schedule.layouts.empty());
    EXPECT_TRUE(plan->schedule.peak_sram.empty());

    // Left and right blocks continue one round-robin from tile 0; outputs start at tile 1.
    for (std::size_t i = 0; i < 8; ++i) {
        // Tensor IDs follow tile order: left blocks 0..7 on tiles 0..7, right blocks 8..15 on
        // tiles 8..15, outputs 16..19.
        EXPECT_EQ(plan->left[i].tile, i);
        EXPECT_EQ(plan->left[i].tensor.value, i);
        EXPECT_EQ(plan->right[i].tile, 8 + i);
        EXPECT_EQ(plan->right[i].tensor.value, 8 + i);
        EXPECT_EQ(plan->right[i].address, 0xa0000u);
    }
    // Left blocks are numbered row-major over 4 inner blocks, so 5 = 1 × 4 + 1 is block row 1,
    // inner column 1: rows 64..128, inner 32..64.
    EXPECT_EQ(plan->left[5], (BlockPlacement{.tensor = TensorId{5}, .tile = 5, .address = 0xa0000,
                                             .block_row = 1, .block_column = 1, .row_start = 64,
                                             .rows = 64, .column_start = 32, .columns = 32}));
    // Right blocks are numbered row-major over 2 column blocks, so 3 = 1 × 2 + 1 is tensor 8 + 3 =
    // 11.
    EXPECT_EQ(plan->right[3], (BlockPlacement{.tensor = TensorId{11}, .tile = 11, .address = 0xa0000,
                                              .block_row = 1, .block_column = 1, .row_start = 32,
                                              .rows = 32, .column_start = 64, .columns = 64}));
    for (std::size_t i = 0; i < 4; ++i) {
        const BlockPlacement& output = plan->output[i];
        EXPECT_EQ(output.tile, i + 1);
        EXPECT_EQ(output.tensor.value, 16 + i);
        // Outputs are row-major over 2 column blocks: row i / 2, column i % 2.
        EXPECT_EQ(output.block_row, i / 2);
        EXPECT_EQ(output.block_column, i % 2);
        EXPECT_GE(output.address, 0xa0000u);
        EXPECT_LT(output.address, 0xe8000u);
    }
    // Tile 1 already holds left block 1, so output block 0 is packed behind it.
    EXPECT_EQ(plan->output[0].address, 0xa0000u + 64 * 32 * 4);

    // The resident allocations come first, in placement order, for the whole schedule.
    const auto& allocations = plan->schedule.allocations;
    ASSERT_GE(allocations.size(), 20u);
    // Here the allocation index equals the tensor ID. Output 0's home is 64 × 64 × 4 = 16384
    // bytes, live from phase 0 forever.
    EXPECT_EQ(allocations[16], (Allocation{.tensor = TensorId{16}, .tile = 1,
                                           .address = 0xa0000 + 64 * 32 * 4, .size = 64 * 64 * 4,
                                           .live_from = 0, .live_until = LIVE_FOREVER,
                                           .kind = AllocationKind::Home{}}));
    EXPECT_TRUE(gemm_test::plan_violations(*plan, 128).empty());
}

TEST(BlockedGemmLayout, OutputBlocksTileTheRowsForTunedSquares) {
    for (const std::uint16_t d : std::initializer_list<std::uint16_t>{64, 128, 256, 1024, 1920, 2048}) {
        SCOPED_TRACE(d);
        const auto row_block = choose_gemm_row_block(d, 32, d, 64, 1472);
        ASSERT_TRUE(row_block);
        BlockedGemmConfig config = cube(d, *row_block, 1472);
        config.retain_profile_metadata = false;
        const auto plan = plan_blocked_gemm(config);
        ASSERT_TRUE(plan) << plan.error();
        // Column-0 output blocks must each start where the previous one ended and together cover
        // rows 0..d exactly. Their heights may differ by at most one, so 43 and 42 pass but 44 and
        // 42 fail.
        std::size_t next_row = 0;
        std::uint16_t smallest = UINT16_MAX;
        std::uint16_t largest = 0;
        for (const BlockPlacement& block : plan->output) {
            if (block.block_column != 0) {
                continue;
            }
            EXPECT_EQ(block.row_start, next_row);
            next_row = std::size_t{block.row_start} + block.rows;
            smallest = std::min(smallest, block.rows);
            largest = std::max(largest, block.rows);
        }
        EXPECT_EQ(next_row, d);
        EXPECT_LE(largest - smallest, 1);
    }
}

// The same shape in F32 and F16 must give allocation lists that match in count, order, tensor and
// tile, with every F32 size exactly twice the F16 one.
TEST(BlockedGemmLayout, HalfPrecisionHalvesEverySizeAndKeepsTheOrder) {
    const auto f32 = plan_blocked_gemm(cube(128, 64, 1472, GemmDataType::F32{}));
    const auto f16 = plan_blocked_gemm(cube(128, 64, 1472, GemmDataType::F16{}));
    ASSERT_TRUE(f32 && f16);
    ASSERT_EQ(f32->schedule.allocations.size(), f16->schedule.allocations.size());
    for (std::size_t i = 0; i < f32->schedule.allocations.size(); ++i) {
        const Allocation& a = f32->schedule.allocations[i];
        const Allocation& b = f16->schedule.allocations[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(a.tensor, b.tensor);
        EXPECT_EQ(a.tile, b.tile);
        EXPECT_EQ(a.size, 2 * b.size);
    }
}

TEST(BlockedGemmLayout, Fp8WeightsAreStoredOneBytePerElement) {
    // With F16F8Weights and 64 × 64 blocks, each right home must be rows × columns bytes, one byte
    // per element. The allocation is looked up by tensor ID.
    BlockedGemmConfig config = cube(64, 64, 4, GemmDataType::F16F8Weights{1});
    config.block_dimension = 64;
    config.inner_block_dimension = 64;
    const auto plan = plan_blocked_gemm(config);
    ASSERT_TRUE(plan) << plan.error();
    for (const BlockPlacement& right : plan->right) {
        const Allocation& home = plan->schedule.allocations[right.tensor.value];
        EXPECT_EQ(home.tensor, right.tensor);
        EXPECT_EQ(home.size, std::uint32_t{right.rows} * right.columns);
    }
}

struct RejectCase {
    const char* name;
    BlockedGemmConfig config;
    CompileError error;
};

// Takes the config by value, applies the change and returns the copy, so every case starts from
// the unmodified base.
BlockedGemmConfig with(BlockedGemmConfig config, auto&& change) {
    change(config);
    return config;
}

TEST(BlockedGemmLayout, RejectsEveryUnsupportedConfiguration) {
    const BlockedGemmConfig f32 = cube(128, 64, 1472);
    const BlockedGemmConfig f16 = cube(128, 64, 1472, GemmDataType::F16{});
    const auto shape8 = CompileError::graph(
        "blocked GEMM requires a supported column block and inner blocks divisible by 8");
    const auto shape16 = CompileError::graph(
        "blocked GEMM requires a supported column block and inner blocks divisible by 16");
    const auto element_fit =
        CompileError::memory("GEMM operands do not fit their required TARN21 memory elements");
    // Zero or non-divisible shapes all give the shape error, worded with 8 for F32 bases and 16
    // for F16. The shard case splits 23 rows with a row block of 12 into balanced shards of 12 and
    // 11. The right-block case has 128 × 64 × 4 = 32768 bytes.
    const RejectCase cases[] = {
        {"zero rows", with(f32, [](auto& c) { c.rows = 0; }), shape8},
        {"zero inner dimension", with(f32, [](auto& c) { c.inner_dimension = 0; }), shape8},
        {"zero columns", with(f32, [](auto& c) { c.columns = 0; }), shape8},
        {"32-column block", with(f16, [](auto& c) { c.block_dimension = 32; }), shape16},
        {"128-column F32 block", with(f32, [](auto& c) { c.block_dimension = 128; }), shape8},
        {"inner block of 24 in F16", with(f16, [](auto& c) { c.inner_block_dimension = 24; }),
         shape16},
        {"zero inner block", with(f32, [](auto& c) { c.inner_block_dimension = 0; }), shape8},
        {"columns not a multiple of the block", with(f32, [](auto& c) { c.columns = 96; }), shape8},
        {"inner dimension not a multiple of the inner block",
         with(f32, [](auto& c) { c.inner_dimension = 120; }), shape8},
        {"empty data range", with(f32, [](auto& c) { c.data_limit = c.data_base; }), shape8},
        {"zero row block", with(f32, [](auto& c) { c.row_block_dimension = 0; }),
         CompileError::graph("blocked GEMM requires a non-zero row block")},
        {"no tile", with(f32, [](auto& c) { c.tile_count = 0; }),
         CompileError::graph("blocked GEMM requires at least 2 tiles")},
        // One tile would have to evacuate every accumulator to itself.
        {"one tile", with(f32, [](auto& c) { c.tile_count = 1; }),
         CompileError::graph("blocked GEMM requires at least 2 tiles")},
        {"an 11-row shard", with(f32, [](auto& c) { c.rows = 23; c.row_block_dimension = 12; }),
         CompileError::graph("blocked GEMM requires at least 12 rows in every balanced row shard")},
        {"right block beyond one transfer", with(f32, [](auto& c) { c.inner_block_dimension = 128; }),
         CompileError::graph("32768-byte GEMM blocks exceed one exchange transfer")},
        // Everything else of this plan fits; only its 100 x 128 left block cannot travel.
        {"left block beyond one transfer",
         with(f16, [](auto& c) { c.rows = 100; c.row_block_dimension = 100;
                                 // The left block is 100 × 128 × 2 = 25600 bytes.
                                 c.inner_block_dimension = 128; }),
         CompileError::graph("25600-byte GEMM left blocks exceed one exchange transfer")},
        {"left and right staging beyond the exchange window",
         with(f16, [](auto& c) { c.rows = 129; c.row_block_dimension = 129; c.columns = 128;
                                 // Left 129 × 64 × 2 = 16512 bytes plus right 64 × 128 × 2 = 16384
                                 // bytes give 32896.
                                 c.block_dimension = 128; c.inner_block_dimension = 64; }),
         CompileError::graph("32896-byte GEMM operand staging exceeds the exchange window")},
        {"misaligned data base", with(f32, [](auto& c) { c.data_base = 0xa0010; }), element_fit},
        {"smallest footprint beyond the data limit",
         with(f32, [](auto& c) { c.data_limit = 0xa0000 + 0x3000; }), element_fit},
        {"accumulator and expanded weights beyond the interleaved element",
         with(cube(128, 64, 1472, GemmDataType::F16F8Weights{0}),
              [](auto& c) { c.block_dimension = 128; c.inner_block_dimension = 128; }),
         element_fit},
        {"smallest footprint over the accumulator",
         with(f32, [](auto& c) { c.data_base = 0x7e000; }), element_fit},
        {"resident data beyond the limit of tile 0",
         with(f32, [](auto& c) { c.tile_count = 2; c.data_limit = 0xb0000; }),
         CompileError::memory("GEMM resident data exhausts tile 0: 0xb8000 exceeds 0xb0000")},
        // A limit past the end of tile SRAM is refused, not read as 0xe8000, even where the
        // blocks would fit below it.
        {"data limit beyond tile SRAM",
         with(f32, [](auto& c) {
             // Here 0x18000 bytes per tile from 0xe0000 would end at 0xf8000, below 0x100000, yet
             // the range is still rejected.
             c.tile_count = 2;
             c.data_base = 0xe0000;
             c.data_limit = 0x100000;
         }),
         CompileError::memory(
             "GEMM data arena 0xe0000..0x100000 ends beyond tile SRAM at 0xe8000")},
        {"data limit one word beyond tile SRAM",
         with(f32, [](auto& c) { c.data_limit = 0xe8004; }),
         CompileError::memory(
             "GEMM data arena 0xa0000..0xe8004 ends beyond tile SRAM at 0xe8000")},
        {"resident range above tile SRAM",
         with(f32, [](auto& c) { c.data_base = 0x6d739240; c.data_limit = 0x92929292; }),
         CompileError::memory(
             "GEMM data arena 0x6d739240..0x92929292 ends beyond tile SRAM at 0xe8000")},
        // The smallest footprint (0x78000..0x7c000) stays below the accumulator, but the
        // 0x18000 bytes packed on each of two tiles reach into it.
        {"packed resident blocks over the accumulator",
         with(f32, [](auto& c) { c.tile_count = 2; c.data_base = 0x78000; }), element_fit},
        {"packed resident blocks over the staging area",
         with(f32, [](auto& c) { c.tile_count = 2; c.data_base = 0x40000; c.data_limit = 0x70000; }),
         element_fit},
    };
    // Each case must fail with exactly its listed error. In the tile-0 case, the 3 × 128 × 128 × 4
    // = 0x30000 resident bytes split 0x18000 per tile, so tile 0 ends at 0xa0000 + 0x18000 =
    // 0xb8000.
    for (const RejectCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = plan_blocked_gemm(c.config);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error(), c.error);
    }
}

TEST(BlockedGemmLayout, ResidentRangeBelowTheStagingAreaIsAcceptedWhenItStaysThere) {
    // With the blocks spread over the whole card no tile packs more than 0x6000 bytes, so
    // 0x40000..0x50000 never meets the staging area.
    BlockedGemmConfig config = cube(128, 64, 1472);
    config.data_base = 0x40000;
    config.data_limit = 0x50000;
    // On 1472 tiles, tile 1 holds left block 1 (8192 bytes) plus output 0 (16384 bytes), 0x6000 in
    // all, so 0x40000 + 0x6000 stays inside the 0x50000 limit.
    const auto plan = plan_blocked_gemm(config);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_TRUE(gemm_test::plan_violations(*plan, 128).empty());
}

}  // namespace
}  // namespace tarn
