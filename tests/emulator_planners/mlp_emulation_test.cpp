// Blocked MLP plans run on the emulated card compute the chain of matmul then GELU per
// layer, with the values stored as the card stores them between steps: F32 exactly, F16
// rounded to binary16 after each layer's product and after its GELU.
#include <gtest/gtest.h>

#include "planner_emulation_support.hpp"
#include "tarn/mlp.hpp"

namespace tarn {
namespace {

BlockedMlpConfig mlp(std::uint16_t batch, std::uint16_t width, std::uint16_t layers,
                     std::uint16_t block, std::uint16_t row_block, std::uint16_t tiles,
                     GemmDataType data_type) {
    return BlockedMlpConfig{.batch = batch,
                            .width = width,
                            .layers = layers,
                            .block_dimension = block,
                            .inner_block_dimension = block,
                            .row_block_dimension = row_block,
                            .tile_count = tiles,
                            .data_base = 0xa0000,
                            .data_limit = 0xe8000,
                            .data_type = data_type};
}

struct Case {
    const char* name;
    BlockedMlpConfig config;
};

// One layer and several, F32, F16 and FP8 weights (every 16-bit product one inner block,
// so that the rounded chain is exact too), and last layers with more output blocks than
// tiles (several waves, evacuated and copied before the final GELU).
const Case CASES[] = {
    {"f32 one layer", mlp(24, 128, 1, 64, 12, 4, GemmDataType::F32{})},
    {"f32 three layers", mlp(24, 128, 3, 64, 12, 4, GemmDataType::F32{})},
    {"f32 one layer, three waves", mlp(36, 128, 1, 64, 12, 2, GemmDataType::F32{})},
    {"f16 one layer", mlp(24, 64, 1, 64, 12, 2, GemmDataType::F16{})},
    {"f16 three layers", mlp(24, 64, 3, 64, 12, 2, GemmDataType::F16{})},
    {"f16 one layer, two waves", mlp(36, 64, 1, 64, 12, 2, GemmDataType::F16{})},
    {"f8 weights, two layers", mlp(24, 64, 2, 64, 12, 2, GemmDataType::F16F8Weights{-1})},
};

TEST(MlpEmulation, PlansComputeMatmulThenGeluPerLayer) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        const auto plan = plan_blocked_mlp(c.config);
        ASSERT_TRUE(plan) << plan.error();
        EXPECT_EQ(planner_emulation::mlp_emulation_fault(*plan, c.config, 31), std::nullopt);
    }
}

}  // namespace
}  // namespace tarn
