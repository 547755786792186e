/*
 * Derives the numbers the summary prints from a schedule. live_bytes turns allocation lifetimes
 * into live bytes per tile and phase, using one difference array and a running sum. plan_figures
 * counts phases, commands, transfers and allocations, marks every tile any of them touches, and
 * reads the per-tile peaks from a LiveBytes, which must come from the same schedule.
 */
#include "figures.hpp"

#include <algorithm>

namespace tarn::tool {

LiveBytes live_bytes(const Schedule& schedule) {
    LiveBytes live{.tiles = schedule.tile_count, .phases = schedule.phases.size(), .bytes = {}};
    if (live.phases == 0) {
        return live;
    }
    // A difference array per tile: +size where a lifetime starts, -size where it ends,
    // then one running sum, so whole-card plans cost allocations + tiles x phases.
    const std::size_t row = live.phases + 1;
    // One extra column per tile (row = phases + 1) holds the decrement of a lifetime that lasts
    // through the final phase.
    std::vector<std::int64_t> delta(std::size_t{live.tiles} * row, 0);
    for (const Allocation& allocation : schedule.allocations) {
        // Lifetimes are clamped to the phase count. Any that end up empty, or sit on a tile
        // outside the schedule, are skipped.
        const std::size_t until = std::min(allocation.live_until, live.phases);
        if (allocation.tile >= live.tiles || allocation.live_from >= until) {
            continue;
        }
        const std::size_t base = std::size_t{allocation.tile} * row;
        delta[base + allocation.live_from] += allocation.size;
        // For example, a 256-byte allocation live from phase 2 until 5 adds 256 at column 2 and
        // subtracts it at column 5, so phases 2, 3 and 4 show 256.
        delta[base + until] -= allocation.size;
    }
    live.bytes.resize(std::size_t{live.tiles} * live.phases);
    for (std::size_t tile = 0; tile < live.tiles; ++tile) {
        std::int64_t running = 0;
        for (std::size_t phase = 0; phase < live.phases; ++phase) {
            running += delta[tile * row + phase];
            // The sum never goes negative, since each subtraction lands after its own addition, so
            // the cast keeps the value.
            live.bytes[tile * live.phases + phase] = static_cast<std::uint64_t>(running);
        }
    }
    return live;
}

PlanFigures plan_figures(const Schedule& schedule, const LiveBytes& live) {
    PlanFigures figures;
    figures.tile_count = schedule.tile_count;
    figures.phases = schedule.phases.size();
    figures.allocations = schedule.allocations.size();
    std::vector<bool> used(std::size_t{schedule.tile_count}, false);
    // Tiles past the schedule's tile count are ignored rather than counted.
    const auto mark = [&used](std::uint16_t tile) {
        if (tile < used.size()) {
            used[tile] = true;
        }
    };
    for (const Phase& phase : schedule.phases) {
        if (const Phase::Compute* compute = phase.compute()) {
            ++figures.compute_phases;
            figures.commands += compute->commands.size();
            for (const KernelCommand& command : compute->commands) {
                mark(command.tile);
            }
        } else {
            ++figures.exchange_phases;
            for (const Transfer& transfer : phase.exchange()->transfers) {
                ++figures.transfers;
                figures.bytes_moved += transfer.bytes;
                mark(transfer.source_tile);
                mark(transfer.destination_tile);
            }
        }
    }
    for (const Allocation& allocation : schedule.allocations) {
        mark(allocation.tile);
        if (allocation.kind.is_home()) {
            ++figures.home_allocations;
        } else {
            // Every allocation that is not a home allocation counts as staging.
            ++figures.staging_allocations;
        }
    }
    figures.tiles_used = static_cast<std::size_t>(std::count(used.begin(), used.end(), true));

    figures.tile_peaks.assign(live.tiles, 0);
    double sum = 0;
    for (std::size_t tile = 0; tile < live.tiles; ++tile) {
        std::uint64_t peak = 0;
        for (std::size_t phase = 0; phase < live.phases; ++phase) {
            peak = std::max(peak, live.at(tile, phase));
        }
        figures.tile_peaks[tile] = peak;
        sum += static_cast<double>(peak);
        // The strict comparison keeps the lowest tile on ties, and leaves peak_tile at 0 when
        // every peak is 0.
        if (peak > figures.peak_max) {
            figures.peak_max = peak;
            figures.peak_tile = static_cast<std::uint16_t>(tile);
        }
    }
    figures.peak_mean = live.tiles == 0 ? 0.0 : sum / live.tiles;
    return figures;
}

}  // namespace tarn::tool
