// Blocking, placement and storage of the flash attention planner, and its rejections.
#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "attention_test_support.hpp"
#include "tarn/attention.hpp"

namespace tarn {
namespace {

using attention_test::attention;

// Byte limit of one exchange transfer, counted as words of 4 bytes; every key or value block
// matrix must fit under it.
constexpr std::uint32_t TRANSFER_LIMIT = exchange::MAX_TRANSFER_WORDS * 4;

// Expected planner outputs for one configuration. The fields follow the order of the initializers
// in BLOCKING_CASES, so adding a field means editing every row.
struct BlockingCase {
    const char* name;
    FlashAttentionConfig config;
    std::uint16_t head_dimension;
    std::uint16_t padded_head_dimension;
    std::uint16_t query_block_rows;
    std::uint16_t key_block_rows;
    // Total task count over all batch/head pairs, one tile per task.
    std::size_t tasks;
    // Key/value blocks per batch/head pair; this also fixes the expected phase count of 5 per
    // block plus 1.
    std::size_t key_blocks_per_head;
    // Bytes of each key (and each value) matrix: key block columns × padded head dimension × 2.
    // For the first case that is 128 × 64 × 2 = 16384, and for "12 queries over 729 keys" it is 16
    // × 80 × 2 = 2560, because 13 key rows round up to 16 columns.
    std::uint32_t matrix_size;
    // Whole-card plans take long to lower under the sanitizers; one of them is enough.
    bool lower;
};

// In the first case, 8 batches × 16 heads give 128 pairs, and 11 query tasks each give 1408 tasks.
// Width 1152 over 16 heads gives a head dimension of 72, which is padded to 80. In the clamped
// cases, 2 heads × 4 query blocks of 10 rows fill the 8 tiles, and an oversized block shrinks to
// the 40-row sequence.
const BlockingCase BLOCKING_CASES[] = {
    {"batch 8 x 16 heads x 256 rows", attention(8, 256, 1024, 16, 1472), 64, 64, 24, 128, 1408, 2,
     16384, true},
    {"1024 rows x 1152 wide", attention(1, 1024, 1152, 16, 1472), 72, 80, 12, 96, 1376, 11, 15360,
     false},
    {"12 queries over 729 keys", attention(1, 729, 1152, 16, 1472, 12, 13, 12), 72, 80, 12, 13, 16,
     57, 2560, true},
    {"width 768 batch 1", attention(1, 128, 768, 16, 1472, 16), 48, 48, 16, 128, 128, 1, 12288,
     true},
    {"width 768 batch 2", attention(2, 128, 768, 16, 1472, 16), 48, 48, 16, 128, 256, 1, 12288,
     true},
    {"width 768 batch 5", attention(5, 128, 768, 16, 1472, 16), 48, 48, 16, 128, 640, 1, 12288,
     true},
    {"width 1024 batch 1", attention(1, 128, 1024, 16, 1472, 16), 64, 64, 16, 128, 128, 1, 16384,
     true},
    {"width 1024 batch 2", attention(2, 128, 1024, 16, 1472, 16), 64, 64, 16, 128, 256, 1, 16384,
     true},
    {"width 1024 batch 5", attention(5, 128, 1024, 16, 1472, 16), 64, 64, 16, 128, 640, 1, 16384,
     true},
    {"width 1152 batch 1", attention(1, 128, 1152, 16, 1472, 16), 72, 80, 16, 64, 128, 2, 10240,
     true},
    {"width 1152 batch 2", attention(2, 128, 1152, 16, 1472, 16), 72, 80, 16, 64, 256, 2, 10240,
     true},
    {"width 1152 batch 5", attention(5, 128, 1152, 16, 1472, 16), 72, 80, 16, 64, 640, 2, 10240,
     true},
    {"key block above the sequence is clamped", attention(1, 40, 64, 2, 8, 0, 500), 32, 32, 10, 40,
     8, 1, 3072, true},
    {"query block above the query length is clamped", attention(1, 40, 64, 2, 8, 900), 32, 32, 40,
     40, 2, 1, 3072, true},
    {"one tile holds everything", attention(1, 32, 64, 1, 1), 64, 64, 32, 32, 1, 1, 4096, true},
    {"short sequence without query length", attention(2, 4, 32, 2, 8), 16, 16, 4, 4, 4, 1, 512,
     true},
};

// Each case checks the block sizes, then rebuilds every batch/head's query and key coverage from
// the placements, then runs the storage, verifier and optional lowering checks.
TEST(FlashAttentionBlocking, ConcreteConfigurations) {
    for (const BlockingCase& c : BLOCKING_CASES) {
        SCOPED_TRACE(c.name);
        const auto plan = plan_flash_attention(c.config);
        ASSERT_TRUE(plan) << plan.error();
        EXPECT_EQ(plan->head_dimension, c.head_dimension);
        EXPECT_EQ(plan->padded_head_dimension, c.padded_head_dimension);
        EXPECT_EQ(plan->query_block_rows, c.query_block_rows);
        EXPECT_EQ(plan->key_block_rows, c.key_block_rows);
        // Key block columns are the rows rounded up to a multiple of 16, so 13 becomes 16 and 40
        // becomes 48.
        EXPECT_EQ(plan->key_block_columns, (c.key_block_rows + 15) / 16 * 16);
        ASSERT_EQ(plan->tasks.size(), c.tasks);
        const std::size_t heads = std::size_t{c.config.batch_size} * c.config.attention_heads;
        // There is one key/value placement per key block of every batch/head pair, so the first
        // case expects 128 × 2 = 256.
        ASSERT_EQ(plan->key_values.size(), heads * c.key_blocks_per_head);
        // With 2 key blocks per head, the schedule has 11 phases.
        EXPECT_EQ(plan->schedule.phases.size(), 5 * c.key_blocks_per_head + 1);
        EXPECT_EQ(plan->schedule.tile_count, c.config.tile_count);
        EXPECT_TRUE(plan->schedule.layouts.empty());

        // A query length of zero means queries span the key sequence.
        const std::uint16_t query_length = c.config.query_sequence_length != 0
                                               ? c.config.query_sequence_length
                                               : c.config.sequence_length;
        // Per head, query and key blocks tile their sequences, longer blocks first.
        std::map<std::pair<int, int>, std::vector<std::uint16_t>> query_rows;
        // Each map is keyed by (batch, head). The next_* maps hold where the following block must
        // start, so a gap or overlap between consecutive blocks fails the start check.
        std::map<std::pair<int, int>, std::vector<std::uint16_t>> key_rows;
        std::map<std::pair<int, int>, std::size_t> next_query;
        std::map<std::pair<int, int>, std::size_t> next_key;
        for (std::size_t i = 0; i < plan->tasks.size(); ++i) {
            const AttentionTaskPlacement& task = plan->tasks[i];
            // Task i runs on tile i. Each task owns five consecutive tensor ids, with its query
            // first and its output last. Every tile uses the same score address.
            EXPECT_EQ(task.tile, i);
            EXPECT_EQ(task.query.value, 5 * i);
            EXPECT_EQ(task.output.value, 5 * i + 4);
            EXPECT_EQ(task.scores_address, 0x80000U);
            const std::pair<int, int> head{task.batch, task.head};
            EXPECT_EQ(task.query_row_start, next_query[head]);
            next_query[head] += task.query_rows;
            query_rows[head].push_back(task.query_rows);
        }
        for (std::size_t i = 0; i < plan->key_values.size(); ++i) {
            const AttentionKeyValuePlacement& block = plan->key_values[i];
            // Key/value tensor ids follow all task ids, two per block, key before value.
            EXPECT_EQ(block.key_tensor.value, 5 * c.tasks + 2 * i);
            EXPECT_EQ(block.value_tensor.value, 5 * c.tasks + 2 * i + 1);
            EXPECT_EQ(block.matrix_size, c.matrix_size);
            EXPECT_LE(block.matrix_size, TRANSFER_LIMIT);
            const std::pair<int, int> head{block.batch, block.head};
            EXPECT_EQ(block.key_row_start, next_key[head]);
            next_key[head] += block.key_rows;
            key_rows[head].push_back(block.key_rows);
        }
        // One entry per batch/head pair proves that every pair received at least one query task.
        ASSERT_EQ(next_query.size(), heads);
        for (const auto& [head, rows] : query_rows) {
            EXPECT_EQ(next_query[head], query_length);
            EXPECT_EQ(next_key[head], c.config.sequence_length);
            // Sorting the reversed rows checks that sizes never grow, and the front-minus-back
            // bound keeps them within one row. For example, 256 rows over 11 blocks are three 24s
            // and eight 23s.
            EXPECT_TRUE(std::is_sorted(rows.rbegin(), rows.rend()));
            EXPECT_LE(rows.front() - rows.back(), 1);
            EXPECT_TRUE(std::is_sorted(key_rows[head].rbegin(), key_rows[head].rend()));
            EXPECT_LE(key_rows[head].front() - key_rows[head].back(), 1);
        }
        const std::vector<std::string> violations = attention_test::plan_violations(*plan);
        // The streamed message is evaluated only when the expectation fails, so front() is reached
        // only on a non-empty vector.
        EXPECT_TRUE(violations.empty()) << violations.front();
        const std::vector<std::string> findings = attention_test::verifier_findings(*plan);
        EXPECT_TRUE(findings.empty()) << findings.front();
        // Lowering runs only for cases marked so, because whole-card plans lower slowly under
        // sanitizers.
        if (c.lower) {
            EXPECT_EQ(attention_test::lowering_error(*plan), "");
        }
    }
}

TEST(FlashAttentionBlocking, AutomaticQueryBlocksAreTheSmallestThatFitTheTiles) {
    // 23-row blocks would give 12 tasks per head: 1536 tiles. With those, 22 rows still
    // make 12 blocks and are the smallest that fit.
    const auto plan = plan_flash_attention(attention(8, 256, 1024, 16, 1535));
    ASSERT_TRUE(plan) << plan.error();
    // 24-row blocks give ceil(256 / 24) = 11 tasks per head, which is 1408 tasks, within 1535
    // tiles.
    EXPECT_EQ(plan->query_block_rows, 24);
    const auto more = plan_flash_attention(attention(8, 256, 1024, 16, 1536));
    ASSERT_TRUE(more) << more.error();
    // 21 rows would need 13 blocks per head, which is 1664 tasks, so 22 is the floor at 1536
    // tiles.
    EXPECT_EQ(more->query_block_rows, 22);
    EXPECT_EQ(more->tasks.size(), 1536U);
}

TEST(FlashAttentionBlocking, WideHeadsKeepEveryKeyBlockOnItsOwnTaskTile) {
    const auto plan = plan_flash_attention(attention(1, 1024, 1152, 16, 1472));
    ASSERT_TRUE(plan) << plan.error();
    // 1024 rows over 11 blocks: one of 94, then 93s.
    EXPECT_EQ(plan->key_values[0].key_rows, 94);
    // 93 × 11 = 1023, so the single leftover row goes to the first block.
    EXPECT_EQ(plan->key_values[1].key_rows, 93);
    EXPECT_EQ(plan->key_values[10].key_rows, 93);
    // A key and its value exceed one transfer together, never alone.
    EXPECT_GT(2 * plan->key_values[0].matrix_size, TRANSFER_LIMIT);
    // Collecting each head's eleven owner tiles in a set shows that they are distinct and
    // contiguous.
    for (std::size_t head = 0; head < 16; ++head) {
        SCOPED_TRACE(head);
        std::set<std::uint16_t> owners;
        for (std::size_t k = 0; k < 11; ++k) {
            owners.insert(plan->key_values[11 * head + k].tile);
        }
        EXPECT_EQ(owners.size(), 11U);
        // The head's tasks are 86 consecutive tiles; its blocks go to the first eleven.
        EXPECT_EQ(*owners.begin(), 86 * head);
        EXPECT_EQ(*owners.rbegin(), 86 * head + 10);
    }
}

TEST(FlashAttentionBlocking, SingleTaskHeadsStripeTheirKeyBlocksOverTheCard) {
    // Here each head has a single 12-row query task, so the plan holds only 16 tasks, while there
    // are 16 × 57 = 912 key blocks.
    const auto plan = plan_flash_attention(attention(1, 729, 1152, 16, 1472, 12, 13, 12));
    ASSERT_TRUE(plan) << plan.error();
    for (std::size_t head = 0; head < 16; ++head) {
        for (std::size_t k = 0; k < 57; ++k) {
            const AttentionKeyValuePlacement& block = plan->key_values[57 * head + k];
            // The owner is the block's global index modulo the tile count.
            ASSERT_EQ(block.tile, (head * 57 + k) % 1472) << head << " " << k;
            // 45 blocks of 13 plus 12 of 12 give 585 + 144 = 729 key rows.
            ASSERT_EQ(block.key_rows, k < 45 ? 13 : 12) << head << " " << k;
        }
    }
}

// Two 16-row tasks of one head on four tiles; the head's one key block sits on tile 0.
TEST(FlashAttentionBlocking, StorageIsBumpAllocatedPerTile) {
    // A 64-wide single head with 16-row query blocks splits 32 rows into two tasks, and the key
    // block defaults to the whole 32-row sequence.
    const auto plan = plan_flash_attention(attention(1, 32, 64, 1, 4, 16));
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->key_block_rows, 32);
    // Addresses bump upward from 0xa0000 by each tensor's size: 0x800 to 0xa0800, +4224 to
    // 0xa1880, +1152 to 0xa1d00, +2048 to 0xa2500. On tile 0 the key and value blocks continue at
    // 0xa2500 and 0xa3500.
    const std::vector<AttentionTaskPlacement> tasks{
        {0, 0, 0, 16, 0, TensorId{0}, TensorId{1}, TensorId{2}, TensorId{3}, TensorId{4}, 0xa0000,
         0xa0800, 0x80000, 0xa1880, 0xa1d00},
        {0, 0, 16, 16, 1, TensorId{5}, TensorId{6}, TensorId{7}, TensorId{8}, TensorId{9}, 0xa0000,
         0xa0800, 0x80000, 0xa1880, 0xa1d00},
    };
    // Both tasks share every address because they sit on different tiles.
    EXPECT_EQ(plan->tasks, tasks);
    const std::vector<AttentionKeyValuePlacement> key_values{
        {0, 0, 0, 32, 0, TensorId{10}, TensorId{11}, 0xa2500, 0xa3500, 4096}};
    EXPECT_EQ(plan->key_values, key_values);
    // Tiles 2 and 3 hold nothing and have no entry.
    EXPECT_EQ(plan->schedule.peak_sram,
              (std::map<std::uint16_t, std::uint32_t>{{0, 0x4500}, {1, 0x2500}}));

    const auto home = [](std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                         std::uint32_t size, std::size_t from) {
        // Every home here ends at 6, the phase count of a one-key-block plan (5 × 1 + 1).
        return Allocation{TensorId{tensor}, tile, address, size, from, 6, AllocationKind::Home{}};
    };
    const std::vector<Allocation> homes{
        home(0, 0, 0xa0000, 2048, 0), home(1, 0, 0xa0800, 4224, 0),  home(2, 0, 0x80000, 2048, 0),
        home(3, 0, 0xa1880, 1152, 0), home(4, 0, 0xa1d00, 2048, 5),  home(5, 1, 0xa0000, 2048, 0),
        home(6, 1, 0xa0800, 4224, 0), home(7, 1, 0x80000, 2048, 0),  home(8, 1, 0xa1880, 1152, 0),
        home(9, 1, 0xa1d00, 2048, 5), home(10, 0, 0xa2500, 4096, 0), home(11, 0, 0xa3500, 4096, 0)};
    // Only the first twelve allocations are compared; the guard keeps the slice in range, and
    // anything appended after them goes unchecked.
    ASSERT_GE(plan->schedule.allocations.size(), homes.size());
    EXPECT_EQ(std::vector<Allocation>(plan->schedule.allocations.begin(),
                                      plan->schedule.allocations.begin() + 12),
              homes);
}

// The value product writes query_rows × padded_head_dimension values into the score
// buffer. With a 16-column key block and an 80-wide head that is five times the scores.
TEST(FlashAttentionBlocking, ScoreBufferHoldsTheValueProduct) {
    // The head is 80 wide with 32 query rows over 16-column key blocks.
    const auto plan = plan_flash_attention(attention(1, 64, 80, 1, 8, 32, 16));
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->key_block_columns, 16);
    ASSERT_EQ(plan->padded_head_dimension, 80);
    for (const Allocation& allocation : plan->schedule.allocations) {
        // Every tile's score buffer sits at 0x80000, so each allocation there is checked.
        if (allocation.address == 0x80000) {
            // 32 × 80 × 2 = 5120 bytes, against 32 × 16 × 2 = 1024 for the scores alone.
            EXPECT_EQ(allocation.size, 32U * 80 * 2);
        }
    }
    EXPECT_EQ(attention_test::lowering_error(*plan), "");

    // 204 rows of value product fit the interleaved element, 205 do not, whatever the
    // much smaller scores would need.
    EXPECT_TRUE(plan_flash_attention(attention(1, 204, 80, 1, 8, 204, 16)));
    const auto over = plan_flash_attention(attention(1, 205, 80, 1, 8, 205, 16));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(),
              CompileError::memory("attention score block for tile 0 exceeds interleaved SRAM"));
}

// This arena runs from the end of the staging window at 0x58000 to the start of the score blocks
// at 0x80000, touching both without overlapping.
TEST(FlashAttentionBlocking, ArenasBetweenTheFixedAreasAreAccepted) {
    FlashAttentionConfig config = attention(1, 64, 128, 2, 8, 16);
    config.data_base = 0x58000;
    config.data_limit = 0x80000;
    const auto plan = plan_flash_attention(config);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_TRUE(attention_test::plan_violations(*plan).empty());
    EXPECT_TRUE(attention_test::verifier_findings(*plan).empty());
    EXPECT_EQ(attention_test::lowering_error(*plan), "");
}

// Each case pairs a configuration with the exact error, both kind and text, that the planner must
// return.
struct RejectionCase {
    const char* name;
    FlashAttentionConfig config;
    CompileError error;
};

// Takes the configuration by value, so the shared base configuration stays unchanged.
FlashAttentionConfig with_arena(FlashAttentionConfig config, std::uint32_t base,
                                std::uint32_t limit) {
    config.data_base = base;
    config.data_limit = limit;
    return config;
}

// One message covers every structural rejection, so these cases cannot tell which check fired.
const CompileError INVALID = CompileError::graph(
    "flash attention requires non-zero dimensions, integral heads, and aligned memory");

TEST(FlashAttentionBlocking, RejectsConfigurationsItCannotPlan) {
    // The arena cases derive from this valid configuration, so only the arena differs.
    const FlashAttentionConfig base = attention(1, 64, 128, 2, 16);
    const RejectionCase cases[] = {
        {"no batch", attention(0, 64, 128, 2, 16), INVALID},
        {"no keys", attention(1, 0, 128, 2, 16), INVALID},
        {"five queries", attention(1, 64, 128, 2, 16, 0, 0, 5), INVALID},
        {"no width", attention(1, 64, 0, 2, 16), INVALID},
        {"no heads", attention(1, 64, 128, 0, 16), INVALID},
        {"no tiles", attention(1, 64, 128, 2, 0), INVALID},
        {"heads do not divide the width", attention(1, 64, 128, 3, 16), INVALID},
        {"empty arena", with_arena(base, 0xa0000, 0xa0000), INVALID},
        {"unaligned arena", with_arena(base, 0xa0004, 0xe8000), INVALID},
        {"arena over the staging window", with_arena(base, 0x40000, 0x50008),
         CompileError::graph("flash attention data arena 0x40000..0x50008 overlaps the key/value "
                             "staging window 0x50000..0x58000")},
        {"arena over the score blocks", with_arena(base, 0x87ff8, 0xe8000),
         CompileError::graph("flash attention data arena 0x87ff8..0xe8000 overlaps the score "
                             "blocks 0x80000..0x88000")},
        {"arena past tile SRAM", with_arena(base, 0xa0000, 0xe8008),
         CompileError::graph("flash attention data arena 0xa0000..0xe8008 ends beyond tile SRAM "
                             "at 0xe8000")},
        {"odd head dimension", attention(1, 64, 30, 2, 16),
         CompileError::graph("FP16 attention finalization requires an even head dimension")},
        {"fewer tiles than heads", attention(2, 64, 128, 4, 7),
         CompileError::graph("attention needs at least 8 tiles, one for each batch/head")},
        {"more tasks than tiles", attention(1, 64, 128, 1, 8, 6),
         CompileError::graph("attention needs 11 query tasks but only 8 tiles are available; "
                             "increase query_block_rows")},
        {"one key row above a transfer", attention(1, 64, 1040, 2, 16),
         CompileError::graph("one attention key row exceeds the exchange limit")},
        {"key block above a transfer", attention(1, 256, 1024, 16, 1472, 0, 129),
         CompileError::graph("attention key blocks may contain at most 128 rows for head "
                             "dimension 64")},
        {"score block beyond the interleaved element", attention(1, 129, 64, 1, 4, 129, 128),
         CompileError::memory("attention score block for tile 0 exceeds interleaved SRAM")},
        {"data beyond the arena", with_arena(base, 0xa0000, 0xa1000),
         CompileError::memory("attention data exhausts tile 0: 0xa5480 exceeds 0xa1000")},
    };
    // Comparing whole CompileError values checks both the graph/memory kind and the text.
    for (const RejectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = plan_flash_attention(c.config);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error(), c.error);
    }
}

// The limit is an exclusive end: data reaching exactly 0xa5480 is accepted.
TEST(FlashAttentionBlocking, ArenaEndingAtItsLimitIsAccepted) {
    // Tile 0 of the "data beyond the arena" case needs exactly 0x5480 bytes.
    const auto plan =
        plan_flash_attention(with_arena(attention(1, 64, 128, 2, 16), 0xa0000, 0xa5480));
    ASSERT_TRUE(plan) << plan.error();
    // at() would throw if tile 0 had no peak entry.
    EXPECT_EQ(plan->schedule.peak_sram.at(0), 0x5480U);
}

}  // namespace
}  // namespace tarn
