// verify_schedule: the structure checks of the allocation list, then the schedule cut up by
// tile and every tile walked alone (in parallel on large schedules), then the tiles'
// hazards merged back into the order of one walk over the phases.
//
// Every tile keeps to the cap on its own; the result only ever takes the first hazards in
// key order, and a tile finds its hazards in key order, so no tile can contribute more
// than the cap. Which worker walked which tile never shows: each tile's hazards depend on
// the schedule alone and the merge orders by key.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>

#include "compiler/verify/tile_walk.hpp"
#include "compiler/verify/verify_internal.hpp"
#include "tarn/verify.hpp"

namespace tarn {

namespace {

using verify::HazardBuilder;
using verify::KeyedHazard;
using verify::TileBuckets;
using verify::TileWalk;

// Below this many allocations and items a schedule is bucketed and walked on the calling
// thread: the tasks would cost more than they save.
constexpr std::size_t PARALLEL_THRESHOLD = 16384;

// Returns the structure hazards of the allocation list, in list order, at most `cap`.
std::vector<Hazard> check_allocations(const Schedule& schedule, const VerifyOptions& options,
                                      std::size_t cap) {
    std::vector<Hazard> hazards;
    const std::size_t phase_count = schedule.phases.size();
    auto add = [&](Hazard hazard) {
        if (hazards.size() < cap) {
            hazards.push_back(std::move(hazard));
        }
    };
    for (std::size_t position = 0; position < schedule.allocations.size() && hazards.size() < cap;
         ++position) {
        const Allocation& allocation = schedule.allocations[position];
        const HazardSubject subject{
            allocation.tensor, {allocation.address, allocation.end()}, position};
        if (allocation.tile >= schedule.tile_count) {
            add(HazardBuilder(HazardKind::TileOutOfRange, allocation.tile, std::nullopt, subject)
                    .detail(schedule.tile_count));
            continue;
        }
        if (allocation.end() > options.sram_limit) {
            add(HazardBuilder(HazardKind::OutsideSram, allocation.tile, std::nullopt, subject)
                    .detail(options.sram_limit));
        }
        const auto* staging = allocation.kind.staging();
        if (staging == nullptr) {
            continue;
        }
        if (allocation.address < options.exchange_base ||
            allocation.end() > options.exchange_limit) {
            add(HazardBuilder(HazardKind::StagingOutsideWindow, allocation.tile, std::nullopt,
                              subject));
        }
        if (staging->phase >= phase_count ||
            schedule.phases[staging->phase].exchange() == nullptr) {
            add(HazardBuilder(HazardKind::StagingPhaseInvalid, allocation.tile, std::nullopt,
                              subject)
                    .detail(staging->phase));
        }
    }
    return hazards;
}

// Calls body(tiles) over the tile range, split across workers when `parallel`.
template <class Body>
void for_tiles(std::size_t tile_count, bool parallel, Body&& body) {
    const tbb::blocked_range<std::size_t> all(0, tile_count);
    if (parallel) {
        tbb::parallel_for(all, body);
    } else {
        body(all);
    }
}

}  // namespace

std::vector<Hazard> verify_schedule(const Schedule& schedule, const VerifyOptions& options) {
    if (options.max_hazards == 0) {
        return {};
    }
    std::vector<Hazard> hazards = check_allocations(schedule, options, options.max_hazards);
    if (hazards.size() >= options.max_hazards) {
        return hazards;
    }
    const std::size_t cap = options.max_hazards - hazards.size();

    std::size_t items = 0;
    for (const Phase& phase : schedule.phases) {
        items += phase.exchange() != nullptr ? phase.exchange()->transfers.size()
                                             : phase.compute()->commands.size();
    }
    const bool parallel = schedule.allocations.size() + items >= PARALLEL_THRESHOLD;
    verify::HazardSink unbucketed(cap);
    TileBuckets buckets = verify::bucket_by_tile(schedule, unbucketed, parallel);
    const std::size_t tile_count = schedule.tile_count;

    std::vector<std::vector<KeyedHazard>> found(tile_count);
    tbb::enumerable_thread_specific<TileWalk> walks(std::cref(schedule), std::cref(buckets));
    for_tiles(tile_count, parallel, [&](const tbb::blocked_range<std::size_t>& tiles) {
        TileWalk& walk = walks.local();
        for (std::size_t tile = tiles.begin(); tile < tiles.end(); ++tile) {
            found[tile] = walk.run(static_cast<std::uint16_t>(tile), cap);
        }
    });

    std::vector<KeyedHazard> merged = unbucketed.take();
    for (std::vector<KeyedHazard>& tile_hazards : found) {
        std::ranges::move(tile_hazards, std::back_inserter(merged));
    }
    // Keys are unique: a key's prefix names one transfer part or one write, which one tile
    // (or the bucketing) alone finds, and the sequence orders within it.
    std::ranges::sort(merged, {}, &KeyedHazard::key);
    for (std::size_t i = 0; i < merged.size() && hazards.size() < options.max_hazards; ++i) {
        hazards.push_back(std::move(merged[i].hazard));
    }
    return hazards;
}

}  // namespace tarn
