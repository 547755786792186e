// Blocked MLP plans run on the emulated card compute the chain of matmul then GELU per
// layer, with the values stored as the card stores them between steps: F32 exactly, F16
// rounded to binary16 after each layer's product and after its GELU.
#include <gtest/gtest.h>

#include "planner_emulation_support.hpp"
#include "tarn/mlp.hpp"

namespace tarn {
namespace {

using planner_emulation::matrix;
using planner_emulation::rounded;
using planner_emulation::run;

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

// One layer and several, both element types, and last layers with more output blocks
// than tiles (several waves, evacuated and copied before the final GELU).
const Case CASES[] = {
    {"f32 one layer", mlp(24, 128, 1, 64, 12, 4, GemmDataType::F32{})},
    {"f32 three layers", mlp(24, 128, 3, 64, 12, 4, GemmDataType::F32{})},
    {"f32 one layer, three waves", mlp(36, 128, 1, 64, 12, 2, GemmDataType::F32{})},
    {"f16 one layer", mlp(24, 64, 1, 64, 12, 2, GemmDataType::F16{})},
    {"f16 three layers", mlp(24, 64, 3, 64, 12, 2, GemmDataType::F16{})},
    {"f16 one layer, two waves", mlp(36, 64, 1, 64, 12, 2, GemmDataType::F16{})},
};

TEST(MlpEmulation, PlansComputeMatmulThenGeluPerLayer) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        const BlockedMlpConfig& g = c.config;
        const auto plan = plan_blocked_mlp(g);
        ASSERT_TRUE(plan) << plan.error();
        const bool f16 = !g.data_type.is<GemmDataType::F32>();
        const GemmOperandFormats formats = gemm_operand_formats(g.data_type);
        const auto store = [f16](std::vector<float> values) {
            return f16 ? rounded(std::move(values)) : values;
        };
        EmulatedCard card(g.tile_count);
        std::vector<float> expected = store(matrix(g.batch, g.width, 31));
        ASSERT_TRUE(load_blocks(card, expected, g.batch, g.width, plan->input, formats.left));
        ASSERT_EQ(plan->weights.size(), g.layers);
        std::vector<std::vector<float>> weights;
        for (std::uint16_t layer = 0; layer < g.layers; ++layer) {
            std::vector<float> w = matrix(g.width, g.width, 32 + layer);
            for (float& value : w) {
                value *= 0.25f;
            }
            weights.push_back(store(std::move(w)));
            ASSERT_TRUE(load_blocks(card, weights.back(), g.width, g.width, plan->weights[layer],
                                    formats.right));
        }
        const auto ran = run(card, plan->schedule);
        ASSERT_TRUE(ran) << ran.error();
        const auto output = read_blocks(card, g.batch, g.width, plan->output, formats.left);
        ASSERT_TRUE(output) << output.error();

        for (std::uint16_t layer = 0; layer < g.layers; ++layer) {
            auto product = matmul(expected, weights[layer], g.batch, g.width, g.width);
            ASSERT_TRUE(product);
            expected = store(std::move(*product));
            for (float& value : expected) {
                value = gelu(value);
            }
            expected = store(std::move(expected));
        }
        const auto comparison = compare_matrices(expected, *output, g.batch, g.width, plan->output);
        ASSERT_TRUE(comparison);
        EXPECT_EQ(comparison->differing_elements, 0u) << *comparison;
    }
}

}  // namespace
}  // namespace tarn
