/*
 * Checks how occupied_intervals_by_tile builds an occupancy snapshot. It keeps one list per tile
 * below the tile count. Each list holds the byte ranges of allocations whose lifetimes overlap a
 * phase window, clipped to a base and limit, then sorted and merged. merge_occupied_intervals is
 * checked alone, and a sequential reference built from lifetimes_overlap and that merge must equal
 * the result under TBB arenas of 1, 2, 4 and 8 workers.
 */
#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <random>
#include <vector>

#include "allocator_test_support.hpp"
#include "tarn/memory.hpp"

namespace tarn {
namespace {

using testing_support::home;

TEST(OccupiedIntervalsByTile, ListsWhatIsLiveInTheWindowPerTile) {
    const std::vector<Allocation> allocations{
        home(0, 0x100, 0x40, 0, 2),            // live 0..2
        home(5, 0x200, 0x10, 0, LIVE_FOREVER),  // tile 5 only
        home(1, 0x0F0, 0x40, 0, 9),            // starts below the window
        home(1, 0x3F0, 0x40, 0, 9),            // ends above the window
        home(2, 0x180, 0x20, 0, 9),            // touching neighbours merge
        home(2, 0x1A0, 0x20, 0, 9),
        home(2, 0x170, 0x18, 0, 9),            // overlapping neighbour merges
        home(3, 0x380, 0x10, 0, 9),
        home(3, 0x380, 0x08, 0, 9),            // duplicate start
        home(9, 0x100, 0x40, 0, 9),            // tile outside the snapshot
        home(4, 0x400, 0x40, 0, 9),            // outside the window
        home(4, 0x200, 0x40, 5, 5),            // empty lifetime
    };
    // Window is phases 1..3 and bytes 0x100..0x400. Tile 1's 0x0F0+0x40 clips to 0x100..0x130 and
    // 0x3F0+0x40 to 0x3F0..0x400. Tile 2's 0x170..0x188, 0x180..0x1A0 and 0x1A0..0x1C0 merge into
    // 0x170..0x1C0. Tile 4 keeps nothing: one range starts at the limit and one has lifetime 5..5.
    // Tile 9 lies past the six lists.
    const auto during_1_3 = occupied_intervals_by_tile(allocations, 6, 1, 3, 0x100, 0x400);
    const OccupiedSnapshot expected{
        {{0x100, 0x140}},
        {{0x100, 0x130}, {0x3F0, 0x400}},
        {{0x170, 0x1C0}},
        {{0x380, 0x390}},
        {},
        {{0x200, 0x210}},
    };
    EXPECT_EQ(during_1_3, expected);

    // Tile 0's allocation lives 0..2, so the window 2..4 excludes it: lifetime ends are exclusive.
    const auto during_2_4 = occupied_intervals_by_tile(allocations, 6, 2, 4, 0x100, 0x400);
    ASSERT_EQ(during_2_4.size(), 6u);
    EXPECT_TRUE(during_2_4[0].empty());

    EXPECT_TRUE(occupied_intervals_by_tile(allocations, 0, 0, 9, 0, 0x1000).empty());
}

TEST(MergeOccupiedIntervals, NormalisesEveryList) {
    OccupiedSnapshot occupied{
        {{0x40, 0x60}, {0x00, 0x20}, {0x20, 0x30}, {0x50, 0x58}},
        {},
        {{0x10, 0x20}, {0x10, 0x18}, {0x30, 0x40}},
        {{0x100, 0x100}, {0x0, 0x300}, {0x400, 0x400}},  // empty intervals hold no byte
    };
    // Tile 0 sorts to 0x00..0x20, 0x20..0x30, 0x40..0x60, 0x50..0x58: the touching pair joins into
    // 0x00..0x30 and 0x50..0x58 disappears inside 0x40..0x60.
    merge_occupied_intervals(occupied);
    EXPECT_EQ(occupied, (OccupiedSnapshot{
                            {{0x00, 0x30}, {0x40, 0x60}}, {}, {{0x10, 0x20}, {0x30, 0x40}}, {{0x0, 0x300}}}));
}

// Returns `count` pseudo-random allocations over 1472 tiles with lifetimes in 0..12,
// dense enough that lists overlap, touch and clip at the window edges.
std::vector<Allocation> random_allocations(std::size_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    auto below = [&random](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
    std::vector<Allocation> allocations;
    allocations.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t from = below(12);
        // One draw in eight is live forever; otherwise the lifetime spans 0 to 5 phases, so a zero
        // span yields an empty lifetime the snapshot must skip.
        const std::size_t until = below(8) == 0 ? LIVE_FOREVER : from + below(6);
        // Addresses run 0x50000..0x57FF0 in 16-byte steps and sizes 16..1024 bytes, so ends reach
        // up to 0x583F0.
        allocations.push_back(home(static_cast<std::uint16_t>(below(1472)), 0x50000 + below(0x800) * 16,
                                   16 * (1 + below(64)), from, until));
    }
    return allocations;
}

// The order-independent reference: every list collected in array order, then sorted and
// merged one tile after another.
OccupiedSnapshot sequential_snapshot(const std::vector<Allocation>& allocations, std::uint16_t tile_count,
                                     std::size_t live_from, std::size_t live_until, std::uint32_t base,
                                     std::uint32_t limit) {
    OccupiedSnapshot lists(tile_count);
    for (const Allocation& a : allocations) {
        if (!lifetimes_overlap(live_from, live_until, a.live_from, a.live_until)) {
            continue;
        }
        const auto start = std::max(a.address, base);
        // The minimum is taken in 64 bits before narrowing, so the cast only ever sees a value no
        // larger than limit.
        const auto end = static_cast<std::uint32_t>(std::min<std::uint64_t>(a.end(), limit));
        if (start < end) {
            lists[a.tile].push_back({start, end});
        }
    }
    merge_occupied_intervals(lists);
    return lists;
}

TEST(OccupiedIntervalsByTile, ParallelSnapshotEqualsTheSequentialOneForAnyWorkerCount) {
    const auto allocations = random_allocations(20000, 7);
    // Base and limit lie inside the generated address range, so allocations get clipped at both
    // window edges.
    const std::uint32_t base = 0x50100;
    const std::uint32_t limit = 0x57F00;
    const auto expected = sequential_snapshot(allocations, 1472, 3, 6, base, limit);
    std::size_t listed = 0;
    for (const auto& list : expected) {
        listed += list.size();
    }
    ASSERT_GT(listed, 5000u);  // the fixture really exercises the lists

    for (int workers : {1, 2, 4, 8}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        // global_control caps the scheduler's parallelism and the arena takes the same
        // concurrency, so each pass runs with at most that many workers and must still match every
        // list.
        tbb::global_control limit_workers(tbb::global_control::max_allowed_parallelism,
                                          static_cast<std::size_t>(workers));
        tbb::task_arena arena(workers);
        OccupiedSnapshot actual;
        arena.execute([&] { actual = occupied_intervals_by_tile(allocations, 1472, 3, 6, base, limit); });
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t tile = 0; tile < expected.size(); ++tile) {
            ASSERT_EQ(actual[tile], expected[tile]) << "tile " << tile;
        }
    }
}

}  // namespace
}  // namespace tarn
