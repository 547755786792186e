// Shared fixtures of the attention tests: configurations and the invariants every plan obeys.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/live_overlaps.hpp"
#include "tarn/attention.hpp"
#include "tarn/exchange/error.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/lowering.hpp"
#include "tarn/verify.hpp"

namespace tarn::attention_test {

// Returns a configuration over the data arena the planner's callers use, 0xa0000..0xe8000.
inline FlashAttentionConfig attention(std::uint16_t batch, std::uint16_t sequence,
                                      std::uint16_t width, std::uint16_t heads, std::uint16_t tiles,
                                      std::uint16_t query_block = 0, std::uint16_t key_block = 0,
                                      std::uint16_t query_sequence = 0) {
    return FlashAttentionConfig{.batch_size = batch,
                                .query_sequence_length = query_sequence,
                                .sequence_length = sequence,
                                .hidden_size = width,
                                .attention_heads = heads,
                                .query_block_rows = query_block,
                                .key_block_rows = key_block,
                                .tile_count = tiles,
                                .data_base = 0xa0000,
                                .data_limit = 0xe8000};
}

// Returns a description of every broken storage or transfer invariant: two allocations of
// one tile live at once on shared bytes, allocations beyond the tile count, and transfers
// above one exchange transfer.
inline std::vector<std::string> plan_violations(const FlashAttentionPlan& plan) {
    const Schedule& schedule = plan.schedule;
    std::vector<std::string> violations = test_support::live_overlaps(schedule);
    for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
        if (const auto* exchange = schedule.phases[p].exchange()) {
            for (const Transfer& t : exchange->transfers) {
                if (t.bytes > exchange::MAX_TRANSFER_WORDS * 4) {
                    violations.push_back(fmt::format("phase {}: transfer of tensor {} has {} bytes",
                                                     p, t.tensor.value, t.bytes));
                }
            }
        }
    }
    return violations;
}

// Returns the error text of lowering the plan to tile programs on the brisa fabric, or
// an empty string when it lowers.
inline std::string lowering_error(const FlashAttentionPlan& plan) {
    const auto programs = plan.schedule.lower_tile_programs(exchange::Topology::brisa());
    return programs ? std::string{} : programs.error().to_string();
}

// Returns every hazard the schedule verifier finds in the plan, as text.
inline std::vector<std::string> verifier_findings(const FlashAttentionPlan& plan) {
    std::vector<std::string> findings;
    for (const Hazard& hazard : verify_schedule(plan.schedule)) {
        findings.push_back(to_string(hazard));
    }
    return findings;
}

}  // namespace tarn::attention_test
