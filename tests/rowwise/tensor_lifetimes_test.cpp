/*
 * Unit tests for make_tensors_resident and end_tensor_lifetimes, run on hand-built schedules and
 * one planned blocked GEMM. Each case copies the schedule, makes the call, then compares single
 * live_until values or the whole schedule with the copy. A failure must return the stated message
 * and leave the schedule exactly as it was. ids builds tensor lists, and staging builds an
 * exchange staging copy live from phase 0 to 1.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "rowwise_test_support.hpp"
#include "tarn/gemm.hpp"
#include "tarn/rowwise.hpp"

namespace tarn {
namespace {

using rowwise_test::home;
using rowwise_test::schedule_with;

// Keeps order and repeats, so cases can pass duplicate or unsorted ids.
std::vector<TensorId> ids(std::initializer_list<std::size_t> values) {
    std::vector<TensorId> tensors;
    for (std::size_t value : values) {
        tensors.push_back(TensorId{value});
    }
    return tensors;
}

// Every staging copy has the same address and size and lives from 0 to 1, so a changed lifetime
// shows up against a fresh copy.
Allocation staging(std::size_t tensor, std::uint16_t tile) {
    return Allocation{
        TensorId{tensor}, tile, 0x50000, 64, 0, 1, AllocationKind::ExchangeStaging{0}};
}

TEST(MakeTensorsResident, ExtendsHomeStorageToTheWholeProgram) {
    // The Home copy lives 1..2 in a one-phase schedule, and tensor 4 is listed twice.
    Schedule schedule = schedule_with(1, {home(4, 0, 0x80000, 128, 1, 2), staging(4, 0)}, 1);
    ASSERT_TRUE(make_tensors_resident(schedule, ids({4, 4})));
    // The Home copy now spans 0 to LIVE_FOREVER, while the staging copy of the same tensor keeps
    // its lifetime.
    EXPECT_EQ(schedule.allocations[0], home(4, 0, 0x80000, 128, 0, LIVE_FOREVER));
    EXPECT_EQ(schedule.allocations[1], staging(4, 0));
}

TEST(MakeTensorsResident, UnknownTensorsChangeNothingAndNameTheSmallest) {
    // Tensor 5 has only a staging copy, which cannot be retained.
    Schedule schedule = schedule_with(1, {home(4, 0, 0x80000, 128, 1, 2), staging(5, 0)}, 1);
    const Schedule before = schedule;
    // Tensors 9 and 5 are both unknown and 9 comes first, yet the error names 5. Known tensor 4 is
    // not made resident either.
    const auto retained = make_tensors_resident(schedule, ids({9, 4, 5}));
    ASSERT_FALSE(retained);
    EXPECT_EQ(retained.error().to_string(), "invalid graph: cannot retain unknown tensor 5");
    EXPECT_EQ(schedule, before);
}

TEST(EndTensorLifetimes, EndsStorageAndTheResidentAliasesInsideIt) {
    // Tensors 0 and 5 cover 0xa0000 to 0xa0200 with no gap between them.
    Schedule schedule = schedule_with(2,
                                      {
                                          home(0, 0, 0xa0000, 0x100),       // ended
                                          home(1, 0, 0xa0040, 0x40),        // alias inside
                                          home(2, 0, 0xa01f0, 0x40),        // overlaps only
                                          home(3, 1, 0xa0040, 0x40),        // other tile
                                          home(4, 0, 0xa0000, 0x40, 0, 1),  // already finite
                                          home(5, 0, 0xa0100, 0x100),       // ended, touching
                                          home(6, 0, 0xa00c0, 0x80),        // across both
                                          home(7, 0, 0xb0000, 0x40),        // elsewhere
                                          staging(0, 1),                    // staging copy
                                      },
                                      3);
    ASSERT_TRUE(end_tensor_lifetimes(schedule, ids({5, 0})));
    // With 3 phases, ended storage gets 3. Tensor 1 (0xa0040..0xa0080) lies inside tensor 0, and
    // tensor 6 (0xa00c0..0xa0140) spans both ended tensors, so both end. Tensor 2 runs past
    // 0xa0200 to 0xa0230 and stays resident, like tensors 3 and 7. Finite tensor 4 and the staging
    // copy keep 1.
    const std::size_t expected_until[] = {3, 3, LIVE_FOREVER, LIVE_FOREVER, 1, 3, 3, LIVE_FOREVER,
                                          1};
    for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(schedule.allocations[i].live_until, expected_until[i]);
    }
}

// Storage that ended before holds nothing of the tensor any more: what was placed in its
// bytes since is not an alias, and a tensor without resident storage ends nothing.
TEST(EndTensorLifetimes, BytesOfStorageThatAlreadyEndedAreNotAliases) {
    Schedule schedule = schedule_with(1,
                                      {
                                          home(0, 0, 0xa0000, 0x100, 0, 1),  // ended at 1
                                          home(1, 0, 0xa0040, 0x40, 1),      // reuses its bytes
                                          home(2, 0, 0xa0000, 0x40, 0, 0),   // never live
                                          home(3, 0, 0xa0000, 0x40, 1),      // reuses those
                                      },
                                      2);
    const Schedule before = schedule;
    // Tensor 1 starts at phase 1 in tensor 0's bytes after tensor 0 ended there, and tensor 2's
    // lifetime 0..0 is empty, so neither call ends anything.
    ASSERT_TRUE(end_tensor_lifetimes(schedule, ids({0, 2})));
    EXPECT_EQ(schedule, before);
}

TEST(EndTensorLifetimes, EndingGemmOutputsEndsTheirResidentViews) {
    auto plan = plan_blocked_gemm(BlockedGemmConfig{.rows = 96,
                                                    .inner_dimension = 64,
                                                    .columns = 128,
                                                    .block_dimension = 64,
                                                    .inner_block_dimension = 32,
                                                    .row_block_dimension = 48,
                                                    .tile_count = 8,
                                                    .data_base = 0xa0000,
                                                    .data_limit = 0xe8000,
                                                    .data_type = GemmDataType::F16{},
                                                    .retain_profile_metadata = false});
    ASSERT_TRUE(plan) << plan.error();
    Schedule& schedule = plan->schedule;
    std::vector<TensorId> outputs;
    for (const BlockPlacement& block : plan->output) {
        outputs.push_back(block.tensor);
    }
    const Schedule before = schedule;
    ASSERT_TRUE(end_tensor_lifetimes(schedule, outputs));
    // Counts resident allocations ended only because they lie inside an output's storage, not for
    // being an output.
    std::size_t views = 0;
    for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
        const Allocation& old = before.allocations[i];
        const bool inside_output =
            std::any_of(plan->output.begin(), plan->output.end(), [&](const BlockPlacement& block) {
                // The output's storage is the first Home allocation of its tensor on its tile in
                // the copy.
                const Allocation* storage = nullptr;
                for (const Allocation& a : before.allocations) {
                    if (a.tensor == block.tensor && a.tile == block.tile && a.kind.is_home()) {
                        storage = &a;
                        break;
                    }
                }
                return storage != nullptr && old.tile == storage->tile &&
                       old.address >= storage->address && old.end() <= storage->end();
            });
        // Only resident Home allocations inside some output's storage are expected to end.
        const bool ends = old.kind.is_home() && old.live_until == LIVE_FOREVER && inside_output;
        views += ends && std::none_of(outputs.begin(), outputs.end(),
                                      [&](TensorId t) { return t == old.tensor; });
        // Ended allocations get the phase count; all others keep their copied lifetime.
        EXPECT_EQ(schedule.allocations[i].live_until,
                  ends ? schedule.phases.size() : old.live_until)
            << old;
    }
    // Confirms the GEMM plan really contains such views, so the test is not passing vacuously.
    EXPECT_GT(views, 0U);
    // Ending the views must still leave a schedule that lowers to tile programs.
    const auto programs = schedule.lower_tile_programs(exchange::Topology::brisa());
    EXPECT_TRUE(programs) << programs.error();
}

TEST(EndTensorLifetimes, StagingOnlyTensorIsKnownAndChangesNothing) {
    // Tensor 1 has only a staging copy: ending it succeeds with no change, while
    // make_tensors_resident rejects such a tensor as unknown.
    Schedule schedule = schedule_with(2, {home(0, 0, 0x50000, 64), staging(1, 0)}, 1);
    const Schedule before = schedule;
    ASSERT_TRUE(end_tensor_lifetimes(schedule, ids({1})));
    EXPECT_EQ(schedule, before);
}

TEST(EndTensorLifetimes, FailuresChangeNothing) {
    struct Case {
        const char* name;
        std::vector<TensorId> tensors;
        std::string message;
    };
    // Unknown 8 and 6 with known 0 between them: the message names 6, the smaller.
    const Case cases[] = {
        {"unknown tensors", ids({8, 0, 6}), "invalid graph: cannot end unknown tensor 6"},
        // Tensor 0 is visited (and would be ended) before the alias that starts too late.
        {"alias not yet live", ids({0}),
         "invalid graph: tensor cannot end before an alias becomes live"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Schedule schedule =
            schedule_with(1, {home(0, 0, 0xa0000, 0x100), home(1, 0, 0xa0040, 0x40, 2)}, 2);
        const Schedule before = schedule;
        const auto ended = end_tensor_lifetimes(schedule, c.tensors);
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().to_string(), c.message);
        EXPECT_EQ(schedule, before);
    }
}

}  // namespace
}  // namespace tarn
