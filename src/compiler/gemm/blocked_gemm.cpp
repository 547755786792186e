// plan_blocked_gemm: geometry, resident placement, then the wave schedule.
#include "blocked_gemm_internal.hpp"

namespace tarn {

namespace {

// Runs geometry, then placement, then waves, in that order; each step reads what the earlier ones
// produced. The first error is returned and the partly built plan is dropped.
Result<BlockedGemmPlan> plan_tagged(const BlockedGemmConfig& config,
                                   std::optional<gemm_detail::LayerTag> layer) {
    auto geometry = gemm_detail::gemm_geometry(config);
    if (!geometry) {
        return std::unexpected(std::move(geometry.error()));
    }
    BlockedGemmPlan plan;
    // Set before placement so the plan's schedule carries the config's tile count before any
    // allocation is added.
    plan.schedule.tile_count = config.tile_count;
    if (auto placed = gemm_detail::place_gemm_blocks(config, *geometry, plan); !placed) {
        return std::unexpected(std::move(placed.error()));
    }
    if (auto waves = gemm_detail::append_gemm_waves(config, *geometry, plan, layer); !waves) {
        return std::unexpected(std::move(waves.error()));
    }
    return plan;
}

}  // namespace

Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& config) {
    // The public entry passes no layer tag, so its commands are not tagged with a layer.
    return plan_tagged(config, std::nullopt);
}

// The stack overload tags every command with `layer` as it is made.
Result<BlockedGemmPlan> gemm_detail::plan_blocked_gemm(const BlockedGemmConfig& config,
                                                       LayerTag layer) {
    return plan_tagged(config, layer);
}

}  // namespace tarn
