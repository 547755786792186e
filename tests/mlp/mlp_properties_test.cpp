#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "emulator_planners/planner_emulation_support.hpp"
#include "mlp_test_support.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/lowering.hpp"
#include "tarn/mlp.hpp"

namespace tarn {
namespace {

// Returns a configuration of any data type, mostly on a few tiles, with a row block drawn
// from the tuning's candidates; inner blocks that differ from the column block, arenas
// that start in low memory or inside the exchange window (where the transitions stage)
// and limits past tile SRAM are drawn now and then, since the planner must reject what it
// cannot chain or place.
BlockedMlpConfig generate_mlp() {
    const int kind = *rc::gen::inRange(0, 3);
    GemmDataType data_type = GemmDataType::F32{};
    if (kind == 1) {
        data_type = GemmDataType::F16{};
    } else if (kind == 2) {
        data_type = GemmDataType::F16F8Weights{*rc::gen::arbitrary<std::int8_t>()};
    }
    const bool f32 = data_type.is<GemmDataType::F32>();
    const std::uint16_t block = f32 || *rc::gen::inRange(0, 4) != 0 ? 64 : 128;
    const std::uint16_t inner_block =
        *rc::gen::inRange(0, 5) == 0 ? std::uint16_t{32} : std::uint16_t{64};
    const auto width = static_cast<std::uint16_t>(block * *rc::gen::inRange(1, 5));
    const auto batch = *rc::gen::inRange<std::uint16_t>(12, 400);
    const auto layers = *rc::gen::inRange<std::uint16_t>(1, 6);
    // Drawn at full size: a small-size draw would pick the first choice nearly always.
    const auto one_in = [](int n) { return *rc::gen::resize(100, rc::gen::inRange(0, n)) == 0; };
    // An arena starting inside the exchange window shares it with the transitions'
    // staging; on a few tiles the last layer runs several waves and a tile receives
    // several blocks, which is where staging reaches furthest.
    const bool window_arena = one_in(3);
    std::uint16_t tiles = *rc::gen::inRange<std::uint16_t>(2, 7);
    if (!window_arena) {
        tiles = *rc::gen::inRange(0, 12) == 0 ? std::uint16_t{1472}
                                              : *rc::gen::inRange<std::uint16_t>(2, 65);
    }
    const std::vector<std::uint16_t> candidates =
        gemm_row_block_candidates_for(batch, inner_block, width, block, tiles, data_type);
    RC_PRE(!candidates.empty());
    std::uint32_t data_base = 0xa0000;
    std::uint32_t data_limit = 0xe8000;
    if (window_arena) {
        data_base =
            32 * *rc::gen::resize(100, rc::gen::inRange<std::uint32_t>(0x50000 / 32, 0x58000 / 32));
        data_limit = 0x80000;
    } else if (*rc::gen::inRange(0, 4) == 0) {
        data_base = 32 * *rc::gen::inRange<std::uint32_t>(0x58000 / 32, 0xe0000 / 32);
    }
    if (one_in(12)) {
        data_limit = *rc::gen::inRange<std::uint32_t>(0xe8001, 0x100000);
    }
    return BlockedMlpConfig{.batch = batch,
                            .width = width,
                            .layers = layers,
                            .block_dimension = block,
                            .inner_block_dimension = inner_block,
                            .row_block_dimension = *rc::gen::elementOf(candidates),
                            .tile_count = tiles,
                            .data_base = data_base,
                            .data_limit = data_limit,
                            .data_type = data_type};
}

// The rejections a valid-looking configuration may meet, and why.
std::string rejection_tag(std::string_view message) {
    const std::pair<std::string_view, const char*> known[] = {
        {"MLP accumulator forwarding requires a single-wave GEMM", "multi-wave inner layer"},
        {"MLP activation block counts differ between layers", "inner block differs"},
        {"MLP activation blocks of ", "block beyond one transfer"},
        {"GEMM resident data exhausts tile", "layer exhausts a tile"},
        {"MLP resident data exhausts tile", "output exhausts a tile"},
        {"MLP layer ", "no room for a layer"},
        {"MLP data arena ", "limit past tile SRAM"},
        {"MLP output on tile ", "output reaches a fixed area"},
        {"MLP transition staging exhausts tile", "final staging beyond the window"},
        {"GEMM operands do not fit their required TARN21 memory elements", "memory element"},
    };
    for (const auto& [prefix, tag] : known) {
        if (message.starts_with(prefix)) {
            return tag;
        }
    }
    return {};
}

RC_GTEST_PROP(MlpProperties, PlansKeepStorageApartAndLowerOrAreRejected, ()) {
    const BlockedMlpConfig config = generate_mlp();
    RC_LOG() << config << "\n";
    const auto plan = plan_blocked_mlp(config);
    if (!plan) {
        const std::string message = plan.error().message();
        RC_LOG() << message << "\n";
        const std::string tag = rejection_tag(message);
        RC_ASSERT(!tag.empty());
        RC_TAG(tag);
        return;
    }
    RC_TAG(config.layers == 1 ? "one layer" : "fused layers",
           config.data_base < 0x58000 ? "arena in the window" : "arena above the window");
    const Schedule& schedule = plan->schedule;
    const std::vector<std::string> violations =
        mlp_test::schedule_violations(schedule, mlp_test::final_sources(schedule));
    for (const std::string& violation : violations) {
        RC_LOG() << violation << "\n";
    }
    RC_ASSERT(violations.empty());
    RC_ASSERT(plan->weights.size() == config.layers);
    if (config.inner_block_dimension == config.block_dimension) {
        RC_ASSERT(plan->input.size() == plan->output.size());
    }
    const std::vector<Hazard> hazards = mlp_test::hazards(schedule);
    for (const Hazard& hazard : hazards) {
        RC_LOG() << to_string(hazard) << "\n";
    }
    RC_ASSERT(hazards.empty());
    const auto programs = schedule.lower_tile_programs(exchange::Topology::brisa());
    if (!programs) {
        RC_LOG() << programs.error() << "\n";
    }
    RC_ASSERT(programs.has_value());
    RC_ASSERT(programs->size() == config.tile_count);
    // One small plan in eight whose layers are each one inner block (so that the 16-bit
    // chain is exact too) also runs on the emulated card; FP8 weights stay within scales
    // whose stored values have an encoding.
    const bool one_inner_block =
        config.data_type.is<GemmDataType::F32>() || config.inner_block_dimension == config.width;
    const int scale = config.data_type.weight_scale();
    if (one_inner_block && config.tile_count <= 64 && config.batch <= 128 && scale >= -8 &&
        scale <= 8 && *rc::gen::inRange(0, 8) == 0) {
        RC_TAG("emulated");
        const auto fault = planner_emulation::mlp_emulation_fault(*plan, config, 5);
        if (fault) {
            RC_FAIL(*fault);
        }
    }
}

}  // namespace
}  // namespace tarn
