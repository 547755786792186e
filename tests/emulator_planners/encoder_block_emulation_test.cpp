// The planned encoder block, run on the emulated card, against the FP32 reference of the
// same block on the same FP16 operands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "encoder_block_emulation.hpp"
#include "planner_emulation_support.hpp"
#include "tarn/encoder_block.hpp"

namespace tarn {
namespace {

using planner_emulation::rounded;

// The gather copies bits: values no arithmetic would keep (subnormals, infinities, a NaN
// payload, negative zero) arrive unchanged, each in its own panel of the shard.
TEST(RowShardGatherEmulation, CopiesEveryBlockBitForBitIntoItsColumns) {
    const planner_emulation::GatherFixture fixture = planner_emulation::gather_fixture();
    ASSERT_EQ(fixture.shards.size(), 2u);
    EmulatedCard card(fixture.schedule.tile_count);
    const std::uint16_t specials[] = {0x0001, 0x8000, 0x7c00, 0xfc00, 0x7e01, 0x03ff};
    // Element (row, column) of the 24 x 128 matrix the four blocks tile.
    std::map<std::pair<std::size_t, std::size_t>, std::uint16_t> expected;
    for (std::uint16_t tile = 0; tile < 4; ++tile) {
        std::vector<std::uint8_t> block(12 * 64 * 2);
        for (std::size_t i = 0; i < 12 * 64; ++i) {
            const auto bits =
                static_cast<std::uint16_t>(i % 7 == 0 ? specials[i % 6] : 0x3c00 + i + 1000 * tile);
            block[2 * i] = static_cast<std::uint8_t>(bits & 0xff);
            block[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
            expected[{(tile / 2) * 12 + i / 64, (tile % 2) * 64 + i % 64}] = bits;
        }
        ASSERT_TRUE(card.write(tile, 0xa0000, block));
    }
    const auto ran = planner_emulation::run(card, fixture.schedule);
    ASSERT_TRUE(ran) << ran.error().to_string();
    for (const auto& [element, bits] : expected) {
        const auto& [row, column] = element;
        const RowShardPlacement& shard = fixture.shards[row / 12];
        // A16: 16-column panels of the shard's rows, each panel row by row.
        const auto offset = static_cast<std::uint32_t>(
            ((column / 16) * shard.rows * 16 + (row % 12) * 16 + column % 16) * 2);
        std::vector<std::uint8_t> stored(2);
        ASSERT_TRUE(card.read(shard.tile, shard.address + offset, stored));
        ASSERT_EQ(static_cast<std::uint16_t>(stored[0] | (stored[1] << 8)), bits)
            << "row " << row << ", column " << column;
    }
}

namespace ebe = encoder_block_emulation;

// Plans `layers` blocks of `config`, runs them with the deterministic weights (wq and wk
// scaled by `query_key_scale`) as the card holds them, and compares with the reference.
void expect_stack(const EncoderBlockConfig& config, std::uint16_t layers, float query_key_scale,
                  bool swap_query_and_key, bool within) {
    const EncoderConfig shape = ebe::reference_config(config);
    const auto weights = ebe::held_weights(shape, query_key_scale, config.weights);
    ASSERT_TRUE(weights) << weights.error();
    const std::vector<float> input =
        rounded(planner_emulation::matrix(config.sequence, config.hidden, 7));
    const auto plan = plan_encoder_f16(config, layers);
    ASSERT_TRUE(plan) << plan.error().to_string();
    const auto output =
        ebe::emulate_blocks(config, plan->schedule, plan->input, plan->blocks, plan->output, input,
                            *weights, swap_query_and_key);
    ASSERT_TRUE(output) << output.error();
    const auto compared = ebe::compare(shape, layers, *weights, input, *output);
    ASSERT_TRUE(compared) << compared.error();
    EXPECT_EQ(compared->within(), within) << ebe::describe(*compared, *output, config.hidden);
}

TEST(EncoderBlockEmulation, BlocksAndStacksStayWithinTheToleranceOfTheReference) {
    struct Case {
        const char* name;
        std::uint16_t layers;
        // 64 is the block asked for; at 128 the gathers join two column blocks per shard.
        std::uint16_t hidden;
        // 1 keeps the deterministic weights, whose scores reach 130 and make the softmax
        // nearly one-hot; 1/8 brings them near 2, where the count of roundings dominates
        // and the tolerance is a few per cent of the output.
        float query_key_scale;
        // Loads the key weights into the query blocks: a plan or loader that mixes up two
        // parameter placements must not pass.
        bool swap_query_and_key;
        bool within;
        // F16, or f143 weights with a negative scale (a byte above 127 on the card).
        GemmDataType weights{GemmDataType::F16{}};
    };
    const GemmDataType f8 = GemmDataType::F16F8Weights{-3};
    const Case cases[] = {
        {"one block", 1, 64, 1.0f, false, true},
        {"two blocks", 2, 64, 1.0f, false, true},
        {"three blocks", 3, 64, 1.0f, false, true},
        {"one block, small scores", 1, 64, 0.125f, false, true},
        {"two blocks, small scores", 2, 64, 0.125f, false, true},
        {"three blocks, small scores", 3, 64, 0.125f, false, true},
        {"one block of hidden 128, small scores", 1, 128, 0.125f, false, true},
        {"one block, key weights in the query blocks", 1, 64, 1.0f, true, false},
        {"one block, small scores, key weights in the query blocks", 1, 64, 0.125f, true, false},
        {"one block of f143 weights", 1, 64, 1.0f, false, true, f8},
        {"one block of f143 weights, small scores", 1, 64, 0.125f, false, true, f8},
        {"two blocks of f143 weights, small scores", 2, 64, 0.125f, false, true, f8},
        {"one block of f143 weights, small scores, key weights in the query blocks", 1, 64,
         0.125f, true, false, f8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncoderBlockConfig config{};
        config.hidden = c.hidden;
        config.weights = c.weights;
        expect_stack(config, c.layers, c.query_key_scale, c.swap_query_and_key, c.within);
    }
}

// The block of S 128, H 256, 4 heads, F 1024 on 256 tiles: shards of four column blocks,
// heads of 64 columns, a down projection of 16 inner blocks. With the deterministic wq and
// wk the scores make the tolerance 37 against a measured error of 0.84, too loose to catch
// much, so the scores are brought down as in the small blocks' cases.
TEST(EncoderBlockEmulation, WiderBlockStaysWithinTheToleranceOfTheReference) {
    EncoderBlockConfig config;
    config.sequence = 128;
    config.hidden = 256;
    config.heads = 4;
    config.feed_forward = 1024;
    config.tile_count = 256;
    expect_stack(config, 1, 0.125f, false, true);
}

}  // namespace
}  // namespace tarn
