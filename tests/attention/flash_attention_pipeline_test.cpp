// The per-key-block phase pipeline of the flash attention planner: phases, transfers,
// staging, kernel commands and what the lowering makes of them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "attention_test_support.hpp"
#include "tarn/attention.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/lowering.hpp"

namespace tarn {
namespace {

using attention_test::attention;
using Metadata = CommandMetadata;

// Two heads of 40 rows, 32 wide, on 8 tiles: 12-row query blocks balance to four of 10
// rows (all "small"); 14-row key blocks to 14, 13, 13 (the first "large"). Head 0's tasks
// run on tiles 0 to 3 and its key blocks sit on tiles 0, 1, 2; head 1's on 4 to 7 and 4,
// 5, 6. Tensors: task t has 5t to 5t + 4, key/value block b has 40 + 2b and 41 + 2b.
FlashAttentionConfig two_heads() {
    // The balance follows from ceil(40 / 12) = 4 query blocks sharing 40 rows evenly, 10 each and
    // below the configured 12, hence "small". Likewise ceil(40 / 14) = 3 key blocks of 14, 13 and
    // 13, where only the first reaches the configured 14.
    return attention(1, 40, 64, 2, 8, 12, 14);
}

// Builds the command the planner must emit, with the worker count fixed at 6 and the alignment at
// 8, so every comparison also checks those two values. `inputs` become tensor ids in the order
// given, and `arguments` default to none.
KernelCommand expected(std::uint16_t tile, std::size_t output, std::vector<std::size_t> inputs,
                       Label operation, std::vector<std::size_t> shape, Label role,
                       Metadata metadata, std::vector<std::uint32_t> arguments = {}) {
    InlineVector<TensorId, 2> input_ids;
    for (std::size_t input : inputs) {
        input_ids.push_back(TensorId{input});
    }
    return KernelCommand{.tile = tile,
                         .output = TensorId{output},
                         .inputs = std::move(input_ids),
                         .arguments = {arguments.begin(), arguments.end()},
                         .specialization = {.operation = std::move(operation),
                                            .shape = std::move(shape),
                                            .worker_count = 6,
                                            .role = std::move(role),
                                            .alignment = 8},
                         .metadata = std::move(metadata)};
}

// Metadata shared by task 5's softmax, PV and merge commands, where only the label differs. Task 5
// is head 1's second task, so its queries start at 1 × 10 = 10. Key block 1 of that head starts at
// 14 with 13 rows.
Metadata task_metadata(const char* label) {
    return {{"label", std::string(label)},
            {"batch", "0"},
            {"head", "1"},
            {"sequence_length", "40"},
            {"head_dimension", "32"},
            {"query_row_start", "10"},
            {"query_rows", "10"},
            {"key_row_start", "14"},
            {"key_rows", "13"},
            {"causal", "false"}};
}

TEST(FlashAttentionPipeline, CommandsOfOneTaskAndKeyBlock) {
    const auto plan = plan_flash_attention(two_heads());
    ASSERT_TRUE(plan) << plan.error();
    const std::vector<Phase>& phases = plan->schedule.phases;
    // Three key blocks of five phases each, plus one finalize phase, give the 16 phases.
    ASSERT_EQ(phases.size(), 16U);
    // Task 5 (head 1, queries 10..20) and key block 1 (keys 14..27, tensors 48 and 49).
    const auto command = [&](std::size_t phase) { return phases[phase].compute()->commands[5]; };
    // Phase 6 is the first compute phase of key block 1 (5 × 1 + 1). Head 1's key blocks are
    // global blocks 3 to 5, so its block 1 is b = 4, with key 40 + 2 × 4 = 48 and value 49. The QK
    // result lands in task tensor 27 (5 × 5 + 2), computed from query 25.
    EXPECT_EQ(command(6), expected(5, 27, {25, 48}, "attention_qk_init_small_rows", {10, 32, 16},
                                   "attention-qk-batch-0-head-1-queries-10-20-keys-14-27",
                                   {{"label", "FlashAttention QK AMP"},
                                    {"batch", "0"},
                                    {"head", "1"},
                                    {"query_rows", "10"},
                                    {"key_rows", "13"}}));
    // Softmax reads the scores in 27 twice and writes tensor 28. Its 13 key rows are fewer than
    // the configured 14, so the key side is "small".
    EXPECT_EQ(command(7),
              expected(5, 28, {27, 27}, "attention_softmax_small_query_small_key_f16", {10, 13},
                       "attention-softmax-batch-0-head-1-queries-10-20-keys-14-27",
                       task_metadata("FlashAttention block softmax")));
    // PV overwrites tensor 27, whose scores the softmax has already consumed, with the product of
    // probabilities 28 and value 49.
    EXPECT_EQ(command(8),
              expected(5, 27, {28, 49}, "attention_pv_init_small_rows", {10, 16, 32},
                       "attention-pv-batch-0-head-1", task_metadata("FlashAttention PV AMP")));
    // Key block 1 is the middle of three, so the merge folds 27 and 28 into the accumulator 26
    // with the middle role.
    EXPECT_EQ(command(9), expected(5, 26, {27, 28}, "attention_merge_small_query_middle_block_f16",
                                   {10, 32}, "attention-merge-batch-0-head-1",
                                   task_metadata("FlashAttention FP32 block merge")));
    // Finalize phase 15 converts the FP32 accumulator 26 into the FP16 output 29, with query
    // tensor 25 as its second input.
    EXPECT_EQ(command(15), expected(5, 29, {26, 25}, "attention_f32_to_f16", {10, 32},
                                    "batch-0-head-1-queries-10-20",
                                    {{"label", "Attention FP16 output"},
                                     {"batch", "0"},
                                     {"head", "1"},
                                     {"query_row_start", "10"},
                                     {"query_rows", "10"}},
                                    {160}));
    // The first key block is 14 rows, the configured size.
    EXPECT_EQ(phases[2].compute()->commands[5].specialization.operation,
              "attention_softmax_small_query_large_key_f16");
}

TEST(FlashAttentionPipeline, PhasesRepeatPerKeyBlockThenFinalize) {
    const auto plan = plan_flash_attention(two_heads());
    ASSERT_TRUE(plan) << plan.error();
    const std::vector<Phase>& phases = plan->schedule.phases;
    const char* merge_roles[] = {"initial", "middle", "final"};
    for (std::size_t p = 0; p < phases.size(); ++p) {
        SCOPED_TRACE(p);
        // Phases 0, 5 and 10 are the exchanges before each key block. Phase 15 is the finalize
        // compute phase even though 15 % 5 == 0.
        if (p % 5 == 0 && p != 15) {
            EXPECT_NE(phases[p].exchange(), nullptr);
            continue;
        }
        const Phase::Compute* compute = phases[p].compute();
        ASSERT_NE(compute, nullptr);
        // Each compute phase's op id equals its phase index.
        EXPECT_EQ(compute->op.value, p);
        // Every compute phase holds one command per task, in task order, on that task's tile.
        ASSERT_EQ(compute->commands.size(), plan->tasks.size());
        for (std::size_t t = 0; t < plan->tasks.size(); ++t) {
            const KernelCommand& command = compute->commands[t];
            EXPECT_EQ(command.tile, plan->tasks[t].tile);
            EXPECT_EQ(command.inputs.size(), 2U);
            if (p == 15) {
                EXPECT_EQ(command.specialization.operation, "attention_f32_to_f16");
            } else if (p % 5 == 4) {
                // p / 5 selects the merge role: phase 4 gives initial, 9 gives middle, 14 gives
                // final.
                EXPECT_EQ(
                    command.specialization.operation.view(),
                    fmt::format("attention_merge_small_query_{}_block_f16", merge_roles[p / 5]));
            }
        }
    }
    // Outputs live from the finalize phase on; everything else of a task from the start.
    for (const AttentionTaskPlacement& task : plan->tasks) {
        // Output allocations cover only phase 15, the one phase that writes them, while queries
        // are live from phase 0.
        for (const Allocation& a : plan->schedule.allocations) {
            if (a.tensor == task.output) {
                EXPECT_EQ(a.live_from, 15U);
                EXPECT_EQ(a.live_until, 16U);
            } else if (a.tensor == task.query) {
                EXPECT_EQ(a.live_from, 0U);
            }
        }
    }
}

TEST(FlashAttentionPipeline, RemoteBlocksAreStagedForTheirReaders) {
    const auto plan = plan_flash_attention(two_heads());
    ASSERT_TRUE(plan) << plan.error();
    const Phase::Exchange* first = plan->schedule.phases[0].exchange();
    ASSERT_NE(first, nullptr);
    // Block 0 of head 0 lives on tile 0 and of head 1 on tile 4: their own tasks read it
    // in place, the other three tasks of each head receive key then value.
    std::vector<Transfer> transfers;
    // Tiles 1 to 3 receive tensors 40 and 41 from tile 0, key before value, 1024 bytes each.
    for (const std::uint16_t tile : std::vector<std::uint16_t>{1, 2, 3}) {
        transfers.push_back(Transfer{0, tile, TensorId{40}, 1024});
        transfers.push_back(Transfer{0, tile, TensorId{41}, 1024});
    }
    // Head 1's block 0 is global block 3, so its tensors are 40 + 2 × 3 = 46 and 47, homed on tile
    // 4.
    for (const std::uint16_t tile : std::vector<std::uint16_t>{5, 6, 7}) {
        transfers.push_back(Transfer{4, tile, TensorId{46}, 1024});
        transfers.push_back(Transfer{4, tile, TensorId{47}, 1024});
    }
    EXPECT_EQ(first->transfers, transfers);

    // Staging follows the home allocations of every task and block: 8 × 5 + 6 × 2.
    const std::vector<Allocation>& allocations = plan->schedule.allocations;
    // The 52 home allocations (8 tasks × 5 tensors + 6 blocks × 2) come first. Three exchange
    // phases of 12 transfers each then add 36 staging entries.
    ASSERT_EQ(allocations.size(), 52U + 3 * 12);
    // Tile 1's staged key and value sit back to back (0x50000 + 1024 = 0x50400). The key's
    // lifetime ends at phase 1, where QK reads it, and the value's at phase 3, where PV reads it.
    EXPECT_EQ(allocations[52], (Allocation{TensorId{40}, 1, 0x50000, 1024, 0, 1,
                                           AllocationKind::ExchangeStaging{0}}));
    EXPECT_EQ(allocations[53], (Allocation{TensorId{41}, 1, 0x50400, 1024, 0, 3,
                                           AllocationKind::ExchangeStaging{0}}));
    // Key block 1 of head 1 (tensors 48, 49) is owned by tile 5: task 5 gets nothing.
    for (const Transfer& t : plan->schedule.phases[5].exchange()->transfers) {
        EXPECT_NE(t.destination_tile, 5);
    }

    // Lowered, task 5 reads the staged key of block 0 and its own home key of block 1.
    const auto programs = plan->schedule.lower_tile_programs(exchange::Topology::brisa());
    ASSERT_TRUE(programs) << programs.error();
    // Maps each phase to the input addresses of tile 5's command in that phase.
    std::map<std::size_t, std::vector<std::uint32_t>> inputs;
    for (const LoweredTileStep& step : (*programs)[5].steps) {
        if (const auto compute = step.compute()) {
            const auto& addresses = compute->command->input_addresses;
            inputs[compute->command->phase].assign(addresses.begin(), addresses.end());
        }
    }
    // Global block 4 is head 1's key block 1, homed on tile 5.
    const AttentionKeyValuePlacement& own = plan->key_values[4];
    ASSERT_EQ(own.tile, 5);
    // Phases 1 and 3 are key block 0's QK and PV. Tile 5 reads the same staging offsets, 0x50000
    // and 0x50400, that tile 1 was given.
    EXPECT_EQ(inputs[1], (std::vector<std::uint32_t>{plan->tasks[5].query_address, 0x50000}));
    EXPECT_EQ(inputs[3], (std::vector<std::uint32_t>{plan->tasks[5].weights_address, 0x50400}));
    // Phases 6 and 8 read block 1's home key and value directly, with no staging.
    EXPECT_EQ(inputs[6],
              (std::vector<std::uint32_t>{plan->tasks[5].query_address, own.key_address}));
    EXPECT_EQ(inputs[8],
              (std::vector<std::uint32_t>{plan->tasks[5].weights_address, own.value_address}));
}

// One configuration, and the merge operation expected for each of its key blocks, in key-block
// order.
struct RoleCase {
    const char* name;
    FlashAttentionConfig config;
    std::vector<const char*> merge_operations;
};

TEST(FlashAttentionPipeline, MergeRolesAndSizeLabels) {
    // The three configurations differ only in their last argument (128, 64 and 32) and give one,
    // two and four key blocks. A single block takes the single role; otherwise the first is
    // initial, the last final and the rest middle.
    const RoleCase cases[] = {
        {"one key block",
         attention(1, 128, 256, 4, 64, 16, 128),
         {"attention_merge_large_query_single_block_f16"}},
        {"two key blocks",
         attention(1, 128, 256, 4, 64, 16, 64),
         {"attention_merge_large_query_initial_block_f16",
          "attention_merge_large_query_final_block_f16"}},
        {"four key blocks",
         attention(1, 128, 256, 4, 64, 16, 32),
         {"attention_merge_large_query_initial_block_f16",
          "attention_merge_large_query_middle_block_f16",
          "attention_merge_large_query_middle_block_f16",
          "attention_merge_large_query_final_block_f16"}},
    };
    for (const RoleCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = plan_flash_attention(c.config);
        ASSERT_TRUE(plan) << plan.error();
        // Five phases per key block and one finalize phase.
        ASSERT_EQ(plan->schedule.phases.size(), 5 * c.merge_operations.size() + 1);
        for (std::size_t k = 0; k < c.merge_operations.size(); ++k) {
            for (const KernelCommand& command :
                 plan->schedule.phases[5 * k + 4].compute()->commands) {
                EXPECT_EQ(command.specialization.operation, c.merge_operations[k]);
            }
        }
        // An empty lowering error means the plan also lowers.
        EXPECT_EQ(attention_test::lowering_error(*plan), "");
    }

    // 47 rows in blocks of at most 24: one of 24 ("large"), one of 23 ("small").
    const auto plan = plan_flash_attention(attention(1, 47, 64, 1, 4, 24, 47));
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->tasks.size(), 2U);
    const std::vector<Phase>& phases = plan->schedule.phases;
    // Rows are tasks 0 and 1, and phases 1 to 4 are the QK, softmax, PV and merge of the single
    // key block. Its 47 rows equal the configured size, so it counts as "large" for both tasks.
    const std::vector<std::vector<const char*>> operations{
        {"attention_qk_init_large_rows", "attention_qk_init_small_rows"},
        {"attention_softmax_large_query_large_key_f16",
         "attention_softmax_small_query_large_key_f16"},
        {"attention_pv_init_large_rows", "attention_pv_init_small_rows"},
        {"attention_merge_large_query_single_block_f16",
         "attention_merge_small_query_single_block_f16"}};
    for (std::size_t i = 0; i < operations.size(); ++i) {
        for (std::size_t t = 0; t < 2; ++t) {
            EXPECT_EQ(phases[1 + i].compute()->commands[t].specialization.operation,
                      operations[i][t]);
        }
    }
}

TEST(FlashAttentionPipeline, PlanningIsRepeatable) {
    const FlashAttentionConfig config = attention(2, 100, 192, 3, 40, 0, 30, 60);
    const auto first = plan_flash_attention(config);
    const auto second = plan_flash_attention(config);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second);
    // The same configuration planned twice must give equal plans, schedules included.
    EXPECT_EQ(*first, *second);
}

}  // namespace
}  // namespace tarn
