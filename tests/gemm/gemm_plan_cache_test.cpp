// Planning each GEMM configuration once: what the cache hands out is what planning gives.
#include <gtest/gtest.h>

#include "compiler/gemm/compose/gemm_plan_cache.hpp"

namespace tarn {
namespace {

BlockedGemmConfig config(std::uint16_t inner, std::uint16_t columns, bool profile) {
    return BlockedGemmConfig{.rows = 64,
                             .inner_dimension = inner,
                             .columns = columns,
                             .block_dimension = 64,
                             .inner_block_dimension = 64,
                             .row_block_dimension = 32,
                             .tile_count = 16,
                             .data_base = 0xa0000,
                             .data_limit = 0xe8000,
                             .data_type = GemmDataType::F16{},
                             .retain_profile_metadata = profile};
}

// Configurations asked for in turn, each more than once, and one that differs only in its
// metadata: every answer equals a fresh plan, and changing a copy leaves later ones alone.
TEST(GemmPlanCache, HandsOutCopiesOfThePlanOfEachConfiguration) {
    gemm_detail::GemmPlanCache cache;
    const BlockedGemmConfig configs[] = {config(128, 128, false), config(128, 192, false),
                                         config(128, 128, true), config(128, 192, false),
                                         config(128, 128, false)};
    for (const BlockedGemmConfig& c : configs) {
        auto cached = cache.plan(c);
        const auto fresh = plan_blocked_gemm(c);
        ASSERT_TRUE(cached.has_value()) << cached.error();
        ASSERT_TRUE(fresh.has_value()) << fresh.error();
        EXPECT_EQ(*cached, *fresh);
        cached->schedule.allocations.clear();
        cached->output.clear();
    }
}

// A refused configuration is refused again the same way, and does not disturb the others.
TEST(GemmPlanCache, RefusesAFailingConfigurationEveryTime) {
    gemm_detail::GemmPlanCache cache;
    BlockedGemmConfig refused = config(128, 128, false);
    refused.block_dimension = 0;
    const auto expected = plan_blocked_gemm(refused);
    ASSERT_FALSE(expected.has_value());
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto planned = cache.plan(refused);
        ASSERT_FALSE(planned.has_value());
        EXPECT_EQ(planned.error(), expected.error());
    }
    EXPECT_TRUE(cache.plan(config(128, 128, false)).has_value());
}

}  // namespace
}  // namespace tarn
