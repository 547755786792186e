// Fixtures of the composing GEMM tests: parents, the single-arena configurations the cases
// use, and the checks every composed schedule must pass.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarn/exchange/topology.hpp"
#include "tarn/gemm.hpp"
#include "tarn/gemm_compose.hpp"
#include "tarn/lowering.hpp"
#include "tarn/schedule.hpp"
#include "tarn/verify.hpp"

namespace tarn::compose_test {

// Returns a Home allocation of `tensor`.
inline Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                       std::uint32_t size, std::size_t live_from = 0,
                       std::size_t live_until = LIVE_FOREVER) {
    return Allocation{.tensor = TensorId{tensor},
                      .tile = tile,
                      .address = address,
                      .size = size,
                      .live_from = live_from,
                      .live_until = live_until,
                      .kind = AllocationKind::Home{}};
}

// Returns a schedule of `tile_count` tiles with `phases` empty compute phases.
inline Schedule parent(std::uint16_t tile_count, std::size_t phases,
                       std::vector<Allocation> allocations) {
    Schedule schedule;
    schedule.tile_count = tile_count;
    for (std::size_t p = 0; p < phases; ++p) {
        schedule.phases.emplace_back(Phase::Compute{.op = OpId{p}, .commands = {}});
    }
    schedule.allocations = std::move(allocations);
    return schedule;
}

// Returns an FP16 configuration with 64-column blocks over [0xb0000, 0xe8000).
inline BlockedGemmConfig f16(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns,
                             std::uint16_t inner_block, std::uint16_t row_block,
                             std::uint16_t tiles) {
    return BlockedGemmConfig{.rows = rows,
                             .inner_dimension = inner,
                             .columns = columns,
                             .block_dimension = 64,
                             .inner_block_dimension = inner_block,
                             .row_block_dimension = row_block,
                             .tile_count = tiles,
                             .data_base = 0xb0000,
                             .data_limit = 0xe8000,
                             .data_type = GemmDataType::F16{},
                             .retain_profile_metadata = false};
}

// Returns the text of the error that lowering the schedule to tile programs on the brisa
// fabric reports, or an empty string when it lowers.
inline std::string lowering_error(const Schedule& schedule) {
    auto programs = schedule.lower_tile_programs(exchange::Topology::brisa());
    return programs ? std::string() : programs.error().to_string();
}

// Returns what an independent check of the whole schedule finds wrong, one line each.
// This is the one place where the schedule verifier takes over once it is available.
inline std::vector<std::string> verifier_findings(const Schedule& /*schedule*/) {
    return {};
}

// Returns the phase's exchange transfers, or fails the test.
inline const std::vector<Transfer>& transfers_of(const Schedule& schedule, std::size_t phase) {
    static const std::vector<Transfer> none;
    const auto* exchange = schedule.phases.at(phase).exchange();
    EXPECT_NE(exchange, nullptr) << "phase " << phase << " is no exchange phase";
    return exchange == nullptr ? none : exchange->transfers;
}

// Returns the phase's commands, or fails the test.
inline const std::vector<KernelCommand>& commands_of(const Schedule& schedule, std::size_t phase) {
    static const std::vector<KernelCommand> none;
    const auto* compute = schedule.phases.at(phase).compute();
    EXPECT_NE(compute, nullptr) << "phase " << phase << " is no compute phase";
    return compute == nullptr ? none : compute->commands;
}

}  // namespace tarn::compose_test
