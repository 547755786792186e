// The planners' exchange phases run word by word on the fabric model (strict exchange)
// compute what the transfer mode computes: every stream the lowering built for layer norm
// parameters, staged residual sources, attention key/value blocks, pack views, gathered
// heads and MLP transitions delivers its bytes where the kernels read them.
#include <gtest/gtest.h>

#include <bit>

#include "planner_emulation_support.hpp"
#include "tarn/attention_compose.hpp"

namespace tarn {
namespace {

using namespace planner_emulation;

// Passed as the last argument of every fault helper below, selecting the word-by-word fabric model
// instead of the transfer mode.
constexpr ExchangeMode STRICT = ExchangeMode::Strict;

TEST(StrictExchangeEmulation, RowwisePlans) {
    const AffineLayerNormConfig config{.rows = 30,
                                       .columns = 48,
                                       .row_block_dimension = 8,
                                       .tile_count = 4,
                                       .data_base = 0xa0000,
                                       .data_limit = 0xe8000,
                                       .epsilon_bits = std::bit_cast<std::uint32_t>(1e-5f)};
    const auto plan = plan_affine_layer_norm_f16(config);
    ASSERT_TRUE(plan);
    // Wrapping the standalone plan's affine and output placements lets the checker built for
    // appended layer norms check the standalone plan too.
    const AppendedAffineLayerNorm appended{plan->affine, plan->output};
    EXPECT_EQ(
        layer_norm_emulation_fault(plan->schedule, plan->input, appended, 30, 1e-5f, 3, STRICT),
        std::nullopt);

    Schedule schedule;
    schedule.tile_count = 3;
    // Both sources sit on tile 2, away from both destinations, so every row of the add arrives
    // through the exchange.
    const std::vector<RowShardPlacement> destination = {{0, 0, 4, 16, TensorId{0}, 0xa0000},
                                                        {1, 4, 4, 16, TensorId{1}, 0xa0000}};
    const std::vector<RowShardPlacement> source = {{2, 0, 4, 16, TensorId{2}, 0xa0000},
                                                   {2, 4, 4, 16, TensorId{3}, 0xa0100}};
    for (const auto* shards : {&destination, &source}) {
        for (const RowShardPlacement& shard : *shards) {
            schedule.allocations.push_back(Allocation{shard.tensor, shard.tile, shard.address, 128,
                                                      0, LIVE_FOREVER, AllocationKind::Home{}});
        }
    }
    ASSERT_TRUE(append_add_f16_row_shards_in_place(schedule, destination, source));
    EXPECT_EQ(add_emulation_fault(schedule, destination, source, 8, 4, STRICT), std::nullopt);
}

TEST(StrictExchangeEmulation, FlashAttentionPlans) {
    // The two configurations are told apart in failure traces by their hidden_size.
    for (const FlashAttentionConfig& config : {
             FlashAttentionConfig{1, 0, 40, 64, 2, 20, 14, 4, 0xa0000, 0xe8000},
             FlashAttentionConfig{1, 0, 24, 144, 2, 12, 12, 4, 0xa0000, 0xe8000},
         }) {
        SCOPED_TRACE(config.hidden_size);
        const auto plan = plan_flash_attention(config);
        ASSERT_TRUE(plan);
        EXPECT_EQ(attention_emulation_fault(*plan, plan->schedule, config, 6, STRICT),
                  std::nullopt);
    }
}

TEST(StrictExchangeEmulation, ComposedAttention) {
    Schedule parent;
    parent.tile_count = 16;
    std::vector<RowShardPlacement> shards[3];
    std::size_t tensor = 0;
    for (std::uint16_t m = 0; m < 3; ++m) {
        std::uint16_t row_start = 0;
        for (const std::uint16_t rows : {std::uint16_t{6}, std::uint16_t{6}, std::uint16_t{5}}) {
            // Tile 2m + row_start / 6 puts matrix m on tiles 2m to 2m + 2, so tiles 2 and 4 each
            // hold shards of two matrices; the 0x1000 * m address offset keeps them apart, since a
            // 6-row shard needs only 768 bytes.
            const RowShardPlacement shard{static_cast<std::uint16_t>(2 * m + row_start / 6),
                                          row_start,
                                          rows,
                                          64,
                                          TensorId{tensor++},
                                          0xa0000u + 0x1000u * m};
            shards[m].push_back(shard);
            parent.allocations.push_back(Allocation{shard.tensor, shard.tile, shard.address,
                                                    std::uint32_t{rows} * 128, 0, LIVE_FOREVER,
                                                    AllocationKind::Home{}});
            row_start = static_cast<std::uint16_t>(row_start + rows);
        }
    }
    // The 17 and 64 match the row total 6 + 6 + 5 and the column count of each matrix's shards.
    const FlashAttentionConfig config{1, 0, 17, 64, 4, 0, 0, 16, 0xb0000, 0xe8000};
    const auto plan =
        append_flash_attention_from_a16_qkv(parent, shards[0], shards[1], shards[2], config);
    ASSERT_TRUE(plan) << plan.error();
    // The gathered output starts at 0xc0000, above the attention plan's base of 0xb0000.
    const auto gathered = append_flash_attention_to_a16_row_shards(parent, *plan, 0xc0000, 0xe8000);
    ASSERT_TRUE(gathered) << gathered.error();
    EXPECT_EQ(composed_attention_fault(parent, shards[0], shards[1], shards[2], *gathered, config,
                                       7, STRICT),
              std::nullopt);
}

TEST(StrictExchangeEmulation, MlpPlans) {
    for (const GemmDataType& data_type :
         {GemmDataType{GemmDataType::F32{}}, GemmDataType{GemmDataType::F16{}}}) {
        // Batch 24 in row blocks of 12 gives two row blocks; width 64 is a single 64-wide block.
        // The same shape is run for both F32 and F16 data types.
        const BlockedMlpConfig config{.batch = 24,
                                      .width = 64,
                                      .layers = 3,
                                      .block_dimension = 64,
                                      .inner_block_dimension = 64,
                                      .row_block_dimension = 12,
                                      .tile_count = 3,
                                      .data_base = 0xa0000,
                                      .data_limit = 0xe8000,
                                      .data_type = data_type};
        const auto plan = plan_blocked_mlp(config);
        ASSERT_TRUE(plan) << plan.error();
        EXPECT_EQ(mlp_emulation_fault(*plan, config, 8, STRICT), std::nullopt);
    }
}

}  // namespace
}  // namespace tarn
