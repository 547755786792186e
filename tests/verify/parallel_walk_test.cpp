// Tiles are walked on as many workers as there are; what is found must not depend on that,
// nor on where the cap cuts. The card-wide encoder is large enough to be walked in parallel;
// faults are injected on tiles all over the card so that many workers find some.
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <set>
#include <vector>

#include "compiler/verify/verify_internal.hpp"
#include "tarn/compile.hpp"
#include "tarn/encoder.hpp"
#include "tarn/verify.hpp"

namespace tarn {
namespace {

Schedule faulty_card_wide_encoder() {
    auto graph = encoder_graph(EncoderConfig{256, 512, 8, 2048});
    EXPECT_TRUE(graph.has_value());
    CompilerOptions options;
    options.tile_count = 1472;
    auto compiled = compile(*graph, options);
    EXPECT_TRUE(compiled.has_value());
    Schedule schedule = *compiled;
    // Every 97th allocation ends where it starts (reads of it go dead) and every 89th moves
    // onto the allocation listed before it (clobbers and write conflicts where both live).
    std::vector<Allocation>& allocations = schedule.allocations;
    for (std::size_t i = 1; i < allocations.size(); ++i) {
        if (i % 97 == 0) {
            allocations[i].live_until = allocations[i].live_from;
        } else if (i % 89 == 0 && allocations[i].tile == allocations[i - 1].tile) {
            allocations[i].address = allocations[i - 1].address;
        }
    }
    // A few transfers and commands naming a tile beyond the card, found outside the walk.
    for (Phase& phase : schedule.phases) {
        if (auto* exchange = phase.exchange();
            exchange != nullptr && !exchange->transfers.empty()) {
            exchange->transfers.back().destination_tile = 1472;
        }
    }
    return schedule;
}

std::vector<Hazard> verify_on(int workers, const Schedule& schedule, const VerifyOptions& options) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                              static_cast<std::size_t>(workers));
    tbb::task_arena arena(workers);
    std::vector<Hazard> hazards;
    arena.execute([&] { hazards = verify_schedule(schedule, options); });
    return hazards;
}

TEST(ParallelWalk, HazardsAreTheSameOnAnyNumberOfWorkers) {
    const Schedule schedule = faulty_card_wide_encoder();
    const VerifyOptions all{.max_hazards = 1'000'000};
    const std::vector<Hazard> expected = verify_on(1, schedule, all);

    // The faults really reach many tiles, of several kinds, and come out in phase order.
    std::set<std::uint16_t> tiles;
    std::set<HazardKind> kinds;
    for (const Hazard& hazard : expected) {
        tiles.insert(hazard.tile);
        kinds.insert(hazard.kind);
    }
    ASSERT_GT(tiles.size(), 50U);
    ASSERT_GE(kinds.size(), 3U);
    for (std::size_t i = 1; i < expected.size(); ++i) {
        ASSERT_LE(expected[i - 1].phase, expected[i].phase) << i;
    }

    for (int workers : {2, 4}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        EXPECT_EQ(verify_on(workers, schedule, all), expected);
    }
}

// A cap keeps the first hazards of the whole walk, however the tiles that found them were
// spread over workers.
TEST(ParallelWalk, CappedHazardsAreTheFirstOfTheUncappedOnes) {
    const Schedule schedule = faulty_card_wide_encoder();
    const std::vector<Hazard> all =
        verify_schedule(schedule, VerifyOptions{.max_hazards = 1'000'000});
    ASSERT_GT(all.size(), 256U);
    for (std::size_t cap : {std::size_t{1}, std::size_t{7}, std::size_t{256}}) {
        for (int workers : {1, 2, 4}) {
            SCOPED_TRACE(testing::Message() << "cap " << cap << ", " << workers << " workers");
            const std::vector<Hazard> capped =
                verify_on(workers, schedule, VerifyOptions{.max_hazards = cap});
            EXPECT_EQ(capped, std::vector<Hazard>(all.begin(),
                                                  all.begin() + static_cast<std::ptrdiff_t>(cap)));
        }
    }
}

// Large schedules are bucketed by tile in pieces side by side; the buckets, the repeated
// sends and what cannot be bucketed come out as one pass finds them, whatever the cap.
TEST(ParallelWalk, BucketingInPiecesMatchesOnePass) {
    Schedule schedule = faulty_card_wide_encoder();
    // Repeated sends and sends from beyond the card spread over the exchange phases.
    for (Phase& phase : schedule.phases) {
        if (auto* exchange = phase.exchange()) {
            std::vector<Transfer>& transfers = exchange->transfers;
            const std::size_t count = transfers.size();
            for (std::size_t i = 0; i + 1 < count; i += 37) {
                transfers.push_back(transfers[i]);
                transfers[i + 1].source_tile = 1500;
            }
        }
    }
    for (std::size_t cap : {std::size_t{5}, std::size_t{1'000'000}}) {
        SCOPED_TRACE(testing::Message() << "cap " << cap);
        verify::HazardSink one_sink(cap);
        verify::HazardSink pieces_sink(cap);
        const verify::TileBuckets one = verify::bucket_by_tile(schedule, one_sink, false);
        const verify::TileBuckets pieces = verify::bucket_by_tile(schedule, pieces_sink, true);
        EXPECT_EQ(pieces.allocation_begin, one.allocation_begin);
        EXPECT_EQ(pieces.positions, one.positions);
        EXPECT_EQ(pieces.item_begin, one.item_begin);
        EXPECT_EQ(pieces.items, one.items);
        EXPECT_EQ(pieces.phase_begin, one.phase_begin);
        EXPECT_EQ(pieces.duplicate, one.duplicate);
        EXPECT_GT(std::ranges::count(one.duplicate, true), 20);

        const std::vector<verify::KeyedHazard> one_hazards = one_sink.take();
        const std::vector<verify::KeyedHazard> pieces_hazards = pieces_sink.take();
        ASSERT_EQ(pieces_hazards.size(), one_hazards.size());
        EXPECT_EQ(one_hazards.size() == cap, cap == 5);
        EXPECT_GT(one_hazards.size(), cap == 5 ? 0U : 20U);
        for (std::size_t i = 0; i < one_hazards.size(); ++i) {
            EXPECT_EQ(pieces_hazards[i].key, one_hazards[i].key) << i;
            EXPECT_EQ(pieces_hazards[i].hazard, one_hazards[i].hazard) << i;
        }
    }
}

}  // namespace
}  // namespace tarn
