/*
 * Pins the data type helpers (element and weight sizes, weight expansion, scale and kernel names)
 * and the row block tuning that lists and chooses row block heights. Candidates must rise
 * strictly, each one giving its own shard count, with balanced shards no smaller than
 * MIN_GEMM_SHARD_ROWS. The values shown match ceil(rows / shards); a 64-row cube gives 64, 32, 22,
 * 16 and 13 for one to five shards. The degenerate table checks that an empty candidate list and
 * an absent choice go together for every unusable shape.
 */
#include <gtest/gtest.h>

#include <set>

#include "tarn/gemm.hpp"

namespace tarn {
namespace {

using Rows = std::vector<std::uint16_t>;

TEST(GemmDataType, ElementSizesAndKernelNames) {
    const GemmDataType f16 = GemmDataType::F16{};
    const GemmDataType f8 = GemmDataType::F16F8Weights{-3};
    const GemmDataType f32 = GemmDataType::F32{};
    EXPECT_EQ(f16.element_bytes(), 2u);
    EXPECT_EQ(f8.element_bytes(), 2u);
    EXPECT_EQ(f32.element_bytes(), 4u);
    EXPECT_EQ(f16.weight_element_bytes(), 2u);
    EXPECT_EQ(f8.weight_element_bytes(), 1u);
    EXPECT_EQ(f32.weight_element_bytes(), 4u);
    EXPECT_FALSE(f16.expands_weights());
    EXPECT_TRUE(f8.expands_weights());
    EXPECT_FALSE(f32.expands_weights());
    EXPECT_EQ(f16.weight_scale(), 0);
    EXPECT_EQ(f8.weight_scale(), -3);
    EXPECT_EQ(f32.weight_scale(), 0);

    // Kernel names depend only on whether the block initializes or accumulates and on its row size
    // class. FP8 weights reuse the F16 names, since those weights are expanded to F16 before the
    // GEMM.
    struct Case {
        bool initialize;
        bool small_rows;
        const char* f16;
        const char* f32;
    };
    constexpr Case cases[] = {
        {false, false, "gemm_f16_accumulate_large_rows", "gemm_f32_accumulate_large_rows"},
        {false, true, "gemm_f16_accumulate_small_rows", "gemm_f32_accumulate_small_rows"},
        {true, false, "gemm_f16_init_large_rows", "gemm_f32_init_large_rows"},
        {true, true, "gemm_f16_init_small_rows", "gemm_f32_init_small_rows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.f32);
        EXPECT_EQ(f16.kernel_operation(c.initialize, c.small_rows), c.f16);
        EXPECT_EQ(f8.kernel_operation(c.initialize, c.small_rows), c.f16);
        EXPECT_EQ(f32.kernel_operation(c.initialize, c.small_rows), c.f32);
    }
}

TEST(GemmRowBlockTuning, SixtyFourCubeCandidatesAndChoice) {
    // 12 would give 6 shards of 64 rows, the smallest only 10 rows.
    EXPECT_EQ(gemm_row_block_candidates(64, 32, 64, 64, 1472), (Rows{13, 16, 22, 32, 64}));
    // Chooses 13, the smallest candidate here, which gives five shards of 13, 13, 13, 13 and 12
    // rows.
    EXPECT_EQ(choose_gemm_row_block(64, 32, 64, 64, 1472), 13);
}

TEST(GemmRowBlockTuning, SquareSizesOnTheWholeCard) {
    struct Case {
        std::uint16_t size;
        std::optional<std::uint16_t> chosen;
        std::optional<std::uint16_t> first;
    };
    // Expected values are checked only where they are given; nullopt leaves the case to the
    // general rules in the loop.
    const Case cases[] = {
        {64, 13, 13},         {128, std::nullopt, std::nullopt},
        {256, std::nullopt, std::nullopt},
        {1024, std::nullopt, std::nullopt},
        {1920, std::nullopt, 12},  // 160 shards of exactly 12 rows
        {2048, 45, std::nullopt},  // 46 shards x 32 column blocks = 1472: one full wave
        {2304, std::nullopt, std::nullopt},
        {4096, 90, std::nullopt},  // 46 shards of <= 90 rows, two full waves
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const Rows candidates = gemm_row_block_candidates(c.size, 32, c.size, 64, 1472);
        ASSERT_FALSE(candidates.empty());
        std::set<std::size_t> shard_counts;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (i > 0) {
                EXPECT_LT(candidates[i - 1], candidates[i]);
            }
            // Shard count for a candidate: with 64 rows and a candidate of 13, (64 + 12) / 13 = 5.
            const std::size_t shards = (c.size + candidates[i] - 1u) / candidates[i];
            EXPECT_TRUE(shard_counts.insert(shards).second) << candidates[i];
            // Even the smallest shard, floor(size / shards) rows, must reach MIN_GEMM_SHARD_ROWS.
            EXPECT_GE(c.size / shards, MIN_GEMM_SHARD_ROWS);
            // Balanced shards of ceil(size / shards) rows must fit within the candidate height.
            EXPECT_LE((c.size + shards - 1) / shards, candidates[i]);
        }
        const auto chosen = choose_gemm_row_block(c.size, 32, c.size, 64, 1472);
        ASSERT_TRUE(chosen.has_value());
        EXPECT_NE(std::find(candidates.begin(), candidates.end(), *chosen), candidates.end());
        if (c.chosen) {
            EXPECT_EQ(*chosen, *c.chosen);
        }
        if (c.first) {
            EXPECT_EQ(candidates.front(), *c.first);
        }
    }
}

TEST(GemmRowBlockTuning, WideInnerBlockOnTheWholeCard) {
    // 512 rows with a 64-wide inner block and 2048 columns also settles on 13 rows.
    EXPECT_EQ(choose_gemm_row_block(512, 64, 2048, 64, 1472), 13);
}

TEST(GemmRowBlockTuning, LargestCandidateIsBoundByTransferAndAccumulator) {
    // F32, inner block 32, block 64: min(16592 / 128, 32768 / 256) = 128 rows.
    EXPECT_EQ(gemm_row_block_candidates(128, 32, 64, 64, 1472).back(), 128);
    // 129 rows exceed the 128-row bound, so at least two shards are needed and the largest
    // candidate is ceil(129 / 2) = 65.
    EXPECT_EQ(gemm_row_block_candidates(129, 32, 64, 64, 1472).back(), 65);
    // F16, inner block 64, block 64: min(16592 / 128, 32768 / 128) = 129 rows.
    EXPECT_EQ(gemm_row_block_candidates_for(129, 64, 64, 64, 1472, GemmDataType::F16{}).back(),
              129);
}

// Every shape here must give both an empty candidate list and no choice, for the F32 default and
// for F16.
TEST(GemmRowBlockTuning, DegenerateInputsHaveNoCandidate) {
    struct Case {
        const char* name;
        std::uint16_t rows, inner_block, columns, block, tiles;
    };
    constexpr Case cases[] = {
        {"columns not a multiple of the block", 65, 32, 65, 64, 1472},
        {"fewer than 12 rows", 11, 32, 64, 64, 1472},
        {"zero tiles", 64, 32, 64, 64, 0},
        {"zero rows", 0, 32, 64, 64, 1472},
        {"zero inner block", 64, 0, 64, 64, 1472},
        {"zero block", 64, 32, 64, 0, 1472},
        {"left block of one row exceeds a transfer", 64, 4096, 64, 64, 1472},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(
            gemm_row_block_candidates(c.rows, c.inner_block, c.columns, c.block, c.tiles).empty());
        EXPECT_EQ(choose_gemm_row_block(c.rows, c.inner_block, c.columns, c.block, c.tiles),
                  std::nullopt);
        EXPECT_EQ(choose_gemm_row_block_for(c.rows, c.inner_block, c.columns, c.block, c.tiles,
                                            GemmDataType::F16{}),
                  std::nullopt);
    }
}

}  // namespace
}  // namespace tarn
