// Plans of GEMMs by configuration, for composers that append the same GEMM many times.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "tarn/error.hpp"
#include "tarn/gemm.hpp"
#include "tarn/gemm_compose.hpp"
#include "tarn/memory.hpp"
#include "tarn/schedule.hpp"

namespace tarn::gemm_detail {

// An encoder block appends four GEMMs of one shape, and a stack of blocks appends the same
// few shapes block after block. A GEMM's plan depends on its configuration alone, so each
// configuration is planned once and every later use starts from a copy: the composers
// rotate, relocate and renumber their copy for the schedule it joins.
class GemmPlanCache {
  public:
    // Returns a copy of plan_blocked_gemm(config), planning it on the first request.
    // Failures are not kept: the same configuration fails the same way again.
    [[nodiscard]] Result<BlockedGemmPlan> plan(const BlockedGemmConfig& config);

  private:
    // A stack uses three or four configurations, so a list is searched.
    std::vector<std::pair<BlockedGemmConfig, BlockedGemmPlan>> plans_;
};

// Returns a fresh plan of `config`, or a copy from `cache` when one is given.
[[nodiscard]] Result<BlockedGemmPlan> plan_gemm_through(GemmPlanCache* cache,
                                                        const BlockedGemmConfig& config);

// plan_appended_blocked_gemm_with_memory_policy, planning through `cache`.
[[nodiscard]] Result<BlockedGemmPlan> plan_appended_blocked_gemm(const Schedule& parent,
                                                                 const BlockedGemmConfig& config,
                                                                 const MemoryPolicy& memory,
                                                                 GemmPlanCache* cache);

// append_blocked_gemm_f16_with_a16_blocks_with_memory_policy, planning through `cache`.
[[nodiscard]] Result<AppendedBlockedGemm> append_gemm_with_a16_blocks(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory, GemmPlanCache* cache);

}  // namespace tarn::gemm_detail
