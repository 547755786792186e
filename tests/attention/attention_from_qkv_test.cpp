// Appending attention to a schedule whose query, key and value sit in A16 row shards.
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

// 17 rows × 88 columns (4 heads of 22) in shards of 6, 6 and 5 rows on tiles 0 to 2, used
// as query, key and value alike.
struct Example {
    // Holds only the shards' Home allocations and no phases until a test appends to it.
    Schedule parent;
    // Shard i sits on tile i; tests pass this one vector as query, key and value.
    std::vector<RowShardPlacement> shards;
};

// Row starts accumulate, so {6, 6, 5} gives starts 0, 6 and 12, and add_shard numbers the tensors
// 1, 2 and 3; a six-row shard takes 6 × 88 × 2 = 1056 bytes.
Example example(std::vector<std::uint16_t> rows = {6, 6, 5}) {
    Example e;
    e.parent.tile_count = 32;
    std::uint16_t row_start = 0;
    for (std::uint16_t i = 0; i < rows.size(); ++i) {
        // Each shard is on its own tile, so all of them can start at SHARD_BASE without
        // overlapping.
        e.shards.push_back(add_shard(e.parent, i, row_start, rows[i], 88, SHARD_BASE));
        row_start = static_cast<std::uint16_t>(row_start + rows[i]);
    }
    return e;
}

// A task with tensors first..first + 4 and no storage yet.
AttentionTaskPlacement task(std::uint16_t rows, std::uint16_t tile, std::size_t first) {
    AttentionTaskPlacement t;
    t.query_rows = rows;
    t.tile = tile;
    t.query = TensorId{first};
    t.accumulator = TensorId{first + 1};
    t.scores = TensorId{first + 2};
    t.weights = TensorId{first + 3};
    // Output is always first + 4, so task(…, 0) remapped from 1 gets output 5.
    t.output = TensorId{first + 4};
    return t;
}

// A key/value block of key rows row_start..row_start + rows on `tile`, with the key tensor at
// `first` and the value tensor at first + 1.
AttentionKeyValuePlacement block(std::uint16_t row_start, std::uint16_t rows, std::uint16_t tile,
                                 std::size_t first) {
    AttentionKeyValuePlacement b;
    b.key_row_start = row_start;
    b.key_rows = rows;
    b.tile = tile;
    b.key_tensor = TensorId{first};
    b.value_tensor = TensorId{first + 1};
    return b;
}

// The phase must be a compute phase; the pointers stay valid only while the schedule's phases and
// commands are unchanged.
std::vector<const KernelCommand*> commands_of(const Schedule& schedule, std::size_t phase) {
    std::vector<const KernelCommand*> commands;
    for (const KernelCommand& command : schedule.phases.at(phase).compute()->commands) {
        commands.push_back(&command);
    }
    return commands;
}

TEST(AttentionFromQkv, SixSixFiveRowExampleRunsEndToEnd) {
    Example e = example();
    // 88 columns over 4 heads is a head dimension of 22; 17 rows in 6-row blocks split into 6, 6
    // and 5, so 4 heads × 3 query blocks = 12 tasks and 3 key blocks.
    const FlashAttentionConfig config = qkv_config(17, 88, 4, 32);
    auto plan = append_flash_attention_from_a16_qkv(e.parent, e.shards, e.shards, e.shards, config);
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_EQ(plan->query_block_rows, 6);
    EXPECT_EQ(plan->key_block_rows, 6);
    ASSERT_EQ(plan->tasks.size(), 12u);
    // Everything lands in the parent, so the plan's own schedule stays empty.
    EXPECT_TRUE(plan->schedule.phases.empty());
    EXPECT_TRUE(plan->schedule.allocations.empty());
    EXPECT_TRUE(plan->schedule.peak_sram.empty());
    // Six pack phases, then five per key block and the finalize phase.
    ASSERT_EQ(e.parent.phases.size(), 6u + 5 * 3 + 1);
    // Pack phases alternate exchange then compute, and each pack compute phase's op number equals
    // its phase index: 1, 3 and 5.
    for (std::size_t p = 0; p < 6; p += 2) {
        EXPECT_NE(e.parent.phases[p].exchange(), nullptr);
        EXPECT_EQ(e.parent.phases[p + 1].compute()->op.value, p + 1);
    }
    // Tensors follow the parent's three shards.
    EXPECT_EQ(plan->tasks.front().query.value, 4u);

    // The head windows: head h starts at column 22 h.
    struct Window {
        std::uint16_t head;
        // A head's pack view: the columns of the whole 16-column panels it touches, the head's
        // column offset inside them, and the first panel.
        std::uint32_t columns, offset, panel;
    };
    // Head 1 covers columns 22..43, inside panels 1 and 2 (columns 16..47): 32 columns at offset
    // 22 − 16 = 6. Head 2 covers 44..65 across panels 2 to 4: 48 columns at offset 12. Head 3
    // covers 66..87 in panels 4 and 5 at offset 2.
    const Window windows[] = {{0, 32, 0, 0}, {1, 32, 6, 1}, {2, 48, 12, 2}, {3, 32, 2, 4}};
    for (const KernelCommand* command : commands_of(e.parent, 1)) {
        EXPECT_EQ(command->specialization.operation, "attention_pack_query_f16");
        // Each query pack command names its head in metadata, which indexes the window table.
        const auto head = static_cast<std::uint16_t>(std::stoi(*command->metadata.text("head")));
        const Window& w = windows[head];
        ASSERT_FALSE(command->arguments.empty());
        const std::uint32_t rows = command->arguments[0];
        // Pack arguments are the rows, the window columns and the in-window offset.
        EXPECT_EQ(command->arguments, (InlineVector<std::uint32_t, 3>{rows, w.columns, w.offset}));
        const auto view = std::find_if(
            e.parent.allocations.begin(), e.parent.allocations.end(), [&](const Allocation& a) {
                return a.tensor == command->inputs[0] && a.kind.is_home();
            });
        ASSERT_NE(view, e.parent.allocations.end());
        // A panel of r rows is 16 × 2 × r = 32 r bytes, so head 3 over a 6-row shard starts at
        // SHARD_BASE + 6 × 4 × 32 = SHARD_BASE + 768.
        EXPECT_EQ(view->address, SHARD_BASE + rows * w.panel * 32) << "head " << head;
        // The view spans every panel the head touches, at 2 bytes per value.
        EXPECT_EQ(view->size, w.columns * rows * 2);
    }
    // Phases 3 and 5 are the key and value pack compute phases.
    EXPECT_EQ(commands_of(e.parent, 3).front()->specialization.operation, "attention_pack_key_f16");
    EXPECT_EQ(commands_of(e.parent, 5).front()->specialization.operation,
              "attention_pack_value_f16");
    EXPECT_TRUE(sound(e.parent));

    // Gathers into 0xc0000..0xe8000, and each output shard must mirror the query shard on the same
    // tile.
    auto gathered = append_flash_attention_to_a16_row_shards(e.parent, *plan, 0xc0000, 0xe8000);
    ASSERT_TRUE(gathered) << gathered.error().to_string();
    ASSERT_EQ(gathered->size(), 3u);
    for (std::uint16_t i = 0; i < 3; ++i) {
        const RowShardPlacement& shard = (*gathered)[i];
        EXPECT_EQ(shard.tile, i);
        EXPECT_EQ(shard.row_start, e.shards[i].row_start);
        EXPECT_EQ(shard.rows, e.shards[i].rows);
        EXPECT_EQ(shard.columns, 88);
    }
    // Checked again because the gather adds its own phases and storage.
    EXPECT_TRUE(sound(e.parent));
}

TEST(AttentionFromQkv, AttentionStorageIsLiveFromThePackThatWritesIt) {
    Example e = example();
    auto plan = append_flash_attention_from_a16_qkv(e.parent, e.shards, e.shards, e.shards,
                                                    qkv_config(17, 88, 4, 32));
    ASSERT_TRUE(plan);
    const auto home_of = [&](TensorId tensor) {
        return *std::find_if(e.parent.allocations.begin(), e.parent.allocations.end(),
                             [&](const Allocation& a) { return a.tensor == tensor; });
    };
    // Pack outputs are written in compute phases 1 (query), 3 (key) and 5 (value), so their
    // storage is live from those phases, not from phase 0.
    EXPECT_EQ(home_of(plan->tasks[0].query).live_from, 1u);
    EXPECT_EQ(home_of(plan->key_values[0].key_tensor).live_from, 3u);
    EXPECT_EQ(home_of(plan->key_values[0].value_tensor).live_from, 5u);
    // The rest starts at the first score phase, after the attention's first exchange.
    EXPECT_EQ(home_of(plan->tasks[0].accumulator).live_from, 7u);
}

TEST(AttentionFromQkv, ShardOnItsDestinationTileIsReadInPlace) {
    Example e = example();
    auto plan = append_flash_attention_from_a16_qkv(e.parent, e.shards, e.shards, e.shards,
                                                    qkv_config(17, 88, 4, 32));
    ASSERT_TRUE(plan);
    // Task 0 (head 0, rows 0..6) runs on tile 0, where the first shard is.
    ASSERT_EQ(plan->tasks[0].tile, 0);
    // Task 0's query pack is the first command of phase 1 and runs on tile 0.
    const KernelCommand& pack = *commands_of(e.parent, 1).front();
    ASSERT_EQ(pack.tile, 0);
    // Phase 0 is the query pack's exchange; the view of a shard already on the task's tile must
    // not be transferred.
    for (const Transfer& t : e.parent.phases[0].exchange()->transfers) {
        EXPECT_NE(t.tensor, pack.inputs[0]);
    }
    // Exactly one allocation of the view tensor, its home, so no staged copy was made.
    const auto copies =
        std::count_if(e.parent.allocations.begin(), e.parent.allocations.end(),
                      [&](const Allocation& a) { return a.tensor == pack.inputs[0]; });
    EXPECT_EQ(copies, 1);
}

TEST(AttentionFromQkv, ParentWithoutAllocationsNumbersFromOne) {
    FlashAttentionPlan plan;
    // task(6, 0, 0) has tensors 0..4; remapping from 1 shifts each by one, and the allocation of
    // tensor 4 moves with the output to 5.
    plan.tasks.push_back(task(6, 0, 0));
    Allocation output;
    output.tensor = TensorId{4};
    plan.schedule.allocations.push_back(output);
    ASSERT_TRUE(remap_attention_tensors(plan, 1));
    EXPECT_EQ(plan.tasks[0].query.value, 1u);
    EXPECT_EQ(plan.tasks[0].output.value, 5u);
    EXPECT_EQ(plan.schedule.allocations[0].tensor.value, 5u);

    const FlashAttentionPlan before = plan;
    // An offset this close to the top of size_t must fail with an error and leave the plan exactly
    // as it was.
    auto overflow = remap_attention_tensors(plan, std::numeric_limits<std::size_t>::max() - 4);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().message(), "attention tensor ID overflow");
    EXPECT_EQ(plan, before);
}

// Two key/value blocks owned by one tile, both remote: their views are staged one after
// the other rather than both at the window base.
TEST(AttentionFromQkv, TwoStagedViewsOnOneTileDoNotOverlap) {
    Schedule parent;
    parent.tile_count = 8;
    std::vector<RowShardPlacement> shards;
    for (std::uint16_t i = 0; i < 4; ++i) {
        // Shards on tiles 4..7 while every block below is on tile 0 or 1, so every view is remote
        // and must be staged.
        shards.push_back(add_shard(parent, static_cast<std::uint16_t>(4 + i),
                                   static_cast<std::uint16_t>(6 * i), 6, 32, SHARD_BASE));
    }
    FlashAttentionPlan plan;
    plan.head_dimension = 32;
    // Tile 0 owns the first two blocks (tensors 90/91 and 92/93), tile 1 the third.
    plan.key_values = {block(0, 6, 0, 90), block(6, 6, 0, 92), block(12, 6, 1, 94)};
    std::size_t next = 100;
    ASSERT_TRUE(append_attention_pack_phase(parent, next, shards, plan, AttentionPackKind::Key));
    // One view per block takes tensor IDs 100, 101 and 102.
    EXPECT_EQ(next, 103u);
    // Staged views start at the window base 0x50000; the second on tile 0 follows the first at
    // 0x50000 + 0x180 = 0x50180, while tile 1 starts again at the base.
    std::vector<std::pair<std::uint16_t, std::uint32_t>> staged;
    for (const Allocation& a : parent.allocations) {
        if (a.kind.staging() != nullptr) {
            staged.emplace_back(a.tile, a.address);
        }
    }
    // 6 rows × 32 columns = 384 bytes, already a multiple of 32.
    EXPECT_EQ(staged, (std::vector<std::pair<std::uint16_t, std::uint32_t>>{
                          {0, 0x50000}, {0, 0x50180}, {1, 0x50000}}));
}

TEST(AttentionFromQkv, StagedViewsPastTheWindowEndAreRejected) {
    Schedule parent;
    parent.tile_count = 4;
    // 96 rows × 32 columns: 6144 bytes per view, so the sixth view on tile 0 passes 0x58000.
    std::vector<RowShardPlacement> shards;
    FlashAttentionPlan plan;
    plan.head_dimension = 32;
    for (std::uint16_t i = 0; i < 6; ++i) {
        // Each shard is 96 × 32 × 2 = 0x1800 bytes, spaced 0x2000 apart on tile 1 so they do not
        // overlap.
        shards.push_back(add_shard(parent, 1, static_cast<std::uint16_t>(96 * i), 96, 32,
                                   SHARD_BASE + 0x2000 * i));
        // All six blocks are on tile 0, so all six views stage there: 6 × 0x1800 = 0x9000 bytes
        // from 0x50000 ends past 0x58000, while five end at 0x57800.
        plan.key_values.push_back(block(static_cast<std::uint16_t>(96 * i), 96, 0, 50));
    }
    const Schedule before = parent;
    std::size_t next = 100;
    auto packed = append_attention_pack_phase(parent, next, shards, plan, AttentionPackKind::Value);
    ASSERT_FALSE(packed);
    EXPECT_TRUE(packed.error().is<CompileError::Memory>());
    EXPECT_EQ(packed.error().message(),
              "attention pack views staged on tile 0 pass the exchange window end 0x58000");
    // A rejected pack changes neither the parent nor the tensor counter.
    EXPECT_EQ(parent, before);
    EXPECT_EQ(next, 100u);

    // With five blocks left, the views fit inside the window.
    plan.key_values.pop_back();
    EXPECT_TRUE(append_attention_pack_phase(parent, next, shards, plan, AttentionPackKind::Value));
}

TEST(AttentionFromQkv, EqualSizedRegionsKeepCreationOrder) {
    // Two tasks of one tile would share it; a plan with one task per tile and equal query
    // and output sizes shows the order on one tile: query before output.
    Schedule parent;
    parent.tile_count = 2;
    FlashAttentionPlan plan;
    plan.head_dimension = 16;
    plan.padded_head_dimension = 16;
    plan.key_block_columns = 16;
    // One task of 4 rows on tile 1, so its query and output are each 4 × 16 × 2 = 128 bytes.
    plan.tasks.push_back(task(4, 1, 0));
    ASSERT_TRUE(relocate_appended_attention(parent, plan, 0xa0000, 0xa1000));
    // Accumulator 4 × 72 and weights 4 × 40 first, then query and output, 128 bytes each.
    EXPECT_EQ(plan.tasks[0].accumulator_address, 0xa0000u);
    // Offsets accumulate: 288 for the accumulator, plus 160 for the weights gives 448.
    EXPECT_EQ(plan.tasks[0].weights_address, 0xa0000u + 288);
    EXPECT_EQ(plan.tasks[0].query_address, 0xa0000u + 448);
    // 448 plus the 128-byte query gives 576.
    EXPECT_EQ(plan.tasks[0].output_address, 0xa0000u + 576);
}

// An arena past tile SRAM is refused, not cut down to it.
TEST(AttentionFromQkv, RelocationRefusesAnArenaPastTileSram) {
    Schedule parent;
    parent.tile_count = 2;
    FlashAttentionPlan plan;
    plan.head_dimension = 16;
    plan.padded_head_dimension = 16;
    plan.key_block_columns = 16;
    plan.tasks.push_back(task(4, 1, 0));
    const FlashAttentionPlan placed = plan;
    // The arena runs 0x20 bytes past 0xe8000; the call must fail with a graph error and leave the
    // plan as placed.
    const auto beyond = relocate_appended_attention(parent, plan, 0xe0000, 0xe8020);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error(), CompileError::graph("attention relocation arena 0xe0000..0xe8020 "
                                                  "ends beyond tile SRAM at 0xe8000"));
    EXPECT_EQ(plan, placed);
}

// One table entry: the shard rows to build, an edit applied before the call, and the error
// expected.
struct Rejection {
    const char* name;
    // Row counts handed to example().
    std::vector<std::uint16_t> rows;
    // Edits the shards (query, key, value) or the configuration before the call.
    void (*edit)(std::vector<RowShardPlacement>&, std::vector<RowShardPlacement>&,
                 std::vector<RowShardPlacement>&, FlashAttentionConfig&);
    // A Memory error rather than a Graph one.
    bool memory;
    // Compared exactly whenever not null.
    const char* message;
};

// Used where the row split alone must cause the rejection.
void no_edit(std::vector<RowShardPlacement>&, std::vector<RowShardPlacement>&,
             std::vector<RowShardPlacement>&, FlashAttentionConfig&) {}

// Each case starts from the 17-row, 88-column, 4-head, 32-tile setup with query, key and value
// equal.
const Rejection REJECTIONS[] = {
    {"tile count differs",
     {6, 6, 5},
     [](auto&, auto&, auto&, FlashAttentionConfig& c) { c.tile_count = 64; },
     false,
     "composed schedules have different tile counts"},
    {"two batches",
     {6, 6, 5},
     [](auto&, auto&, auto&, FlashAttentionConfig& c) { c.batch_size = 2; },
     false,
     "row-sharded FlashAttention composition currently requires one batch and matching K/V "
     "shards"},
    {"no query shards",
     {6, 6, 5},
     [](auto& q, auto&, auto&, FlashAttentionConfig&) { q.clear(); },
     false,
     "row-sharded FlashAttention composition currently requires one batch and matching K/V "
     "shards"},
    {"value count differs",
     {6, 6, 5},
     [](auto&, auto&, auto& v, FlashAttentionConfig&) { v.pop_back(); },
     false,
     "row-sharded FlashAttention composition currently requires one batch and matching K/V "
     "shards"},
    {"query rows short",
     {6, 6, 5},
     [](auto&, auto&, auto&, FlashAttentionConfig& c) { c.query_sequence_length = 18; },
     false,
     "row-sharded query layout does not match the attention configuration"},
    {"key rows short",
     {6, 6, 5},
     [](auto&, auto& k, auto& v, FlashAttentionConfig&) {
         // Leaves 12 key and value rows against a sequence length of 17.
         k.pop_back();
         v.pop_back();
     },
     false,
     "row-sharded query layout does not match the attention configuration"},
    {"query width",
     {6, 6, 5},
     [](auto& q, auto&, auto&, FlashAttentionConfig&) { q[1].columns = 96; },
     false,
     "row-sharded query layout does not match the attention configuration"},
    {"value rows differ",
     {6, 6, 5},
     [](auto&, auto&, auto& v, FlashAttentionConfig&) { v[1].row_start = 7; },
     false,
     "row-sharded K/V layouts do not match the attention configuration"},
    {"key width",
     {6, 6, 5},
     [](auto&, auto& k, auto&, FlashAttentionConfig&) { k[2].columns = 80; },
     false,
     "row-sharded K/V layouts do not match the attention configuration"},
    {"planning fails",
     {6, 6, 5},
     [](auto&, auto&, auto&, FlashAttentionConfig& c) { c.data_base = 0x50000; },
     false,
     "flash attention data arena 0x50000..0xe8000 overlaps the key/value staging window "
     "0x50000..0x58000"},
    {"arena full",
     {6, 6, 5},
     [](auto&, auto&, auto&, FlashAttentionConfig& c) { c.data_limit = 0xa0e00; },
     true,
     "no 576-byte region in SRAM arena"},
    {"shards out of balanced order", {5, 6, 6}, no_edit, false, "attention query shard is missing"},
    {"key shards out of balanced order",
     {6, 6, 5},
     [](auto&, auto& k, auto& v, FlashAttentionConfig&) {
         // Re-splits the key rows as 5, 6 and 6 from rows 0, 5 and 11, out of line with the
         // balanced 6, 6, 5 split, and value follows so only the split differs.
         k[0].rows = 5;
         k[1].row_start = 5;
         k[2].row_start = 11;
         k[2].rows = 6;
         v = k;
     },
     false,
     "attention key/value shard is missing"},
    {"head window above one transfer",
     {6, 6, 5},
     [](auto& q, auto& k, auto& v, FlashAttentionConfig& c) {
         // 200-row query shards: head 2 spans three panels, 19200 bytes.
         q = {RowShardPlacement{0, 0, 200, 88, TensorId{1}, SHARD_BASE},
              RowShardPlacement{1, 200, 200, 88, TensorId{2}, SHARD_BASE}};
         // Key and value keep their first two 6-row shards, matching the sequence length of 12 set
         // below.
         k.pop_back();
         v.pop_back();
         // 400 matches the two 200-row query shards, so only the shard size can cause the
         // rejection.
         c.query_sequence_length = 400;
         c.sequence_length = 12;
     },
     false,
     "attention source shard is 19200 bytes, larger than one exchange transfer"},
    {"source shard the exchange cannot send from",
     {6, 6, 5},
     [](auto& q, auto&, auto&, FlashAttentionConfig&) { q[1].address = 0xa0002; },
     false,
     "attention source shard at 0xa0002 is not word-aligned"},
    {"source address overflow",
     {6, 6, 5},
     [](auto& q, auto&, auto&, FlashAttentionConfig&) { q[1].address = 0xffffff00; },
     true,
     "attention source address overflow"},
};

// Storage the parent keeps over the whole exchange window of every tile, after one phase of
// its own: the packs stage in phases 1 to 6, the attention's key and value blocks from 7.
TEST(AttentionFromQkv, StagingKeepsClearOfTheParentsLiveStorage) {
    // Each case gives every tile one Home allocation over the whole window 0x50000..0x58000 for
    // these phases, and states whether the append must fail.
    struct Case {
        const char* name;
        std::size_t live_from;
        std::size_t live_until;
        bool rejected;
    };
    // Phases 0..1 end before the first pack phase, leaving the window free; the other two are
    // still live when the packs or the attention's blocks stage there.
    const Case cases[] = {
        {"ended before the packs", 0, 1, false},
        {"resident", 0, LIVE_FOREVER, true},
        {"live from the attention's first phase", 7, LIVE_FOREVER, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Example e = example();
        // This phase 0 pushes the packs to phases 1..6 and the attention to phase 7 onward.
        e.parent.phases.emplace_back(Phase::Compute{OpId{0}, {}});
        for (std::uint16_t tile = 0; tile < e.parent.tile_count; ++tile) {
            // Tensor IDs from 10 stay clear of the shards' 1..3, and 0x8000 bytes from 0x50000
            // fill the window.
            e.parent.allocations.push_back(Allocation{TensorId{10u + tile}, tile, 0x50000, 0x8000,
                                                      c.live_from, c.live_until,
                                                      AllocationKind::Home{}});
        }
        const Schedule before = e.parent;
        auto plan = append_flash_attention_from_a16_qkv(e.parent, e.shards, e.shards, e.shards,
                                                        qkv_config(17, 88, 4, 32));
        // An accepted append must still pass every composition check.
        if (!c.rejected) {
            ASSERT_TRUE(plan) << plan.error();
            EXPECT_TRUE(sound(e.parent));
            continue;
        }
        ASSERT_FALSE(plan);
        EXPECT_TRUE(plan.error().is<CompileError::Memory>());
        EXPECT_TRUE(plan.error().message().starts_with("attention: staging on tile "))
            << plan.error();
        // A staging rejection must leave the parent exactly as before.
        EXPECT_EQ(e.parent, before);
    }
}

TEST(AttentionFromQkv, RejectionsLeaveTheParentUnchanged) {
    for (const Rejection& r : REJECTIONS) {
        SCOPED_TRACE(r.name);
        // A fresh example per case, so no case's edits reach the next.
        Example e = example(r.rows);
        std::vector<RowShardPlacement> q = e.shards;
        std::vector<RowShardPlacement> k = e.shards;
        std::vector<RowShardPlacement> v = e.shards;
        FlashAttentionConfig config = qkv_config(17, 88, 4, 32);
        // Edits apply to copies, so the parent still holds the shards as example() built them.
        r.edit(q, k, v, config);
        const Schedule before = e.parent;
        auto plan = append_flash_attention_from_a16_qkv(e.parent, q, k, v, config);
        ASSERT_FALSE(plan);
        // The error kind must match the table's memory flag.
        EXPECT_EQ(plan.error().is<CompileError::Memory>(), r.memory) << plan.error().to_string();
        if (r.message != nullptr) {
            EXPECT_EQ(plan.error().message(), r.message);
        }
        EXPECT_EQ(e.parent, before);
    }
}

}  // namespace
}  // namespace tarn

namespace tarn {
namespace {

// Shards two columns wide: every pack view covers a whole 16-column panel, 64 bytes for two
// rows, of which the shard holds 8. Attention storage placed in the other 56 would be
// written by the key pack while the value pack still has to read the view.
TEST(AttentionFromQkv, AttentionStorageStaysOutOfThePackViewsReach) {
    Schedule parent;
    parent.tile_count = 2;
    const RowShardPlacement query = add_shard(parent, 0, 0, 2, 2, SHARD_BASE);
    const RowShardPlacement key = add_shard(parent, 0, 0, 2, 2, SHARD_BASE + 64);
    // Shards sit 64 bytes apart, one panel each, so the three views together reach SHARD_BASE +
    // 192.
    const RowShardPlacement value = add_shard(parent, 0, 0, 2, 2, SHARD_BASE + 128);
    // Each shard goes in as a one-element range; qkv_config(2, 2, 1, 2) means 2 rows, 2 columns, 1
    // head and 2 tiles.
    auto plan = append_flash_attention_from_a16_qkv(parent, {&query, 1}, {&key, 1}, {&value, 1},
                                                    qkv_config(2, 2, 1, 2));
    ASSERT_TRUE(plan) << plan.error().to_string();
    for (const Allocation& a : parent.allocations) {
        // Below SHARD_BASE + 192, only multiples of 64, where the shards and their views start,
        // pass; any other storage on tile 0 must start at or past that bound.
        if (a.tile == 0 && a.kind.is_home() && a.address >= SHARD_BASE) {
            EXPECT_TRUE(a.address % 64 == 0 || a.address >= SHARD_BASE + 192) << a;
        }
    }
    EXPECT_TRUE(sound(parent));
}

}  // namespace
}  // namespace tarn
