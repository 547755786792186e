// Shared fixtures of the row-wise tests: hand-made schedules and the checks every schedule
// these operations produce must pass.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/live_overlaps.hpp"
#include "support/schedule_faults.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/lowering.hpp"
#include "tarn/rowwise.hpp"
#include "tarn/schedule.hpp"
#include "tarn/verify.hpp"

namespace tarn::rowwise_test {

inline Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                       std::uint32_t size, std::size_t live_from = 0,
                       std::size_t live_until = LIVE_FOREVER) {
    return Allocation{TensorId{tensor},      tile, address, size, live_from, live_until,
                      AllocationKind::Home{}};
}

// A schedule of `tile_count` tiles holding `allocations`, after `compute_phases` empty
// compute phases.
inline Schedule schedule_with(std::uint16_t tile_count, std::vector<Allocation> allocations,
                              std::size_t compute_phases = 0) {
    Schedule schedule;
    schedule.tile_count = tile_count;
    schedule.allocations = std::move(allocations);
    for (std::size_t p = 0; p < compute_phases; ++p) {
        schedule.phases.emplace_back(Phase::Compute{OpId{p}, {}});
    }
    return schedule;
}

// A shard with a resident Home allocation of its bytes, added to `schedule`.
inline RowShardPlacement add_shard(Schedule& schedule, std::size_t tensor, std::uint16_t tile,
                                   std::uint16_t row_start, std::uint16_t rows,
                                   std::uint16_t columns, std::uint32_t address) {
    schedule.allocations.push_back(home(tensor, tile, address, std::uint32_t{rows} * columns * 2));
    return RowShardPlacement{tile, row_start, rows, columns, TensorId{tensor}, address};
}

// Returns one line per pair of allocations on one tile that share bytes while both are live.
inline std::vector<std::string> overlap_violations(const Schedule& schedule) {
    return test_support::live_overlaps(schedule);
}

// Returns one line per transfer or command that touches storage not live in its phase:
// a sent tensor's Home copy, a command's output Home copy, and each input where the tile
// program reads it (a staging copy received earlier and still live, else the Home copy).
// The Home copy is at the first Home allocation's address, live when that allocation or a
// later one at the same address (a buffer refilled into a fresh allocation) is.
inline std::vector<std::string> dead_storage_accesses(const Schedule& schedule) {
    std::vector<std::string> faults;
    const AllocationIndex index(schedule.allocations);
    const auto live_home = [&](TensorId tensor, std::uint16_t tile, std::size_t phase) {
        AllocationCandidates candidates = index.at(tensor, tile);
        const Allocation* first = nullptr;
        for (const Allocation* a = candidates.next(); a != nullptr; a = candidates.next()) {
            if (!a->kind.is_home() || (first != nullptr && a->address != first->address)) {
                continue;
            }
            first = first != nullptr ? first : a;
            if (a->live_from <= phase && phase < a->live_until) {
                return true;
            }
        }
        return false;
    };
    const auto readable = [&](TensorId tensor, std::uint16_t tile, std::size_t phase) {
        AllocationCandidates candidates = index.at(tensor, tile);
        for (const Allocation* a = candidates.next(); a != nullptr; a = candidates.next()) {
            if (a->kind.staging() != nullptr && a->live_from < phase && phase <= a->live_until) {
                return true;
            }
        }
        return live_home(tensor, tile, phase);
    };
    for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
        if (const auto* exchange = schedule.phases[p].exchange()) {
            for (const Transfer& t : exchange->transfers) {
                if (!live_home(t.tensor, t.source_tile, p)) {
                    faults.push_back(
                        fmt::format("phase {}: tensor {} sent from dead storage on tile {}", p,
                                    t.tensor.value, t.source_tile));
                }
            }
            continue;
        }
        for (const KernelCommand& command : schedule.phases[p].compute()->commands) {
            if (!live_home(command.output, command.tile, p)) {
                faults.push_back(fmt::format("phase {}: output tensor {} dead on tile {}", p,
                                             command.output.value, command.tile));
            }
            for (TensorId input : command.inputs) {
                if (!readable(input, command.tile, p)) {
                    faults.push_back(fmt::format("phase {}: input tensor {} dead on tile {}", p,
                                                 input.value, command.tile));
                }
            }
        }
    }
    return faults;
}

// Returns every fault of a produced schedule: storage shared while live, storage used while
// dead, every hazard the schedule verifier finds, and any reason it does not lower to tile
// programs on the brisa card.
inline std::vector<std::string> schedule_faults(const Schedule& schedule) {
    std::vector<std::string> faults = overlap_violations(schedule);
    for (std::string& fault : dead_storage_accesses(schedule)) {
        faults.push_back(std::move(fault));
    }
    test_support::append_verifier_and_lowering_faults(schedule, faults);
    return faults;
}

// Succeeds when schedule_faults finds nothing, listing the faults otherwise.
inline ::testing::AssertionResult sound(const Schedule& schedule) {
    return test_support::no_faults(schedule_faults(schedule));
}

// The single-precision bits of `value`.
inline std::uint32_t float_bits(float value) {
    return std::bit_cast<std::uint32_t>(value);
}

}  // namespace tarn::rowwise_test
