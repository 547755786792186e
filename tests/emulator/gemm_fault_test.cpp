// A plan with one fault computes wrong numbers, and the comparison names the output block
// and tile where they are; a command whose arguments disagree with its buffers, or whose
// kernel does not exist, is an error naming phase, tile and kernel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "emulator_test_support.hpp"

namespace tarn {
namespace {

using emulator_test::run_gemm;
using ::testing::HasSubstr;

// One wave of four 12 x 64 F32 output blocks on four tiles, four inner blocks each: output
// block i is computed on tile i and homed on tile i + 1 (mod 4).
BlockedGemmConfig four_blocks() {
    // 24 / 12 row blocks times 128 / 64 column blocks gives four output blocks, and 32 / 8 gives
    // four inner blocks. The phase indices used by the faults below follow from this.
    return BlockedGemmConfig{.rows = 24,
                             .inner_dimension = 32,
                             .columns = 128,
                             .block_dimension = 64,
                             .inner_block_dimension = 8,
                             .row_block_dimension = 12,
                             .tile_count = 4,
                             .data_base = 0xa0000,
                             .data_limit = 0xe8000,
                             .data_type = GemmDataType::F32{},
                             .retain_profile_metadata = true};
}

// Returns the compute part of the phase at the given index; at() throws when the index is past the
// schedule's phases.
Phase::Compute& compute(Schedule& schedule, std::size_t phase) {
    return *schedule.phases.at(phase).compute();
}

// A fault changes a copy of the schedule after planning and names the output block that should
// differ.
struct Fault {
    const char* name;
    std::function<void(const BlockedGemmPlan&, Schedule&)> inject;
    // The output block (index in plan.output) the fault spoils.
    std::size_t spoiled;
};

// Runs the plan once unaltered, then once per fault on a fresh copy. The comparison's largest
// difference must fall in the expected output block, and its text must name that block's tile and
// block position.
TEST(GemmFaults, EachFaultSpoilsItsOutputBlockAndTheComparisonSaysWhere) {
    const BlockedGemmConfig g = four_blocks();
    const auto plan = plan_blocked_gemm(g);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->output.size(), 4u);
    const Fault faults[] = {
        {"a transfer dropped",
         [](const BlockedGemmPlan&, Schedule& schedule) {
             // The first transfer of inner block 1 feeds the tile named as its destination.
             auto& transfers = schedule.phases.at(2).exchange()->transfers;
             ASSERT_FALSE(transfers.empty());
             ASSERT_EQ(transfers.front().destination_tile, 0);
             transfers.erase(transfers.begin());
         },
         0},
        {"an accumulator moved away from where the evacuation reads it",
         [](const BlockedGemmPlan& p, Schedule& schedule) {
             // The id counts past every left, right and output placement; the offset 2 picks the
             // accumulator whose move spoils output block 2. Every allocation of that tensor is
             // shifted by 0x1000.
             const TensorId accumulator{p.left.size() + p.right.size() + p.output.size() + 2};
             for (Allocation& allocation : schedule.allocations) {
                 if (allocation.tensor == accumulator) {
                     allocation.address += 0x1000;
                 }
             }
         },
         2},
        {"an inner block skipped",
         [](const BlockedGemmPlan&, Schedule& schedule) {
             // Phase 5 multiplies inner block 2; drop tile 1's product.
             auto& commands = compute(schedule, 5).commands;
             std::erase_if(commands,
                           [](const KernelCommand& command) { return command.tile == 1; });
         },
         1},
    };
    // Faults are compared with this unaltered run rather than with a host reference, so every
    // difference comes from the injected fault.
    const auto clean = run_gemm(*plan, plan->schedule, g);
    ASSERT_TRUE(clean) << clean.error();
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        // Each fault gets its own copy of the schedule, so faults do not pile up.
        Schedule schedule = plan->schedule;
        fault.inject(*plan, schedule);
        const auto run = run_gemm(*plan, schedule, g);
        ASSERT_TRUE(run) << run.error();
        const auto comparison =
            compare_matrices(clean->output, run->output, g.rows, g.columns, plan->output);
        ASSERT_TRUE(comparison);
        EXPECT_GT(comparison->differing_elements, 0u);
        const BlockPlacement& spoiled = plan->output[fault.spoiled];
        ASSERT_TRUE(comparison->largest_absolute.block.has_value()) << *comparison;
        EXPECT_EQ(*comparison->largest_absolute.block, spoiled) << *comparison;
        EXPECT_THAT(to_string(comparison->largest_absolute),
                    HasSubstr(fmt::format("(tile {}, block ({}, {}))", spoiled.tile,
                                          spoiled.block_row, spoiled.block_column)));
    }
}

// The front command of a phase's compute part; every expected message below names tile 0 for it.
KernelCommand& first_command(Schedule& schedule, std::size_t phase) {
    return compute(schedule, phase).commands.front();
}

struct Misuse {
    const char* name;
    std::function<void(Schedule&)> inject;
    const char* message;
};

// Each misuse must make the run fail with an error whose text contains the expected phase, tile,
// kernel and mismatch.
TEST(GemmFaults, CommandsThatDisagreeWithTheirBuffersAreErrors) {
    const BlockedGemmConfig g = four_blocks();
    const auto plan = plan_blocked_gemm(g);
    ASSERT_TRUE(plan);
    // Phases: (exchange, GEMM) x 4, evacuation 8, copy 9.
    const Misuse misuses[] = {
        {"unknown kernel",
         [](Schedule& s) { first_command(s, 1).specialization.operation = Label("gemm_f64_init"); },
         "emulation failed: phase 1, tile 0: no host kernel for \"gemm_f64_init\""},
        {"GEMM shape off by one row",
         [](Schedule& s) {
             // The buffers fit 12 rows: left 12 x 8 x 4 = 384, right 8 x 64 x 4 = 2048 and
             // accumulator 12 x 64 x 4 = 3072 bytes, so 13 rows is off by one.
             first_command(s, 3).specialization.shape = {13, 8, 64};
         },
         "emulation failed: phase 3, tile 0, kernel \"gemm_f32_accumulate_small_rows\": shape "
         "[13, 8, 64] disagrees with buffers of 384 (left), 2048 (right) and 3072 "
         "(accumulator) bytes"},
        {"GEMM given arguments",
         [](Schedule& s) {
             // The init kernel takes no arguments, so any non-empty list is rejected.
             first_command(s, 1).arguments = {1, 0, 1};
         },
         "kernel \"gemm_f32_init_small_rows\": takes no arguments, has [1, 0, 1]"},
        {"copy split that does not add up",
         [](Schedule& s) {
             // A 3072-byte copy is 384 units of 8 bytes, whose split is [384, 64, 0]; 63 and 6 do
             // not fit it.
             first_command(s, 9).arguments = {384, 63, 6};
         },
         "kernel \"copy_u64\": arguments [384, 63, 6] are no [n, n / 6, n mod 6] split"},
        {"copy of fewer units than its buffers",
         [](Schedule& s) {
             // 383 = 63 x 6 + 5 is a valid split with a matching shape, so this reaches the size
             // check: 383 x 8 = 3064 bytes against buffers of 3072.
             first_command(s, 9).arguments = {383, 63, 5};
             first_command(s, 9).specialization.shape = {383};
         },
         "kernel \"copy_u64\": 383 units of 8 bytes disagree with an input of 3072 and an "
         "output of 3072 bytes"},
    };
    for (const Misuse& misuse : misuses) {
        SCOPED_TRACE(misuse.name);
        Schedule schedule = plan->schedule;
        misuse.inject(schedule);
        const auto run = run_gemm(*plan, schedule, g);
        ASSERT_FALSE(run);
        EXPECT_THAT(run.error().to_string(), HasSubstr(misuse.message));
    }
}

// An inner block of 16 with 64 columns makes each right block 1024 weights: 1024 bytes in and 2048
// bytes out of the expansion.
TEST(GemmFaults, WeightExpansionChecksItsCountAndScale) {
    BlockedGemmConfig g = four_blocks();
    g.data_type = GemmDataType::F16F8Weights{1};
    g.inner_block_dimension = 16;
    const auto plan = plan_blocked_gemm(g);
    ASSERT_TRUE(plan) << plan.error();
    // Phase 1 is the first expansion.
    const Misuse misuses[] = {
        {"scale past a byte", [](Schedule& s) { first_command(s, 1).arguments[1] = 256; },
         "kernel \"expand_f8_f143_to_f16\": arguments [1024, 256] are no [count, scale byte]"},
        {"count off the buffers",
         [](Schedule& s) {
             // The shape 8 x 64 agrees with the count of 512, so the error can come only from
             // comparing 512 weights with the buffers.
             first_command(s, 1).arguments[0] = 512;
             first_command(s, 1).specialization.shape = {8, 64};
         },
         "512 weights disagree with an input of 1024 and an output of 2048 bytes"},
    };
    for (const Misuse& misuse : misuses) {
        SCOPED_TRACE(misuse.name);
        Schedule schedule = plan->schedule;
        misuse.inject(schedule);
        const auto run = run_gemm(*plan, schedule, g);
        ASSERT_FALSE(run);
        EXPECT_THAT(run.error().to_string(), HasSubstr(misuse.message));
    }
}

}  // namespace
}  // namespace tarn
