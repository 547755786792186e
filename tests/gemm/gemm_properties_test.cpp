/*
 * Checks, on randomly generated configurations, that the blocked GEMM planner either refuses in
 * one of two expected ways or yields a plan that breaks no invariant of plan_violations. Each
 * accepted plan must also keep at most two commands per tile in any compute phase. It must lower
 * to exactly one tile program per tile on the brisa topology, and verify_schedule must report no
 * hazards. The generator draws only shapes the row block tuning accepts, so any refusal reflects
 * what the tuning cannot see.
 */
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <string_view>

#include "gemm_test_support.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/gemm.hpp"
#include "tarn/lowering.hpp"
#include "tarn/verify.hpp"

namespace tarn {
namespace {

// Returns a valid configuration of any data type on 2 to 1472 tiles, with a row block
// drawn from the tuning's candidates.
BlockedGemmConfig generate_gemm() {
    // inRange excludes its upper end, so kind is 0, 1 or 2: F32, F16, or FP8 weights with an
    // arbitrary signed scale byte.
    const int kind = *rc::gen::inRange(0, 3);
    GemmDataType data_type = GemmDataType::F32{};
    if (kind == 1) {
        data_type = GemmDataType::F16{};
    } else if (kind == 2) {
        data_type = GemmDataType::F16F8Weights{*rc::gen::arbitrary<std::int8_t>()};
    }
    const bool f32 = data_type.is<GemmDataType::F32>();
    // F32 keeps 64-column blocks and 8-wide micro steps, while the half-precision types pick 64 or
    // 128 columns and step by 16.
    const std::uint16_t block = f32 ? 64 : *rc::gen::element<std::uint16_t>(64, 128);
    const std::uint16_t micro = f32 ? 8 : 16;
    // Keeps the stored right block within one transfer: at most 16384 bytes.
    const std::uint32_t max_micro_steps =
        16384 / (std::uint32_t{block} * data_type.weight_element_bytes() * micro);
    // The inner block is micro times 1 to min(max_micro_steps, 8) steps. For example, F16 with
    // block 128 allows 16384 / (128 × 2 × 16) = 4 steps, so 16 to 64, while FP8 weights with the
    // same block allow 8 steps, up to 128.
    const auto inner_block = static_cast<std::uint16_t>(
        micro * *rc::gen::inRange<std::uint32_t>(1, std::min<std::uint32_t>(max_micro_steps, 8) + 1));
    // Rows run from 12 to 599, columns and inner dimension from 1 to 6 whole blocks, and tiles
    // from 2 to 1472.
    const auto rows = *rc::gen::inRange<std::uint16_t>(12, 600);
    const auto columns = static_cast<std::uint16_t>(block * *rc::gen::inRange(1, 7));
    const auto inner = static_cast<std::uint16_t>(inner_block * *rc::gen::inRange(1, 7));
    const auto tiles = *rc::gen::inRange<std::uint16_t>(2, 1473);
    const std::vector<std::uint16_t> candidates =
        gemm_row_block_candidates_for(rows, inner_block, columns, block, tiles, data_type);
    // Discards the case when the tuning has no row block for these shapes, so elementOf below
    // never draws from an empty list.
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

RC_GTEST_PROP(GemmProperties, PlansKeepStorageApartAndTransfersWithinLimits, ()) {
    const BlockedGemmConfig config = generate_gemm();
    RC_LOG() << config << "\n";
    const auto plan = plan_blocked_gemm(config);
    // Only the two refusals below count as expected, and any other message fails the property.
    if (!plan) {
        // The tuning knows neither the per-tile totals nor the expanded weight block.
        const std::string message = plan.error().message();
        const bool exhausted =
            std::string_view(message).starts_with("GEMM resident data exhausts tile");
        const bool expansion = config.data_type.expands_weights() &&
                               message == "GEMM operands do not fit their required TARN21 memory "
                                          "elements";
        RC_ASSERT(exhausted || expansion);
        // Tags let rapidcheck report how often each kind of refusal occurs.
        RC_TAG(exhausted ? "resident data exhausted" : "no room for expanded weights");
        return;
    }
    const std::vector<std::string> violations = gemm_test::plan_violations(*plan, config.rows);
    for (const std::string& violation : violations) {
        RC_LOG() << violation << "\n";
    }
    RC_ASSERT(violations.empty());
    for (const Phase& phase : plan->schedule.phases) {
        if (const auto* compute = phase.compute()) {
            // One command per tile in expansion and GEMM phases, two chunks at most in copies.
            std::map<std::uint16_t, int> per_tile;
            for (const KernelCommand& command : compute->commands) {
                // Counts are per tile within a single phase, so a third command on any one tile
                // fails.
                RC_ASSERT(++per_tile[command.tile] <= 2);
            }
        }
    }
    const auto programs = plan->schedule.lower_tile_programs(exchange::Topology::brisa());
    if (!programs) {
        RC_LOG() << programs.error() << "\n";
    }
    RC_ASSERT(programs.has_value());
    // Lowering must give one program for every tile of the configuration, including tiles with no
    // work.
    RC_ASSERT(programs->size() == config.tile_count);
    RC_ASSERT(verify_schedule(plan->schedule) == std::vector<Hazard>{});
}

}  // namespace
}  // namespace tarn
