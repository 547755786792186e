// Gathering per-head attention outputs back into row shards of the model width.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "attention_compose_support.hpp"
#include "tarn/attention_compose.hpp"

namespace tarn {
namespace {

using attention_compose_test::add_shard;
using attention_compose_test::qkv_config;
using attention_compose_test::SHARD_BASE;
using attention_compose_test::sound;

// A parent of `tiles` tiles after one compute phase, and a plan whose task t (head
// t / blocks, query block t % blocks of `rows` rows) runs on tile t with its output
// resident at 0xa0000 until the end of that phase.
struct Outputs {
    Schedule parent;
    FlashAttentionPlan plan;
};

Outputs outputs(std::uint16_t heads, std::uint16_t blocks, std::uint16_t rows,
                std::uint16_t head_dimension, std::uint16_t tiles) {
    Outputs o;
    o.parent.tile_count = tiles;
    o.parent.phases.emplace_back(Phase::Compute{OpId{0}, {}});
    o.plan.head_dimension = head_dimension;
    for (std::uint16_t head = 0; head < heads; ++head) {
        for (std::uint16_t block = 0; block < blocks; ++block) {
            AttentionTaskPlacement task;
            task.head = head;
            task.query_row_start = static_cast<std::uint16_t>(block * rows);
            task.query_rows = rows;
            task.tile = static_cast<std::uint16_t>(o.plan.tasks.size());
            task.output = TensorId{1 + o.plan.tasks.size()};
            task.output_address = 0xa0000;
            o.parent.allocations.push_back(Allocation{task.output, task.tile, 0xa0000,
                                                      std::uint32_t{rows} * head_dimension * 2, 0,
                                                      1, AllocationKind::Home{}});
            o.plan.tasks.push_back(task);
        }
    }
    return o;
}

TEST(AttentionOutputGather, HeadsOfEachQueryBlockLandSideBySide) {
    // Two heads of 16 over two query blocks of 8 rows: tasks on tiles 0..3, shards on 0 and 1.
    Outputs o = outputs(2, 2, 8, 16, 4);
    auto shards = append_flash_attention_to_a16_row_shards(o.parent, o.plan, 0xa0000, 0xe8000);
    ASSERT_TRUE(shards) << shards.error().to_string();
    ASSERT_EQ(shards->size(), 2u);
    EXPECT_EQ((*shards)[1],
              (RowShardPlacement{1, 8, 8, 32, (*shards)[1].tensor, (*shards)[1].address}));
    ASSERT_EQ(o.parent.phases.size(), 3u);
    // Task 0 (head 0, rows 0..8) is on tile 0, its destination: read in place.
    const auto& transfers = o.parent.phases[1].exchange()->transfers;
    EXPECT_EQ(transfers,
              (std::vector<Transfer>{{2, 0, TensorId{3}, 256}, {3, 1, TensorId{4}, 256}}));
    const auto& commands = o.parent.phases[2].compute()->commands;
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[1].specialization.operation, "attention_unpack_head_f16");
    EXPECT_EQ(commands[1].arguments, (InlineVector<std::uint32_t, 3>{8, 16}));
    EXPECT_EQ(commands[1].metadata.text("label"), "gather attention heads");
    // Head 1 of block 0 is staged after head 0's place in the window.
    const auto staged = std::find_if(
        o.parent.allocations.begin(), o.parent.allocations.end(),
        [](const Allocation& a) { return a.kind.staging() && a.tensor == TensorId{3}; });
    ASSERT_NE(staged, o.parent.allocations.end());
    EXPECT_EQ(staged->address, 0x50000u + 256);
    EXPECT_TRUE(sound(o.parent));
}

// The outputs end with the attention, one phase before the gather; a destination searched
// free from its compute phase would land on the head output it still reads in place.
TEST(AttentionOutputGather, DestinationAvoidsTheHeadOutputsItReads) {
    Outputs o = outputs(2, 2, 8, 16, 4);
    auto shards = append_flash_attention_to_a16_row_shards(o.parent, o.plan, 0xa0000, 0xe8000);
    ASSERT_TRUE(shards);
    EXPECT_GE((*shards)[0].address, 0xa0000u + 8 * 16 * 2);
    EXPECT_GE((*shards)[1].address, 0xa0000u + 8 * 16 * 2);
    EXPECT_TRUE(sound(o.parent));
}

TEST(AttentionOutputGather, StorageEndingBeforeTheGatherDoesNotBlockIt) {
    Outputs o = outputs(1, 2, 8, 16, 4);
    o.parent.allocations.push_back(
        Allocation{TensorId{50}, 1, 0xb0000, 0x100, 0, 1, AllocationKind::Home{}});
    auto shards = append_flash_attention_to_a16_row_shards(o.parent, o.plan, 0xb0000, 0xe8000);
    ASSERT_TRUE(shards);
    EXPECT_EQ((*shards)[1].address, 0xb0000u);
}

// Four heads of 22 make a width of 88, whose last panel holds 8 columns: the unpack writes
// that panel 32 bytes a row like every other, so each destination takes 6 panels of rows x
// 32 bytes, not rows x 88 x 2 bytes, and the next shard on its tile starts after them.
TEST(AttentionOutputGather, ShardsOfAPartialLastPanelTakeTheWholePanel) {
    Outputs o = outputs(4, 1, 6, 22, 4);
    auto shards = append_flash_attention_to_a16_row_shards(o.parent, o.plan, 0xb0000, 0xe8000);
    ASSERT_TRUE(shards) << shards.error().to_string();
    ASSERT_EQ(shards->size(), 1u);
    EXPECT_EQ((*shards)[0].columns, 88u);
    std::vector<std::uint32_t> sizes;
    for (const Allocation& allocation : o.parent.allocations) {
        if (allocation.address == (*shards)[0].address && allocation.kind.is_home()) {
            sizes.push_back(allocation.size);
        }
    }
    // The shard and one name of it per head.
    EXPECT_EQ(sizes, std::vector<std::uint32_t>(5, 6 * 32 * 6));
    EXPECT_TRUE(sound(o.parent));
}

TEST(AttentionOutputGather, ShardOfExactlyTheExchangeWindowIsAccepted) {
    // Width 128 (two heads of 64) × 128 rows is 0x8000 bytes; 129 rows are not.
    Outputs fits = outputs(2, 1, 128, 64, 4);
    auto shards =
        append_flash_attention_to_a16_row_shards(fits.parent, fits.plan, 0xa0000, 0xe8000);
    ASSERT_TRUE(shards) << shards.error().to_string();
    EXPECT_TRUE(sound(fits.parent));

    Outputs too_large = outputs(2, 1, 129, 64, 4);
    const Schedule before = too_large.parent;
    auto rejected = append_flash_attention_to_a16_row_shards(too_large.parent, too_large.plan,
                                                             0xa0000, 0xe8000);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().message(),
              "attention row shard is 33024 bytes, larger than the exchange window");
    EXPECT_EQ(too_large.parent, before);
}

struct GatherRejection {
    const char* name;
    void (*edit)(Outputs&, std::uint32_t& base, std::uint32_t& limit);
    bool memory;
    const char* message;
};

const GatherRejection GATHER_REJECTIONS[] = {
    {"no tasks", [](Outputs& o, auto&, auto&) { o.plan.tasks.clear(); }, false,
     "attention output gather requires tasks and an aligned SRAM arena"},
    {"misaligned arena", [](Outputs&, std::uint32_t& base, auto&) { base = 0xa0004; }, false,
     "attention output gather requires tasks and an aligned SRAM arena"},
    {"empty arena", [](Outputs&, std::uint32_t& base, std::uint32_t& limit) { limit = base; },
     false, "attention output gather requires tasks and an aligned SRAM arena"},
    {"arena reaches into the exchange window",
     [](Outputs&, std::uint32_t& base, auto&) { base = 0x57ff8; }, false,
     "attention output gather arena 0x57ff8..0xe8000 overlaps the exchange window "
     "0x50000..0x58000"},
    {"arena ends beyond tile SRAM", [](Outputs&, auto&, std::uint32_t& limit) { limit = 0xf0000; },
     false, "attention output gather arena 0xc0000..0xf0000 ends beyond tile SRAM at 0xe8000"},
    {"second batch", [](Outputs& o, auto&, auto&) { o.plan.tasks[3].batch = 1; }, false,
     "row-sharded attention output currently requires one batch"},
    {"width above 16 bits",
     [](Outputs& o, auto&, auto&) {
         o.plan.head_dimension = 40000;
         o.plan.tasks[1].head = 1;
     },
     false, "attention hidden size overflow"},
    {"missing head", [](Outputs& o, auto&, auto&) { o.plan.tasks.pop_back(); }, false,
     "attention output has incomplete head coverage"},
    {"head twice", [](Outputs& o, auto&, auto&) { o.plan.tasks[3].head = 0; }, false,
     "attention output has incomplete head coverage"},
    {"more query blocks than tiles", [](Outputs& o, auto&, auto&) { o.parent.tile_count = 1; },
     false, "attention output needs more row-shard destination tiles"},
    {"no room on a destination tile",
     [](Outputs&, std::uint32_t& base, std::uint32_t& limit) {
         base = 0xa0000;
         limit = 0xa0200;
     },
     true,
     "no 512-byte region for tile 0 in 0xa0000..0xa0200: 256 live bytes, 256-byte largest gap"},
    // Tile 1 receives head 1 of rows 8..16 at 0x50100..0x50200 in phases 1 and 2.
    {"storage kept where a head is staged",
     [](Outputs& o, auto&, auto&) {
         o.parent.allocations.push_back(
             Allocation{TensorId{9}, 1, 0x501c0, 64, 0, LIVE_FOREVER, AllocationKind::Home{}});
     },
     true, "attention output gather: staging on tile 1 overlaps live tensor 9"},
};

TEST(AttentionOutputGather, StorageEndedBeforeTheStagingIsNoObstacle) {
    Outputs o = outputs(2, 2, 8, 16, 4);
    o.parent.allocations.push_back(
        Allocation{TensorId{9}, 1, 0x50000, 0x8000, 0, 1, AllocationKind::Home{}});
    ASSERT_TRUE(append_flash_attention_to_a16_row_shards(o.parent, o.plan, 0xa0000, 0xe8000));
    EXPECT_TRUE(sound(o.parent));
}

TEST(AttentionOutputGather, RejectionsLeaveTheParentUnchanged) {
    for (const GatherRejection& r : GATHER_REJECTIONS) {
        SCOPED_TRACE(r.name);
        Outputs o = outputs(2, 2, 8, 16, 4);
        std::uint32_t base = 0xc0000;
        std::uint32_t limit = 0xe8000;
        r.edit(o, base, limit);
        const Schedule before = o.parent;
        auto shards = append_flash_attention_to_a16_row_shards(o.parent, o.plan, base, limit);
        ASSERT_FALSE(shards);
        EXPECT_EQ(shards.error().is<CompileError::Memory>(), r.memory);
        EXPECT_EQ(shards.error().message(), r.message);
        EXPECT_EQ(o.parent, before);
    }
}

}  // namespace
}  // namespace tarn
