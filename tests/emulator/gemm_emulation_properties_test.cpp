// Every plan the GEMM planner returns computes its product on the emulated card.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include "emulator_test_support.hpp"

namespace tarn {
namespace {

using emulator_test::absolute;
using emulator_test::outside_f16_bound;
using emulator_test::run_gemm;

// Draws one random configuration; rc::gen::inRange is half-open, so 0 to 2 picks the data type,
// scales run from -3 to 3, tiles from 2 to 8 and rows from 12 to 79. F32 uses micro 8 and block
// 64; the 16-bit types use micro 16 and a block of 64 or 128. Every derived dimension is a whole
// multiple of the one below it: for example, micro 16 times 3 gives inner_block 48, and times 2
// gives inner 96.
BlockedGemmConfig small_config() {
    GemmDataType data_type;
    switch (*rc::gen::inRange(0, 3)) {
        case 0:
            data_type = GemmDataType::F32{};
            break;
        case 1:
            data_type = GemmDataType::F16{};
            break;
        default:
            // Weights in [-1, 1) stay within f143's range for these scales.
            data_type =
                GemmDataType::F16F8Weights{static_cast<std::int8_t>(*rc::gen::inRange(-3, 4))};
    }
    const bool f32 = data_type.is<GemmDataType::F32>();
    const std::uint16_t micro = f32 ? 8 : 16;
    // rc::gen::element picks one of the listed values, so 16-bit blocks are 64 or 128 columns
    // wide, never anything between.
    const std::uint16_t block = f32 ? 64 : *rc::gen::element<std::uint16_t>(64, 128);
    const auto inner_block = static_cast<std::uint16_t>(micro * *rc::gen::inRange(1, 5));
    const auto rows = *rc::gen::inRange<std::uint16_t>(12, 80);
    const auto columns = static_cast<std::uint16_t>(block * *rc::gen::inRange(1, 3));
    const auto inner = static_cast<std::uint16_t>(inner_block * *rc::gen::inRange(1, 4));
    const auto tiles = *rc::gen::inRange<std::uint16_t>(2, 9);
    const auto candidates =
        gemm_row_block_candidates_for(rows, inner_block, columns, block, tiles, data_type);
    // Discards the case when the planner offers no row-block size for these dimensions, so
    // elementOf below always has a non-empty set to draw from.
    RC_PRE(!candidates.empty());
    return BlockedGemmConfig{.rows = rows,
                             .inner_dimension = inner,
                             .columns = columns,
                             .block_dimension = block,
                             .inner_block_dimension = inner_block,
                             .row_block_dimension = *rc::gen::elementOf(candidates),
                             .tile_count = tiles,
                             .data_base = 0xa0000,
                             .data_limit = 0xe8000,
                             .data_type = data_type,
                             .retain_profile_metadata = *rc::gen::arbitrary<bool>()};
}

// Generates a configuration, keeps it only if the planner accepts it, runs the plan in a randomly
// chosen exchange mode and checks the output against a host product of the operands as the card
// stored them.
RC_GTEST_PROP(GemmEmulationProperties, EveryPlanComputesItsProduct, ()) {
    const BlockedGemmConfig g = small_config();
    RC_LOG() << g << "\n";
    const auto plan = plan_blocked_gemm(g);
    // Rejected configurations are the planner's business; every accepted one must compute.
    RC_PRE(plan.has_value());
    // Either exchange mode must compute it: the fabric model moves what the transfers move.
    const bool strict = *rc::gen::arbitrary<bool>();
    RC_TAG(strict ? "strict exchange" : "transfer exchange");
    const auto run =
        run_gemm(*plan, plan->schedule, g, strict ? ExchangeMode::Strict : ExchangeMode::Transfer);
    if (!run) {
        RC_LOG() << run.error() << "\n";
    }
    RC_ASSERT(run.has_value());
    // The reference multiplies the operands read back from the card, so rounding on load does not
    // count against the run.
    const auto reference = matmul(run->left, run->right, g.rows, g.inner_dimension, g.columns);
    RC_ASSERT(reference.has_value());
    // F32 must match exactly, because the same products are summed in the same order.
    if (g.data_type.is<GemmDataType::F32>()) {
        RC_ASSERT(run->output == *reference);
        return;
    }
    const auto magnitude =
        matmul(absolute(run->left), absolute(run->right), g.rows, g.inner_dimension, g.columns);
    RC_ASSERT(magnitude.has_value());
    // One binary16 rounding per inner block: inner 96 with inner_block 48 allows 2 roundings in
    // the bound.
    const auto outside =
        outside_f16_bound(run->output, *reference, *magnitude, g.columns,
                          g.inner_dimension / g.inner_block_dimension, g.inner_dimension);
    if (outside) {
        RC_LOG() << *outside << "\n";
    }
    RC_ASSERT(!outside.has_value());
}

}  // namespace
}  // namespace tarn
