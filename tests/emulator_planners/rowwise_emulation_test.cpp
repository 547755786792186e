// Row-wise plans run on the emulated card: the affine layer norm against the reference
// layer_norm scaled and shifted, the in-place add and the C16-to-A16 GELU against the
// correctly rounded binary16 results.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "planner_emulation_support.hpp"
#include "tarn/rowwise.hpp"

namespace tarn {
namespace {

using planner_emulation::layer_norm_emulation_fault;
using planner_emulation::matrix;
using planner_emulation::outside_layer_norm_bound;
using planner_emulation::rounded;
using planner_emulation::run;

// The same float feeds both the plan, as its bit pattern in epsilon_bits, and the reference bound,
// so the kernel and the check normalise with an identical epsilon.
constexpr float EPSILON = 1e-5f;

TEST(RowwiseEmulation, StandaloneLayerNormMatchesTheReference) {
    // Four shards, the last one short, on four tiles: three receive the parameter rows.
    const AffineLayerNormConfig config{.rows = 30,
                                       .columns = 48,
                                       .row_block_dimension = 8,
                                       .tile_count = 4,
                                       .data_base = 0xa0000,
                                       .data_limit = 0xe8000,
                                       .epsilon_bits = std::bit_cast<std::uint32_t>(EPSILON)};
    // The plan is an expected-style result, so a planning failure stops the test and prints the
    // planner's own message.
    const auto plan = plan_affine_layer_norm_f16(config);
    ASSERT_TRUE(plan) << plan.error();
    // Rows of very different means and spreads.
    std::vector<float> input = rounded(matrix(30, 48, 7));
    // Element i sits in row i / 48, so row r is scaled by r + 1 and shifted by 3: row 0 keeps its
    // spread around 3, while row 29 is stretched thirtyfold. Each value is rounded back to
    // binary16 so the reference sees exactly what the card holds.
    for (std::size_t i = 0; i < input.size(); ++i) {
        input[i] = f16_to_float(float_to_f16(input[i] * static_cast<float>(1 + i / 48) + 3.0f));
    }
    // Two 48-column parameter rows, loaded through the plan's own affine placements, so only the
    // tiles the plan chose hold them.
    const std::vector<float> affine = rounded(matrix(2, 48, 8));
    EmulatedCard card(config.tile_count);
    ASSERT_TRUE(load_row_shards(card, input, 30, 48, plan->input, MatrixFormat::A16));
    ASSERT_TRUE(load_row_shards(card, affine, 2, 48, plan->affine, MatrixFormat::A16));
    // Runs every phase of the schedule on the emulated tiles; a failing command comes back as an
    // error instead of a partial result.
    const auto ran = run(card, plan->schedule);
    ASSERT_TRUE(ran) << ran.error();
    const auto output = read_row_shards(card, 30, 48, plan->output, MatrixFormat::A16);
    ASSERT_TRUE(output) << output.error();
    // std::nullopt means no output element of the 30 x 48 result fell outside the layer norm
    // bound.
    EXPECT_EQ(outside_layer_norm_bound(input, affine, *output, 30, 48, EPSILON), std::nullopt);
}

// Two shards on the parameters' own tile read them in place, beside one that receives them.
TEST(RowwiseEmulation, AppendedLayerNormReadsLocalAndStagedParameters) {
    Schedule schedule;
    schedule.tile_count = 2;
    // Rows 0-4, 5-8 and 9-11 of a 12 x 32 matrix; the 5-row shard needs 5 * 64 = 320 bytes, ending
    // at 0xa0140, below the second shard's 0xa0200.
    const std::vector<RowShardPlacement> input = {
        {0, 0, 5, 32, TensorId{0}, 0xa0000},
        {0, 5, 4, 32, TensorId{1}, 0xa0200},
        {1, 9, 3, 32, TensorId{2}, 0xa0000},
    };
    for (const RowShardPlacement& shard : input) {
        // rows * 64 is 32 binary16 columns of 2 bytes per row.
        schedule.allocations.push_back(Allocation{shard.tensor, shard.tile, shard.address,
                                                  std::uint32_t{shard.rows} * 64, 0, LIVE_FOREVER,
                                                  AllocationKind::Home{}});
    }
    const auto appended = append_affine_layer_norm_f16(
        schedule, input,
        AppendAffineLayerNormConfig{0xb0000, 0xe8000, std::bit_cast<std::uint32_t>(EPSILON)});
    ASSERT_TRUE(appended) << appended.error();
    EXPECT_EQ(layer_norm_emulation_fault(schedule, input, *appended, 12, EPSILON, 9), std::nullopt);
}

// Destinations on tiles 0 to 2; the sources of rows 4 to 11 sit on other tiles (two of
// them staged on one tile), those of rows 0 to 3 on the destination's own.
TEST(RowwiseEmulation, ResidualAddGivesTheRoundedSums) {
    Schedule schedule;
    schedule.tile_count = 4;
    const std::vector<RowShardPlacement> destination = {
        {0, 0, 4, 16, TensorId{0}, 0xa0000},
        {1, 4, 4, 16, TensorId{1}, 0xa0000},
        {1, 8, 4, 16, TensorId{2}, 0xa0100},
    };
    // Listed in row order 8, 0, 4 while the destinations run 0, 4, 8, so pairing shards by list
    // position instead of by rows would fail the sum check below.
    const std::vector<RowShardPlacement> source = {
        {3, 8, 4, 16, TensorId{5}, 0xa0000},
        {0, 0, 4, 16, TensorId{3}, 0xa0100},
        {2, 4, 4, 16, TensorId{4}, 0xa0000},
    };
    for (const auto* shards : {&destination, &source}) {
        for (const RowShardPlacement& shard : *shards) {
            // 128 bytes is 4 rows of 16 binary16 values, which fits under the 0x100 spacing of the
            // two shards on tile 1.
            schedule.allocations.push_back(Allocation{shard.tensor, shard.tile, shard.address, 128,
                                                      0, LIVE_FOREVER, AllocationKind::Home{}});
        }
    }
    const auto added = append_add_f16_row_shards_in_place(schedule, destination, source);
    ASSERT_TRUE(added) << added.error();
    const std::vector<float> left = rounded(matrix(12, 16, 11));
    const std::vector<float> right = rounded(matrix(12, 16, 12));
    EmulatedCard card(4);
    ASSERT_TRUE(load_row_shards(card, left, 12, 16, destination, MatrixFormat::A16));
    ASSERT_TRUE(load_row_shards(card, right, 12, 16, source, MatrixFormat::A16));
    ASSERT_TRUE(run(card, schedule));
    // The sums are read from the placements the append returned, not from the destination list.
    const auto sums = read_row_shards(card, 12, 16, *added, MatrixFormat::A16);
    ASSERT_TRUE(sums) << sums.error();
    for (std::size_t i = 0; i < sums->size(); ++i) {
        // Exact equality holds because each input is already binary16 and the sum is rounded once
        // to binary16, as the card must do.
        ASSERT_EQ((*sums)[i], f16_to_float(float_to_f16(left[i] + right[i]))) << "element " << i;
    }
}

TEST(RowwiseEmulation, BlockedGeluConvertsC16BlocksToA16) {
    Schedule schedule;
    schedule.tile_count = 2;
    // A 13 x 128 matrix as two 64-column blocks on two tiles, values up to +-6 so that
    // both tails of GELU are reached.
    std::vector<BlockPlacement> source;
    for (std::uint16_t b = 0; b < 2; ++b) {
        // Block b sits on tile b and covers all 13 rows and columns 64 * b to 64 * b + 63.
        source.push_back(BlockPlacement{TensorId{b}, b, 0xa0000, 0, b, 0, 13,
                                        static_cast<std::uint16_t>(64 * b), 64});
        schedule.allocations.push_back(
            Allocation{TensorId{b}, b, 0xa0000, 13 * 128, 0, LIVE_FOREVER, AllocationKind::Home{}});
    }
    const auto converted = append_c16_to_a16_blocks_gelu_f16(schedule, source, 0xa0000, 0xe8000);
    ASSERT_TRUE(converted) << converted.error();
    std::vector<float> values = matrix(13, 128, 13);
    for (float& value : values) {
        value = f16_to_float(float_to_f16(6.0f * value));
    }
    EmulatedCard card(2);
    // Loaded in the F16 layout and read back as A16, so the check covers the layout conversion as
    // well as GELU.
    ASSERT_TRUE(load_blocks(card, values, 13, 128, source, MatrixFormat::F16));
    ASSERT_TRUE(run(card, schedule));
    const auto output = read_blocks(card, 13, 128, *converted, MatrixFormat::A16);
    ASSERT_TRUE(output) << output.error();
    for (std::size_t i = 0; i < output->size(); ++i) {
        // The reference applies GELU to the already rounded input and rounds once, so the card
        // must be correctly rounded element by element.
        ASSERT_EQ((*output)[i], f16_to_float(float_to_f16(gelu(values[i])))) << "element " << i;
    }
}

// A command whose words disagree with its buffers fails by name, never computes a guess.
TEST(RowwiseEmulation, CommandsThatDisagreeWithTheirBuffersFail) {
    // Two shards of 4 rows on 2 tiles; each input shard is 4 * 32 * 2 = 256 bytes.
    const AffineLayerNormConfig config{.rows = 8,
                                       .columns = 32,
                                       .row_block_dimension = 4,
                                       .tile_count = 2,
                                       .data_base = 0xa0000,
                                       .data_limit = 0xe8000,
                                       .epsilon_bits = std::bit_cast<std::uint32_t>(EPSILON)};
    const auto plan = plan_affine_layer_norm_f16(config);
    ASSERT_TRUE(plan);
    struct Case {
        const char* name;
        void (*edit)(KernelCommand&);
        const char* message;
    };
    const Case cases[] = {
        {"a row more than the shard",
         [](KernelCommand& c) {
             // Raising the row count and the shape together keeps them in agreement, so the only
             // mismatch left is 5 rows * 64 bytes = 320 expected against the 256-byte buffer.
             ++c.arguments[0];
             ++c.specialization.shape[0];
         },
         "input shard of 256 bytes, expected 320 bytes"},
        {"a shape other than the arguments",
         [](KernelCommand& c) { c.specialization.shape[1] = 16; },
         "shape [4, 16] disagrees with 4 rows of 32 columns"},
        {"no epsilon", [](KernelCommand& c) { c.arguments[2] = 0; }, "epsilon_q30 0 lies outside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per case keeps each edit from leaking into the next; the test edits the
        // first command of the last phase, which it treats as the layer norm compute phase.
        Schedule schedule = plan->schedule;
        c.edit(schedule.phases.back().compute()->commands.front());
        EmulatedCard card(2);
        const auto ran = run(card, schedule);
        ASSERT_FALSE(ran);
        // Every failure must name the kernel as well as the specific disagreement.
        EXPECT_NE(ran.error().message.find("kernel \"layer_norm_affine_f16\""), std::string::npos)
            << ran.error().message;
        EXPECT_NE(ran.error().message.find(c.message), std::string::npos) << ran.error().message;
    }
}

}  // namespace
}  // namespace tarn
