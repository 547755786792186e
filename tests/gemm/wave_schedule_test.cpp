/*
 * Pins the exact schedules the blocked GEMM planner builds for small configurations. It covers how
 * phases alternate, which kernel, shape, arguments and metadata each command carries, where each
 * allocation sits and how long it lives, and which transfers move blocks. Tests find tensors by
 * number: left blocks first, then right blocks, then the output, accumulator, expanded and
 * evacuation ranges that tensor_bases computes. A wave computes up to one output block per tile
 * and runs an exchange and a GEMM phase per inner block, with an expansion phase between them for
 * FP8 weights. It then evacuates each block through one exchange and one copy phase.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "gemm_test_support.hpp"
#include "tarn/gemm.hpp"
#include "tarn/memory.hpp"

namespace tarn {
namespace {

using gemm_test::cube;

// substr clamps to the text, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Returns the allocations of `tensor` on `tile`, in creation order.
std::vector<Allocation> allocations_of(const Schedule& schedule, std::size_t tensor,
                                       std::uint16_t tile) {
    std::vector<Allocation> found;
    for (const Allocation& a : schedule.allocations) {
        if (a.tensor.value == tensor && a.tile == tile) {
            found.push_back(a);
        }
    }
    return found;
}

// 128 rows at row block 64 and 128 columns at block 64 give 2 × 2 = 4 output blocks. The 128 / 32
// = 4 inner blocks give four exchange/GEMM pairs, and evacuation plus copy bring the total to 10
// phases.
TEST(GemmWaveSchedule, CubeOf128IsOneWaveOfTenPhases) {
    const auto plan = plan_blocked_gemm(cube(128, 64, 1472));
    ASSERT_TRUE(plan) << plan.error();
    const Schedule& schedule = plan->schedule;
    ASSERT_EQ(schedule.phases.size(), 10u);
    for (std::size_t p = 0; p < 8; p += 2) {
        SCOPED_TRACE(p);
        ASSERT_NE(schedule.phases[p].exchange(), nullptr);
        const auto* gemm = schedule.phases[p + 1].compute();
        ASSERT_NE(gemm, nullptr);
        // Each compute phase's op id equals its phase index, here 1, 3, 5 and 7.
        EXPECT_EQ(gemm->op.value, p + 1);
        ASSERT_EQ(gemm->commands.size(), 4u);
        // Output block t is computed on tile t; as the metadata below shows, its index is 2 ×
        // block row + block column.
        for (std::size_t t = 0; t < 4; ++t) {
            const KernelCommand& command = gemm->commands[t];
            EXPECT_EQ(command.tile, t);
            EXPECT_EQ(command.output.value, 20 + t);  // the accumulators follow the outputs
            EXPECT_EQ(command.inputs.size(), 2u);
            EXPECT_TRUE(command.arguments.empty());
            // Both row blocks have the base 64 rows.
            EXPECT_EQ(command.specialization.operation.view(),
                      p == 0 ? "gemm_f32_init_small_rows" : "gemm_f32_accumulate_small_rows");
            // The shape lists the row block's rows, the inner block width and the block's columns.
            EXPECT_EQ(command.specialization.shape, (std::vector<std::size_t>{64, 32, 64}));
            EXPECT_EQ(command.specialization.worker_count, 6);
            EXPECT_EQ(command.specialization.role.view(), "blocked-gemm");
            EXPECT_EQ(command.specialization.alignment, 32u);
        }
    }
    const auto* evacuation = schedule.phases[8].exchange();
    const auto* copy = schedule.phases[9].compute();
    ASSERT_TRUE(evacuation && copy);
    EXPECT_EQ(copy->op.value, 9u);
    for (const Phase& phase : schedule.phases) {
        if (const auto* exchange = phase.exchange()) {
            for (const Transfer& t : exchange->transfers) {
                // No exchange transfer may exceed 16592 bytes, the same per-transfer bound the row
                // block tuning uses.
                EXPECT_LE(t.bytes, 16592u);
            }
        }
    }

    // Each 64 x 64 x 4-byte block leaves its computing tile in one chunk for the next tile.
    ASSERT_EQ(evacuation->transfers.size(), 4u);
    ASSERT_EQ(copy->commands.size(), 4u);
    // 16 operand blocks (8 left, 8 right) come first, then three ranges of 4: outputs 16–19,
    // accumulators 20–23 and expanded 24–27. That puts the first chunk at 28, and each output
    // block reserves two chunk ids, hence 28 + 2t.
    const std::size_t evacuation_base = 16 + 3 * 4;
    for (std::uint16_t t = 0; t < 4; ++t) {
        const std::size_t chunk = evacuation_base + 2u * t;
        // Transfer fields are source tile, destination tile, tensor and bytes, so block t moves
        // whole from tile t to tile t + 1 as 16384 bytes.
        EXPECT_EQ(evacuation->transfers[t],
                  (Transfer{t, static_cast<std::uint16_t>(t + 1), TensorId{chunk}, 16384}));
        const KernelCommand& command = copy->commands[t];
        EXPECT_EQ(command.tile, t + 1);
        EXPECT_EQ(command.output.value, chunk);
        EXPECT_EQ(command.inputs, (InlineVector<TensorId, 2>{TensorId{chunk}, TensorId{chunk}}));
        // The first argument is the chunk length in 8-byte units: 16384 / 8 = 2048.
        EXPECT_EQ(command.arguments, (InlineVector<std::uint32_t, 3>{2048, 341, 2}));
        EXPECT_EQ(command.specialization.operation.view(), "copy_u64");
        EXPECT_EQ(command.specialization.shape, (std::vector<std::size_t>{2048}));
        // The role names the wave and the chunk's rows within its block.
        EXPECT_EQ(command.specialization.role.view(), "output-wave-0-rows-0..64");
        EXPECT_EQ(command.specialization.alignment, 8u);
    }
    // Copy command 3 runs on tile 4 and stores block 3, which is block row 1, column 1, starting
    // at row 64.
    EXPECT_EQ(copy->commands[3].metadata,
              (CommandMetadata{{"label", "store GEMM block (1, 1) rows 0..64"},
                                                  {"wave", "0"},
                                                  {"output_block_row", "1"},
                                                  {"output_block_column", "1"},
                                                  {"row_start", "64"},
                                                  {"rows", "64"},
                                                  {"bytes", "16384"}}));
    // cube() keeps profiling metadata, so every GEMM and copy command must carry these four keys.
    for (const Phase& phase : schedule.phases) {
        if (const auto* compute = phase.compute()) {
            for (const KernelCommand& command : compute->commands) {
                for (const char* key : {"label", "wave", "output_block_row", "output_block_column"}) {
                    EXPECT_TRUE(command.metadata.contains(key)) << key;
                }
            }
        }
    }
    // Phase 7 is the GEMM of inner block 3, and its command 2 works on block (1, 0).
    EXPECT_EQ(schedule.phases[7].compute()->commands[2].metadata,
              (CommandMetadata{{"label", "GEMM block (1, 0) inner block 3"},
                                                  {"wave", "0"},
                                                  {"output_block_row", "1"},
                                                  {"output_block_column", "0"},
                                                  {"inner_block", "3"},
                                                  {"row_start", "64"},
                                                  {"rows", "64"},
                                                  {"output_bytes", "16384"},
                                                  {"block_dimension", "64"},
                                                  {"inner_block_dimension", "32"}}));

    // The accumulator of tile 2 lives from the wave's start to one past the evacuation.
    EXPECT_EQ(allocations_of(schedule, 22, 2),
              (std::vector<Allocation>{{.tensor = TensorId{22}, .tile = 2, .address = 0x80000,
                                        .size = 16384, .live_from = 0, .live_until = 9,
                                        .kind = AllocationKind::Home{}}}));
    // Chunk of output block 0: sender view, staging on the home tile, final place.
    const std::uint32_t home = plan->output[0].address;
    // On the sender, the chunk is a view of the accumulator at 0x80000 and lives only in
    // evacuation phase 8.
    EXPECT_EQ(allocations_of(schedule, evacuation_base, 0),
              (std::vector<Allocation>{{TensorId{evacuation_base}, 0, 0x80000, 16384, 8, 8,
                                        AllocationKind::Home{}}}));
    // The receiver stages the chunk at 0x50000 for phases 8 to 9. The copy in phase 9 then places
    // it at the block's home, where it lives for good.
    EXPECT_EQ(allocations_of(schedule, evacuation_base, 1),
              (std::vector<Allocation>{
                  {TensorId{evacuation_base}, 1, 0x50000, 16384, 8, 9,
                   AllocationKind::ExchangeStaging{8}},
                  {TensorId{evacuation_base}, 1, home, 16384, 9, LIVE_FOREVER,
                   AllocationKind::Home{}}}));
    EXPECT_TRUE(gemm_test::plan_violations(*plan, 128).empty());
}

// Phase 2 is the exchange for inner block 1. Left blocks 1 and 5 are row blocks 0 and 1 at that
// inner block, and right blocks 10 and 11 are block columns 0 and 1. Every transfer here leaves
// the tile whose number equals its tensor id.
TEST(GemmWaveSchedule, OperandsStagedOnlyWhenRemote) {
    const auto plan = plan_blocked_gemm(cube(128, 64, 1472));
    ASSERT_TRUE(plan);
    const Schedule& schedule = plan->schedule;
    // Inner block 1: output block 1 (row 0) on tile 1 needs left block 1, homed on tile 1.
    const auto& transfers = schedule.phases[2].exchange()->transfers;
    // Each 8192-byte block holds 64 × 32 or 32 × 64 F32 values. A tile receives only blocks homed
    // elsewhere, so tile 1 gets just right block 11.
    const std::vector<Transfer> expected{
        {1, 0, TensorId{1}, 8192},  {10, 0, TensorId{10}, 8192},  // right block (1, 0)
        {11, 1, TensorId{11}, 8192},                               // left block 1 is local
        {5, 2, TensorId{5}, 8192},  {10, 2, TensorId{10}, 8192},
        {5, 3, TensorId{5}, 8192},  {11, 3, TensorId{11}, 8192},
    };
    EXPECT_EQ(transfers, expected);
    EXPECT_EQ(allocations_of(schedule, 1, 1).size(), 1u);  // only its home
    // Inputs are ordered left block first, then right block.
    EXPECT_EQ(schedule.phases[3].compute()->commands[1].inputs,
              (InlineVector<TensorId, 2>{TensorId{1}, TensorId{11}}));
    // A staged left block lands at 0x50000 and a right block right behind the largest left.
    EXPECT_EQ(allocations_of(schedule, 10, 2),
              (std::vector<Allocation>{{TensorId{10}, 2, 0x50000 + 8192, 8192, 2, 3,
                                        AllocationKind::ExchangeStaging{2}}}));
    EXPECT_EQ(allocations_of(schedule, 5, 3),
              (std::vector<Allocation>{{TensorId{5}, 3, 0x50000, 8192, 2, 3,
                                        AllocationKind::ExchangeStaging{2}}}));
}

// 65 rows split into a 33-row and a 32-row block. Only the 33-row block takes the large-row
// kernels, and the single block column gives two commands per GEMM phase.
TEST(GemmWaveSchedule, LargerRowBlocksUseTheLargeRowKernels) {
    BlockedGemmConfig config = cube(64, 33, 1472);
    config.rows = 65;  // row blocks of 33 and 32 rows
    const auto plan = plan_blocked_gemm(config);
    ASSERT_TRUE(plan) << plan.error();
    const auto& first = plan->schedule.phases[1].compute()->commands;
    const auto& second = plan->schedule.phases[3].compute()->commands;
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].specialization.operation.view(), "gemm_f32_init_large_rows");
    EXPECT_EQ(first[1].specialization.operation.view(), "gemm_f32_init_small_rows");
    EXPECT_EQ(second[0].specialization.operation.view(), "gemm_f32_accumulate_large_rows");
    EXPECT_EQ(second[1].specialization.operation.view(), "gemm_f32_accumulate_small_rows");
    EXPECT_EQ(first[0].specialization.shape, (std::vector<std::size_t>{33, 32, 64}));
}

TEST(GemmWaveSchedule, TallHalfPrecisionBlockLeavesInTwoChunks) {
    BlockedGemmConfig config = cube(256, 256, 4, GemmDataType::F16{});
    config.inner_dimension = 32;
    config.columns = 64;
    const auto plan = plan_blocked_gemm(config);
    ASSERT_TRUE(plan) << plan.error();
    // Row block 256 and one block column leave a single output block of 256 × 64 × 2 = 32768
    // bytes. 130 rows of 128 bytes would need 16640 bytes, past the 16592-byte transfer, so the
    // chunks are 129 and 127 rows.
    ASSERT_EQ(plan->output.size(), 1u);
    const Schedule& schedule = plan->schedule;
    const std::size_t chunk = gemm_test::tensor_bases(*plan).evacuation;
    const auto* evacuation = schedule.phases[schedule.phases.size() - 2].exchange();
    const auto* copy = schedule.phases.back().compute();
    ASSERT_TRUE(evacuation && copy);
    // 129 rows of 128 bytes fill one transfer; the other 127 rows follow.
    EXPECT_EQ(evacuation->transfers,
              (std::vector<Transfer>{{0, 1, TensorId{chunk}, 129 * 128},
                                     {0, 1, TensorId{chunk + 1}, 127 * 128}}));
    const std::size_t phase = schedule.phases.size() - 2;
    // The second chunk is staged right after the first, 16512 bytes past the staging base, and is
    // read on the sender at the same offset into the accumulator.
    EXPECT_EQ(allocations_of(schedule, chunk + 1, 1).front(),
              (Allocation{TensorId{chunk + 1}, 1, 0x50000 + 16512, 127 * 128, phase, phase + 1,
                          AllocationKind::ExchangeStaging{phase}}));
    EXPECT_EQ(allocations_of(schedule, chunk + 1, 0).front().address, 0x80000u + 16512);
    ASSERT_EQ(copy->commands.size(), 2u);
    // Both chunks land on tile 1 and are copied there within the same phase.
    EXPECT_EQ(copy->commands[0].tile, 1);
    EXPECT_EQ(copy->commands[1].tile, 1);
    EXPECT_EQ(copy->commands[0].specialization.role.view(), "output-wave-0-rows-0..129");
    EXPECT_EQ(copy->commands[1].specialization.role.view(), "output-wave-0-rows-129..256");
    EXPECT_EQ(copy->commands[1].arguments,
              (InlineVector<std::uint32_t, 3>{2032, 338, 4}));  // 16256 bytes in 8-byte units
    EXPECT_EQ(copy->commands[1].metadata.text("row_start"), "129");
    EXPECT_TRUE(gemm_test::plan_violations(*plan, 256).empty());
}

// FP8 weights with 64 rows and columns, inner dimension 128 and inner block 64 give one output
// block and two inner blocks. Each inner block takes an exchange, an expansion and a GEMM phase,
// and evacuation plus copy bring the total to 8 phases.
TEST(GemmWaveSchedule, Fp8WeightsAreExpandedBeforeEveryGemm) {
    BlockedGemmConfig config = cube(64, 64, 4, GemmDataType::F16F8Weights{-1});
    config.inner_dimension = 128;
    config.inner_block_dimension = 64;
    const auto plan = plan_blocked_gemm(config);
    ASSERT_TRUE(plan) << plan.error();
    const Schedule& schedule = plan->schedule;
    ASSERT_EQ(schedule.phases.size(), 2 * 3 + 2u);
    const gemm_test::TensorBases bases = gemm_test::tensor_bases(*plan);
    for (std::size_t p = 0; p < 6; p += 3) {
        SCOPED_TRACE(p);
        ASSERT_NE(schedule.phases[p].exchange(), nullptr);
        const auto* expansion = schedule.phases[p + 1].compute();
        const auto* gemm = schedule.phases[p + 2].compute();
        ASSERT_TRUE(expansion && gemm);
        ASSERT_EQ(expansion->commands.size(), 1u);
        const KernelCommand& expand = expansion->commands[0];
        // Right blocks follow the left ones; one row block over two inner blocks makes two left
        // blocks, so inner block p / 3 uses tensor left.size() + p / 3.
        const TensorId right{plan->left.size() + p / 3};
        const TensorId expanded{bases.expanded};
        EXPECT_EQ(expand.tile, 0);
        // Every expansion writes the same expanded tensor id; only its allocation differs from
        // phase to phase.
        EXPECT_EQ(expand.output, expanded);
        EXPECT_EQ(expand.inputs, (InlineVector<TensorId, 2>{right, right}));
        // The scale travels as its two's-complement byte.
        EXPECT_EQ(expand.arguments, (InlineVector<std::uint32_t, 3>{64 * 64, 255}));
        // The shape is the 64 × 64 block, with worker count 6, the weight-expansion role and
        // alignment 4.
        EXPECT_EQ(expand.specialization,
                  (SpecializationKey{"expand_f8_f143_to_f16", {64, 64}, 6, "weight-expansion", 4}));
        EXPECT_EQ(expand.metadata,
                  (CommandMetadata{{"label", "expand FP8 weights to FP16"},
                                                      {"wave", "0"},
                                                      {"inner_block", std::to_string(p / 3)},
                                                      {"bytes", "8192"}}));
        ASSERT_EQ(gemm->commands.size(), 1u);
        // The GEMM runs an F16 kernel and reads the expanded block as its right operand.
        EXPECT_TRUE(starts_with(gemm->commands[0].specialization.operation.view(), "gemm_f16_"));
        EXPECT_EQ(gemm->commands[0].inputs[1], expanded);
        // The expanded block sits in the interleaved element behind the accumulator, one
        // allocation per expansion phase, live through the GEMM phase that reads it.
        const auto expanded_allocations = allocations_of(schedule, bases.expanded, 0);
        ASSERT_EQ(expanded_allocations.size(), 2u);
        const Allocation& scratch = expanded_allocations[p / 3];
        // The allocation is placed 8192 bytes past 0x80000 and is live from the expansion phase p
        // + 1 to p + 3.
        EXPECT_EQ(scratch, (Allocation{expanded, 0, 0x80000 + 64 * 64 * 2, 64 * 64 * 2, p + 1, p + 3,
                                       AllocationKind::Home{}}));
        // The expanded block must also end within the interleaved memory limit.
        EXPECT_LE(scratch.end(), TARN21_INTERLEAVED_MEMORY_LIMIT);
    }
    // The left block stays staged through the expansion phase up to its GEMM.
    for (const Allocation& a : schedule.allocations) {
        // Staged left blocks stay live for two more phases after arrival, covering the expansion
        // and the GEMM.
        if (a.tensor.value < plan->left.size() && a.kind.staging() != nullptr) {
            EXPECT_EQ(a.live_until, a.live_from + 2);
        }
    }
    EXPECT_TRUE(gemm_test::plan_violations(*plan, 64).empty());
}

// Three tiles for four output blocks force two waves, of 3 blocks and then 1, each taking 4 × 2 +
// 2 = 10 phases.
TEST(GemmWaveSchedule, SecondWaveStartsAfterTheFirstWavesCopy) {
    const auto plan = plan_blocked_gemm(
        [] { auto c = cube(128, 64, 3); c.data_limit = 0xe8000; return c; }());
    ASSERT_TRUE(plan) << plan.error();
    const Schedule& schedule = plan->schedule;
    ASSERT_EQ(schedule.phases.size(), 20u);  // 4 output blocks: waves of 3 and 1
    // Phase 9 is the first wave's copy with three blocks, and phase 11 is the second wave's first
    // GEMM with one.
    EXPECT_EQ(schedule.phases[9].compute()->commands.size(), 3u);
    EXPECT_EQ(schedule.phases[11].compute()->commands.size(), 1u);
    // Output block 3 is computed on tile 0 in wave 1 and homed on tile 1.
    EXPECT_EQ(allocations_of(schedule, 16 + 4 + 3, 0),
              (std::vector<Allocation>{{TensorId{23}, 0, 0x80000, 16384, 10, 19,
                                        AllocationKind::Home{}}}));
    // Block 3's evacuation chunk is 28 + 2 × 3 = 34, sent in the second wave's evacuation phase
    // 18; its accumulator above lives from 10 to 19, the whole second wave.
    EXPECT_EQ(schedule.phases[18].exchange()->transfers,
              (std::vector<Transfer>{{0, 1, TensorId{16 + 12 + 6}, 16384}}));
    // The wave number in the role rises to 1, while the rows restart at 0 within the block.
    EXPECT_EQ(schedule.phases[19].compute()->commands[0].specialization.role.view(),
              "output-wave-1-rows-0..64");
    EXPECT_TRUE(gemm_test::plan_violations(*plan, 128).empty());
}

// Plans with and without profiling must share allocations, outputs and exchange phases. Their
// commands must match once the profiled one drops its shape and metadata and takes the plain role.
TEST(GemmWaveSchedule, ProfilingOnlyAddsShapesRolesAndMetadata) {
    for (const GemmDataType data_type :
         {GemmDataType{GemmDataType::F32{}}, GemmDataType{GemmDataType::F16F8Weights{3}}}) {
        SCOPED_TRACE(testing::PrintToString(data_type));
        BlockedGemmConfig config = cube(128, 64, 1472, data_type);
        const auto profiled = plan_blocked_gemm(config);
        config.retain_profile_metadata = false;
        const auto plain = plan_blocked_gemm(config);
        ASSERT_TRUE(profiled && plain);
        EXPECT_EQ(plain->schedule.allocations, profiled->schedule.allocations);
        EXPECT_EQ(plain->output, profiled->output);
        ASSERT_EQ(plain->schedule.phases.size(), profiled->schedule.phases.size());
        for (std::size_t p = 0; p < plain->schedule.phases.size(); ++p) {
            const Phase& a = plain->schedule.phases[p];
            const Phase& b = profiled->schedule.phases[p];
            if (a.exchange() != nullptr) {
                EXPECT_EQ(a, b);
                continue;
            }
            ASSERT_EQ(a.compute()->commands.size(), b.compute()->commands.size());
            for (std::size_t i = 0; i < a.compute()->commands.size(); ++i) {
                const KernelCommand& x = a.compute()->commands[i];
                KernelCommand y = b.compute()->commands[i];
                // Without profiling, commands carry no shape or metadata, and copies use the
                // generic role gemm-output.
                EXPECT_TRUE(x.specialization.shape.empty());
                EXPECT_TRUE(x.metadata.empty());
                if (x.specialization.operation.view() == "copy_u64") {
                    EXPECT_EQ(x.specialization.role.view(), "gemm-output");
                }
                y.specialization.shape.clear();
                y.specialization.role = x.specialization.role;
                y.metadata.clear();
                EXPECT_EQ(x, y);
            }
        }
    }
}

// Two plannings of one F16 configuration on 7 tiles with 22-row blocks must compare equal.
TEST(GemmWaveSchedule, PlanningIsRepeatable) {
    const BlockedGemmConfig config = cube(256, 22, 7, GemmDataType::F16{});
    EXPECT_EQ(plan_blocked_gemm(config), plan_blocked_gemm(config));
}

}  // namespace
}  // namespace tarn
