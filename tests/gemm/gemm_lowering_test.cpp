#include <gtest/gtest.h>

#include "gemm_test_support.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/gemm.hpp"
#include "tarn/lowering.hpp"

namespace tarn {
namespace {

using gemm_test::cube;

// Returns the lowered compute command of `tile` in phase `phase`, or nullptr.
const LoweredComputeCommand* command_at(const std::vector<LoweredTileProgram>& programs,
                                        std::uint16_t tile, std::size_t phase,
                                        std::size_t nth = 0) {
    for (const LoweredTileStep& step : programs.at(tile).steps) {
        if (const auto compute = step.compute();
            compute && compute->command->phase == phase && nth-- == 0) {
            return compute->command;
        }
    }
    return nullptr;
}

TEST(GemmLowering, CubeOf128LowersOnTheCard) {
    const auto plan = plan_blocked_gemm(cube(128, 64, 1472));
    ASSERT_TRUE(plan) << plan.error();
    const auto programs = plan->schedule.lower_tile_programs(exchange::Topology::brisa());
    ASSERT_TRUE(programs) << programs.error();
    ASSERT_EQ(programs->size(), 1472u);

    // First GEMM on tile 0: its left block is resident there, its right block staged
    // behind the left staging slot; the accumulator is the interleaved element.
    const LoweredComputeCommand* gemm = command_at(*programs, 0, 1);
    ASSERT_NE(gemm, nullptr);
    EXPECT_EQ(gemm->output_address, 0x80000u);
    EXPECT_EQ(gemm->input_addresses, (InlineVector<std::uint32_t, 2>{0xa0000, 0x50000 + 8192}));
    // Tile 2 receives both operands of output block (1, 0).
    gemm = command_at(*programs, 2, 3);
    ASSERT_NE(gemm, nullptr);
    EXPECT_EQ(gemm->input_addresses, (InlineVector<std::uint32_t, 2>{0x50000, 0x50000 + 8192}));
    // The copy on the home tile reads the landed chunk and writes the resident block.
    const LoweredComputeCommand* copy = command_at(*programs, 1, 9);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->input_addresses, (InlineVector<std::uint32_t, 2>{0x50000, 0x50000}));
    EXPECT_EQ(copy->output_address, plan->output[0].address);
}

TEST(GemmLowering, Fp8WeightPlanOnFourTilesLowersOnTheCard) {
    BlockedGemmConfig config = cube(64, 64, 4, GemmDataType::F16F8Weights{2});
    config.inner_block_dimension = 64;
    const auto plan = plan_blocked_gemm(config);
    ASSERT_TRUE(plan) << plan.error();
    const auto programs = plan->schedule.lower_tile_programs(exchange::Topology::brisa());
    ASSERT_TRUE(programs) << programs.error();
    ASSERT_EQ(programs->size(), 4u);
    const std::uint32_t expanded_address = 0x80000 + 64 * 64 * 2;
    const LoweredComputeCommand* expansion = command_at(*programs, 0, 1);
    const LoweredComputeCommand* gemm = command_at(*programs, 0, 2);
    ASSERT_TRUE(expansion && gemm);
    EXPECT_EQ(expansion->output_address, expanded_address);
    // The right block is homed on tile 1 and arrives behind the 64 x 64 FP16 left block.
    EXPECT_EQ(expansion->input_addresses,
              (InlineVector<std::uint32_t, 2>{0x50000 + 8192, 0x50000 + 8192}));
    EXPECT_EQ(gemm->input_addresses, (InlineVector<std::uint32_t, 2>{0xa0000, expanded_address}));
    EXPECT_EQ(gemm->output_address, 0x80000u);
}

TEST(GemmLowering, SeveralWavesLower) {
    BlockedGemmConfig config = cube(256, 22, 40, GemmDataType::F16{});
    config.retain_profile_metadata = false;
    const auto plan = plan_blocked_gemm(config);
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_GT(plan->output.size(), 40u);
    const auto programs = plan->schedule.lower_tile_programs(exchange::Topology::brisa());
    ASSERT_TRUE(programs) << programs.error();
    for (const LoweredTileProgram& program : *programs) {
        EXPECT_GE(program.steps.size(), plan->schedule.phases.size());
    }
}

}  // namespace
}  // namespace tarn
