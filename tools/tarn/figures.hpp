// The figures of a schedule that the summary prints and the pictures draw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarn/schedule.hpp"

namespace tarn::tool {

// Live SRAM bytes of every tile in every phase: the sum of the sizes of the tile's
// allocations live in the phase. Allocations on tiles outside the schedule's tile count
// are left out (a hand-edited file may hold them; lowering reports them).
struct LiveBytes {
    std::uint16_t tiles{};
    std::size_t phases{};
    // Tile-major: bytes[tile * phases + phase].
    std::vector<std::uint64_t> bytes;

    [[nodiscard]] std::uint64_t at(std::size_t tile, std::size_t phase) const {
        return bytes[tile * phases + phase];
    }
};

// Returns the live bytes of `schedule`, in one sweep over the allocations.
LiveBytes live_bytes(const Schedule& schedule);

struct PlanFigures {
    std::uint16_t tile_count{};
    std::size_t tiles_used{};
    std::size_t phases{};
    std::size_t compute_phases{};
    std::size_t exchange_phases{};
    std::size_t commands{};
    std::size_t allocations{};
    std::size_t home_allocations{};
    std::size_t staging_allocations{};
    std::size_t transfers{};
    std::uint64_t bytes_moved{};
    // Per tile, the most live bytes in any phase.
    std::vector<std::uint64_t> tile_peaks;
    std::uint64_t peak_max{};
    std::uint16_t peak_tile{};
    double peak_mean{};
};

// Returns the counts of `schedule` and the per-tile peaks of `live`.
PlanFigures plan_figures(const Schedule& schedule, const LiveBytes& live);

}  // namespace tarn::tool
