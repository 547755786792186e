// Attention composed from A16 row shards of Q, K and V, packed per head, computed in flash
// blocks and gathered back into A16 row shards, gives softmax attention of the shards.
#include <gtest/gtest.h>

#include "planner_emulation_support.hpp"
#include "tarn/attention_compose.hpp"

namespace tarn {
namespace {

struct Case {
    const char* name;
    std::uint16_t hidden;
    std::uint16_t heads;
    // Balanced row shards, longer first, of the 17 rows.
    std::vector<std::uint16_t> shard_rows;
};

// Heads of 24 columns start inside panels (offsets 8 and 0) and span two; heads of 72
// columns pad to 80 and the second starts 8 columns into its window; heads of 22 fill a
// width of 88, whose last panel is partial: every A16 shard of it, the gathered ones too,
// takes the whole panel.
const Case CASES[] = {
    {"four heads of 24, three shards", 96, 4, {6, 6, 5}},
    {"two heads of 72, two shards", 144, 2, {9, 8}},
    {"four heads of 22, a partial last panel", 88, 4, {6, 6, 5}},
};

TEST(ComposedAttentionEmulation, RowShardsInRowShardsOut) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        constexpr std::uint16_t ROWS = 17;
        Schedule parent;
        parent.tile_count = 16;
        // Query shards on tiles 0.., key shards on 3.., value shards on 5..: tile 5 holds a
        // key and a value shard, and several blocks draw from one shard.
        std::vector<RowShardPlacement> shards[3];
        const std::uint16_t first_tile[3] = {0, 3, 5};
        const std::uint32_t address[3] = {0xa0000, 0xa4000, 0xa8000};
        std::size_t tensor = 0;
        for (std::size_t m = 0; m < 3; ++m) {
            std::uint16_t row_start = 0;
            for (std::size_t s = 0; s < c.shard_rows.size(); ++s) {
                const RowShardPlacement shard{static_cast<std::uint16_t>(first_tile[m] + s),
                                              row_start,
                                              c.shard_rows[s],
                                              c.hidden,
                                              TensorId{tensor++},
                                              address[m]};
                shards[m].push_back(shard);
                parent.allocations.push_back(
                    Allocation{shard.tensor, shard.tile, shard.address,
                               std::uint32_t{shard.rows} * 32 * ((shard.columns + 15u) / 16), 0,
                               LIVE_FOREVER, AllocationKind::Home{}});
                row_start = static_cast<std::uint16_t>(row_start + c.shard_rows[s]);
            }
        }
        const FlashAttentionConfig config{.batch_size = 1,
                                          .query_sequence_length = 0,
                                          .sequence_length = ROWS,
                                          .hidden_size = c.hidden,
                                          .attention_heads = c.heads,
                                          .query_block_rows = 0,
                                          .key_block_rows = 0,
                                          .tile_count = 16,
                                          .data_base = 0xb0000,
                                          .data_limit = 0xe8000};
        const auto plan =
            append_flash_attention_from_a16_qkv(parent, shards[0], shards[1], shards[2], config);
        ASSERT_TRUE(plan) << plan.error();
        const auto gathered =
            append_flash_attention_to_a16_row_shards(parent, *plan, 0xc0000, 0xe8000);
        ASSERT_TRUE(gathered) << gathered.error();

        EXPECT_EQ(planner_emulation::composed_attention_fault(parent, shards[0], shards[1],
                                                              shards[2], *gathered, config, 41),
                  std::nullopt);
    }
}

}  // namespace
}  // namespace tarn
