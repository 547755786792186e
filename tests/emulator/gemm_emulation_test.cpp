// Blocked GEMM plans run on the emulated card compute the reference product: F32 bit for
// bit, the 16-bit forms within the bound of their binary16 roundings.
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include "emulator_test_support.hpp"
#include "tarn/gemm_compose.hpp"

namespace tarn {
namespace {

using emulator_test::absolute;
using emulator_test::describe;
using emulator_test::outside_f16_bound;
using emulator_test::run_gemm;

// Builds a configuration with a fixed data range of 0xa0000 to 0xe8000. Only the shape, tile
// count, data type and profile flag vary between cases.
BlockedGemmConfig config(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns,
                         std::uint16_t block, std::uint16_t inner_block, std::uint16_t row_block,
                         std::uint16_t tiles, GemmDataType data_type, bool profile) {
    return BlockedGemmConfig{.rows = rows,
                             .inner_dimension = inner,
                             .columns = columns,
                             .block_dimension = block,
                             .inner_block_dimension = inner_block,
                             .row_block_dimension = row_block,
                             .tile_count = tiles,
                             .data_base = 0xa0000,
                             .data_limit = 0xe8000,
                             .data_type = data_type,
                             .retain_profile_metadata = profile};
}

// A named configuration; the name goes into SCOPED_TRACE so that a failure points to its case.
struct Case {
    const char* name;
    BlockedGemmConfig config;
};

// Block shapes, uneven row splits (large and small row kernels), several waves, a tile
// count that leaves a short last wave, and both settings of the profiled shapes, which the
// kernels must do without.
const Case CASES[] = {
    {"f32 one wave", config(64, 64, 128, 64, 32, 32, 8, GemmDataType::F32{}, true)},
    {"f32 uneven rows, two waves", config(65, 48, 128, 64, 8, 33, 2, GemmDataType::F32{}, false)},
    {"f32 short last wave", config(36, 32, 192, 64, 16, 12, 4, GemmDataType::F32{}, true)},
    {"f16 128-column blocks", config(40, 64, 256, 128, 32, 20, 3, GemmDataType::F16{}, true)},
    {"f16 uneven rows, no shapes", config(50, 96, 64, 64, 48, 13, 5, GemmDataType::F16{}, false)},
    {"f16 f8 weights", config(24, 64, 128, 64, 32, 12, 4, GemmDataType::F16F8Weights{0}, true)},
    {"f16 f8 weights scaled down",
     config(37, 32, 128, 128, 16, 19, 2, GemmDataType::F16F8Weights{-3}, false)},
    {"f16 f8 weights scaled up",
     config(24, 48, 64, 64, 16, 12, 3, GemmDataType::F16F8Weights{2}, true)},
};

// Plans, runs and checks every case in CASES. F32 goes through compare_matrices, so a mismatch is
// reported by output block. The 16-bit types go through the rounding bound: "f16 uneven rows, no
// shapes" has 96 / 48, so 2 roundings.
TEST(GemmEmulation, PlansComputeTheReferenceProduct) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        const BlockedGemmConfig& g = c.config;
        const auto plan = plan_blocked_gemm(g);
        ASSERT_TRUE(plan) << plan.error() << " for " << describe(g);
        const auto run = run_gemm(*plan, plan->schedule, g);
        ASSERT_TRUE(run) << run.error();
        const auto reference = matmul(run->left, run->right, g.rows, g.inner_dimension, g.columns);
        ASSERT_TRUE(reference);
        if (g.data_type.is<GemmDataType::F32>()) {
            // Same products, same order of sums: nothing may differ, not even a bit.
            const auto comparison =
                compare_matrices(*reference, run->output, g.rows, g.columns, plan->output);
            ASSERT_TRUE(comparison);
            EXPECT_EQ(comparison->differing_elements, 0u) << *comparison;
            continue;
        }
        const auto magnitude =
            matmul(absolute(run->left), absolute(run->right), g.rows, g.inner_dimension, g.columns);
        ASSERT_TRUE(magnitude);
        EXPECT_EQ(outside_f16_bound(run->output, *reference, *magnitude, g.columns,
                                    g.inner_dimension / g.inner_block_dimension, g.inner_dimension),
                  std::nullopt);
    }
}

// Running every tile's exchange stream on the fabric model moves the same bytes as moving
// each transfer to the address the lowering resolved: the card computes the same output.
TEST(GemmEmulation, StrictExchangeComputesWhatTransferModeComputes) {
    // Both runs use the same plan, schedule and deterministic operands, so the outputs must be
    // equal element for element, not merely within a bound.
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        const auto plan = plan_blocked_gemm(c.config);
        ASSERT_TRUE(plan);
        const auto transfer = run_gemm(*plan, plan->schedule, c.config, ExchangeMode::Transfer);
        const auto strict = run_gemm(*plan, plan->schedule, c.config, ExchangeMode::Strict);
        ASSERT_TRUE(transfer) << transfer.error();
        ASSERT_TRUE(strict) << strict.error();
        EXPECT_EQ(strict->output, transfer->output);
    }
}

// The kernels of a phase run side by side over tiles; the card must not depend on how many.
TEST(GemmEmulation, ResultsDoNotDependOnTheNumberOfWorkers) {
    // Uneven rows (50 split into blocks of 13) over 5 tiles, so phases hold kernels of different
    // sizes that run concurrently.
    const BlockedGemmConfig g = config(50, 96, 128, 64, 48, 13, 5, GemmDataType::F16{}, true);
    const auto plan = plan_blocked_gemm(g);
    ASSERT_TRUE(plan);
    auto serial = [&] {
        // The global_control lives only inside the lambda, so only the serial run is limited to
        // one thread; the parallel run afterwards uses the default parallelism.
        const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        return run_gemm(*plan, plan->schedule, g);
    }();
    const auto parallel = run_gemm(*plan, plan->schedule, g);
    ASSERT_TRUE(serial && parallel);
    EXPECT_EQ(serial->output, parallel->output);
}

// A small plan on a whole card: only the tiles holding its blocks get an image.
TEST(GemmEmulation, OnlyTilesTheProgramTouchesGetAnImage) {
    // 24 / 12 row blocks times 128 / 64 column blocks gives 4 output blocks, so only a handful of
    // the 1472 tiles hold data.
    const BlockedGemmConfig g = config(24, 32, 128, 64, 16, 12, 1472, GemmDataType::F32{}, false);
    const auto plan = plan_blocked_gemm(g);
    ASSERT_TRUE(plan);
    // The card is sized to the configuration's 1472 tiles; touched_tiles counts only those that
    // received an image.
    EmulatedCard card(1472);
    const GemmOperandFormats formats = gemm_operand_formats(g.data_type);
    ASSERT_TRUE(
        load_blocks(card, emulator_test::matrix(24, 32, 1), 24, 32, plan->left, formats.left));
    ASSERT_TRUE(
        load_blocks(card, emulator_test::matrix(32, 128, 2), 32, 128, plan->right, formats.right));
    const auto lowered = plan->schedule.lower(exchange::Topology::brisa());
    ASSERT_TRUE(lowered);
    ASSERT_TRUE(run_lowered_schedule(card, plan->schedule, *lowered, exchange::Topology::brisa()));
    // Left and right blocks on tiles 0 to 7; output blocks computed on 0 to 3, homed on 1 to 4.
    EXPECT_EQ(card.touched_tiles(), 8u);
}

// A parent whose left operand lies as 12 x 64 A16 blocks on alternating tiles, a GEMM
// appended to it from those blocks, then a bias added to the C16 output in place.
struct A16Case {
    // rows must be a multiple of 12 and inner a multiple of 64, because the parent's blocks are
    // laid out as 12 x 64.
    const char* name;
    std::uint16_t rows;
    std::uint16_t inner;
    std::uint16_t columns;
    std::uint16_t tiles;
    GemmDataType data_type;
    // When set, a bias is appended onto the output, which adds one more rounding to the bound.
    bool bias;
};

// Builds the parent's left blocks and allocations by hand, appends the GEMM and the optional bias
// to that schedule, then checks transfer mode against strict mode and the output against the
// rounding bound.
TEST(GemmEmulation, AppendedA16GemmWithAndWithoutBiasComputesTheProduct) {
    const A16Case cases[] = {
        {"f16, one block, bias", 12, 64, 64, 2, GemmDataType::F16{}, true},
        {"f16, six input blocks", 24, 192, 128, 2, GemmDataType::F16{}, false},
        {"f16, six input blocks, bias", 24, 192, 128, 3, GemmDataType::F16{}, true},
        {"f8 weights, bias", 36, 128, 192, 4, GemmDataType::F16F8Weights{-1}, true},
    };
    for (const A16Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BlockPlacement> input;
        Schedule schedule;
        schedule.tile_count = c.tiles;
        // Blocks are numbered row by row. Block index i goes to tile (i + 1) % tiles, so the first
        // block lands on tile 1. The address steps by 0x600 (1536 = 12 x 64 x 2 bytes) once every
        // tile holds a block. With 3 tiles, index 4 goes to tile 2 at 0xa0600.
        for (std::uint16_t r = 0; r < c.rows / 12; ++r) {
            for (std::uint16_t k = 0; k < c.inner / 64; ++k) {
                const std::size_t index = input.size();
                const auto tile = static_cast<std::uint16_t>((index + 1) % c.tiles);
                const auto address =
                    static_cast<std::uint32_t>(0xa0000 + 0x600 * (index / c.tiles));
                input.push_back(BlockPlacement{TensorId{index}, tile, address, r, k,
                                               static_cast<std::uint16_t>(12 * r), 12,
                                               static_cast<std::uint16_t>(64 * k), 64});
                // Each block is a home allocation of 1536 bytes that lives for the whole schedule,
                // so nothing appended later reuses its memory.
                schedule.allocations.push_back(Allocation{TensorId{index}, tile, address, 1536, 0,
                                                          LIVE_FOREVER, AllocationKind::Home{}});
            }
        }
        // A block of 64, an inner block of 64 and a row block of 12 match the hand-built parent
        // blocks, so the appended GEMM reads them as they lie.
        const BlockedGemmConfig g =
            config(c.rows, c.inner, c.columns, 64, 64, 12, c.tiles, c.data_type, false);
        BlockedGemmConfig placed = g;
        placed.data_base = 0xb0000;  // above the parent's blocks
        // The appended GEMM takes its left operand from the placements in input, and its right and
        // output placements come back in appended.
        const auto appended = append_blocked_gemm_f16_with_a16_blocks(schedule, input, placed);
        ASSERT_TRUE(appended) << appended.error();
        std::vector<BlockPlacement> bias_blocks;
        if (c.bias) {
            // The bias is applied to the appended output blocks in place. Its own blocks go
            // between 0xb0000 and 0xe8000, and they are returned so that the test can load the
            // bias values.
            auto added = append_bias_f16_c16(schedule, appended->output, 0xb0000, 0xe8000);
            ASSERT_TRUE(added) << added.error();
            bias_blocks = std::move(*added);
        }

        const GemmOperandFormats formats = gemm_operand_formats(g.data_type);
        EmulatedCard card(c.tiles);
        const std::vector<float> left = emulator_test::matrix(c.rows, c.inner, 3);
        const std::vector<float> right = emulator_test::matrix(c.inner, c.columns, 4);
        const std::vector<float> bias = emulator_test::matrix(1, c.columns, 5);
        // The left operand is loaded into the parent's placements in A16, the format of the
        // parent's blocks, before the lowered schedule runs.
        ASSERT_TRUE(load_blocks(card, left, c.rows, c.inner, input, MatrixFormat::A16));
        ASSERT_TRUE(load_blocks(card, right, c.inner, c.columns, appended->right, formats.right,
                                formats.weight_scale));
        ASSERT_TRUE(load_blocks(card, bias, 1, c.columns, bias_blocks, MatrixFormat::F16));
        // The values are read back as the card holds them; the reference below multiplies these,
        // not the unrounded matrices.
        const auto stored_left = read_blocks(card, c.rows, c.inner, input, MatrixFormat::A16);
        const auto stored_right = read_blocks(card, c.inner, c.columns, appended->right,
                                              formats.right, formats.weight_scale);
        ASSERT_TRUE(stored_left && stored_right);

        const auto lowered = schedule.lower(exchange::Topology::brisa());
        ASSERT_TRUE(lowered) << lowered.error();
        const auto ran =
            run_lowered_schedule(card, schedule, *lowered, exchange::Topology::brisa());
        ASSERT_TRUE(ran) << ran.error();
        const auto output =
            read_blocks(card, c.rows, c.columns, appended->output, MatrixFormat::F16);
        ASSERT_TRUE(output) << output.error();
        // The fabric model must land the prelude, weights, evacuations and bias copies alike.
        EmulatedCard strict_card(c.tiles);
        ASSERT_TRUE(load_blocks(strict_card, left, c.rows, c.inner, input, MatrixFormat::A16));
        ASSERT_TRUE(load_blocks(strict_card, right, c.inner, c.columns, appended->right,
                                formats.right, formats.weight_scale));
        ASSERT_TRUE(load_blocks(strict_card, bias, 1, c.columns, bias_blocks, MatrixFormat::F16));
        const auto strict = run_lowered_schedule(strict_card, schedule, *lowered,
                                                 exchange::Topology::brisa(), ExchangeMode::Strict);
        ASSERT_TRUE(strict) << strict.error();
        EXPECT_EQ(read_blocks(strict_card, c.rows, c.columns, appended->output, MatrixFormat::F16),
                  output);

        // The product is made mutable so that the bias can be added to each element below.
        auto reference = matmul(*stored_left, *stored_right, c.rows, c.inner, c.columns);
        auto magnitude =
            matmul(absolute(*stored_left), absolute(*stored_right), c.rows, c.inner, c.columns);
        ASSERT_TRUE(reference && magnitude);
        if (c.bias) {
            for (std::size_t i = 0; i < reference->size(); ++i) {
                // The card holds the bias in F16, so the reference adds the bias after rounding it
                // through binary16. It takes the bias by column, because the output is row-major
                // and every row gets the same bias.
                const float b = f16_to_float(float_to_f16(bias[i % c.columns]));
                (*reference)[i] += b;
                (*magnitude)[i] += std::fabs(b);
            }
        }
        // One rounding per 64-wide inner block, plus one for the bias add: inner 192 with bias
        // gives 3 + 1 = 4.
        const std::size_t roundings = std::size_t{c.inner} / 64 + (c.bias ? 1U : 0U);
        EXPECT_EQ(outside_f16_bound(*output, *reference, *magnitude, c.columns, roundings, c.inner),
                  std::nullopt);
    }
}

}  // namespace
}  // namespace tarn
