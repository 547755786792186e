/*
 * Serves copies of blocked GEMM plans from a list of configuration and plan pairs, planning a
 * configuration only when no earlier successful request matched it.
 */
#include "compiler/gemm/compose/gemm_plan_cache.hpp"

namespace tarn::gemm_detail {

Result<BlockedGemmPlan> GemmPlanCache::plan(const BlockedGemmConfig& config) {
    for (const auto& [planned, plan] : plans_) {
        if (planned == config) {
            return plan;
        }
    }
    auto plan = plan_blocked_gemm(config);
    if (!plan) {
        return plan;
    }
    // Returning the stored pair's plan builds the result from a copy, so a caller's edits never
    // reach the cached plan.
    return plans_.emplace_back(config, std::move(*plan)).second;
}

Result<BlockedGemmPlan> plan_gemm_through(GemmPlanCache* cache, const BlockedGemmConfig& config) {
    return cache != nullptr ? cache->plan(config) : plan_blocked_gemm(config);
}

}  // namespace tarn::gemm_detail
