/*
 * Checks append_child_schedule, which moves a child schedule's phases and allocations onto the end
 * of a parent and merges its peak SRAM map. Child phase numbers, operation IDs and staging phases
 * are shifted by the parent's phase count, so a child built from phase 0 continues where the
 * parent stops. Layouts are not carried over, and the child keeps its layouts and peak SRAM while
 * its phases and allocations are emptied. A failed append, including appending a schedule to
 * itself, leaves both schedules exactly as they were.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tarn/compose.hpp"

namespace tarn {
namespace {

// Every allocation sits on tile 0 at 0x1000 with 64 bytes, so the comparisons only differ in
// tensor, lifetime and kind.
Allocation alloc(std::size_t tensor, std::size_t from, std::size_t until, AllocationKind kind = AllocationKind::Home{}) {
    return Allocation{TensorId{tensor}, 0, 0x1000, 64, from, until, kind};
}

// The op number serves as both the OpId and the output tensor; the command's output is not
// renumbered by an append, as the expected phases below show.
Phase compute(std::size_t op) {
    KernelCommand command;
    command.tile = 0;
    command.output = TensorId{op};
    command.specialization.operation = "kernel";
    return Phase::Compute{OpId{op}, {command}};
}

Phase exchange() { return Phase::Exchange{{Transfer{0, 1, TensorId{4}, 64}}}; }

// A schedule of n phases holds compute(0) through compute(n-1), so the parent's op IDs are 0..n-1
// and the shift for a child is n.
Schedule schedule(std::uint16_t tile_count, std::size_t phases) {
    Schedule s;
    s.tile_count = tile_count;
    for (std::size_t p = 0; p < phases; ++p) {
        s.phases.push_back(compute(p));
    }
    return s;
}

TEST(AppendChildSchedule, ShiftsLifetimesStagingPhasesAndOperations) {
    Schedule parent = schedule(1, 1);
    Schedule child = schedule(1, 0);
    child.layouts.push_back(Layout{TensorId{0}, {0}, Sharding::Replicated, 64});
    // With one parent phase the shift is 1: finite lifetimes move by 1, an open LIVE_FOREVER end
    // stays open, and a lifetime of 0 to LIVE_FOREVER keeps its start at 0 because it is resident.
    child.allocations = {
        alloc(0, 0, LIVE_FOREVER),
        alloc(1, 0, 1),
        alloc(2, 0, 1, AllocationKind::ExchangeStaging{0}),
        alloc(3, 2, LIVE_FOREVER),                                    // open end stays open
        alloc(4, 0, LIVE_FOREVER, AllocationKind::ExchangeStaging{0}),  // resident, phase still moves
    };
    child.phases = {compute(0), exchange(), compute(2)};
    // Kept to show that the child's layouts stay where they are and the parent gains none.
    const auto child_layouts = child.layouts;

    ASSERT_TRUE(append_child_schedule(parent, child).has_value());

    const std::vector<Allocation> expected{
        alloc(0, 0, LIVE_FOREVER),
        alloc(1, 1, 2),
        alloc(2, 1, 2, AllocationKind::ExchangeStaging{1}),
        alloc(3, 3, LIVE_FOREVER),
        alloc(4, 0, LIVE_FOREVER, AllocationKind::ExchangeStaging{1}),
    };
    EXPECT_EQ(parent.allocations, expected);
    // Child op 0 becomes OpId 1 and child op 2 becomes OpId 3, while each command list, with its
    // output tensor, is carried over unchanged.
    const std::vector<Phase> phases{compute(0), Phase::Compute{OpId{1}, compute(0).compute()->commands}, exchange(),
                                    Phase::Compute{OpId{3}, compute(2).compute()->commands}};
    EXPECT_EQ(parent.phases, phases);
    EXPECT_TRUE(child.allocations.empty());
    EXPECT_TRUE(child.phases.empty());
    EXPECT_EQ(child.layouts, child_layouts);
    EXPECT_TRUE(parent.layouts.empty());
}

TEST(AppendChildSchedule, OperationNumbersFollowTheParentsPhases) {
    Schedule parent = schedule(4, 5);
    Schedule child = schedule(4, 0);
    child.phases = {compute(2), exchange()};
    ASSERT_TRUE(append_child_schedule(parent, child).has_value());
    // Five parent phases plus two child phases; the child's op 2 becomes 2 + 5 = 7, and the
    // exchange phase has no op to shift.
    ASSERT_EQ(parent.phases.size(), 7u);
    ASSERT_NE(parent.phases[5].compute(), nullptr);
    EXPECT_EQ(parent.phases[5].compute()->op, OpId{7});
    EXPECT_EQ(parent.phases[6], exchange());
}

TEST(AppendChildSchedule, AppendingToAnEmptyParentKeepsPhaseNumbers) {
    // An empty parent means a shift of 0, so phases and allocations arrive unchanged.
    Schedule parent = schedule(2, 0);
    Schedule child = schedule(2, 2);
    child.allocations = {alloc(0, 1, 2), alloc(1, 0, 1, AllocationKind::ExchangeStaging{0})};
    const Schedule original = child;
    ASSERT_TRUE(append_child_schedule(parent, child).has_value());
    EXPECT_EQ(parent.phases, original.phases);
    EXPECT_EQ(parent.allocations, original.allocations);
}

TEST(AppendChildSchedule, MergesPeakSramPerTile) {
    struct Case {
        std::map<std::uint16_t, std::uint32_t> parent, child, expected;
    };
    // Per tile the larger peak wins: tile 3 takes max(50, 100) = 100 in the first case and keeps
    // 200 in the second, while tile 9, absent from the parent, is added as 40.
    const Case cases[] = {
        {{{3, 50}}, {{3, 100}, {9, 40}}, {{3, 100}, {9, 40}}},
        {{{3, 200}}, {{3, 100}, {9, 40}}, {{3, 200}, {9, 40}}},
        {{{1, 7}}, {}, {{1, 7}}},
    };
    for (const Case& c : cases) {
        Schedule parent = schedule(16, 1);
        Schedule child = schedule(16, 1);
        parent.peak_sram = c.parent;
        child.peak_sram = c.child;
        ASSERT_TRUE(append_child_schedule(parent, child).has_value());
        EXPECT_EQ(parent.peak_sram, c.expected);
        EXPECT_EQ(child.peak_sram, c.child);
    }
}

TEST(AppendChildSchedule, EmptyChildChangesNothing) {
    Schedule parent = schedule(8, 3);
    parent.allocations = {alloc(0, 0, 3)};
    parent.peak_sram = {{0, 64}};
    // Equality here covers allocations and peak SRAM too, so an empty child may not even touch the
    // parent's map.
    const Schedule original = parent;
    Schedule child = schedule(8, 0);
    ASSERT_TRUE(append_child_schedule(parent, child).has_value());
    EXPECT_EQ(parent, original);
}

// A failed composition leaves both schedules exactly as they were, also when the failing
// item comes after others that would have shifted.
TEST(AppendChildSchedule, FailuresChangeNeitherSchedule) {
    // With a shift of 2, any value of near_end plus 2 passes LIVE_FOREVER, so each case below
    // overflows in exactly one place.
    constexpr std::size_t near_end = LIVE_FOREVER - 1;
    struct Case {
        const char* label;
        std::uint16_t child_tiles;
        std::vector<Allocation> allocations;
        std::vector<Phase> phases;
        const char* message;
    };
    // Every case starts with a valid item, such as alloc(0, 0, 1) or compute(0), so a shift
    // applied before the failing item is found would break the equality checks below; the case
    // with both a bad allocation and a bad op reports the allocation.
    const Case cases[] = {
        {"tile counts", 64, {alloc(0, 0, 1)}, {compute(0)}, "composed schedules have different tile counts"},
        {"live_from", 32, {alloc(0, 0, 1), alloc(1, near_end, LIVE_FOREVER)}, {compute(0)},
         "allocation phase overflow"},
        {"live_until", 32, {alloc(0, 0, 1), alloc(1, 0, near_end)}, {compute(0)}, "allocation phase overflow"},
        {"staging phase", 32, {alloc(0, 0, 1), alloc(1, 0, LIVE_FOREVER, AllocationKind::ExchangeStaging{near_end})},
         {compute(0)}, "staging phase overflow"},
        {"allocation before operation", 32, {alloc(1, 0, near_end)}, {compute(near_end)},
         "allocation phase overflow"},
        {"operation", 32, {alloc(0, 0, 1)}, {compute(0), exchange(), compute(near_end)}, "operation ID overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Schedule parent = schedule(32, 2);
        parent.peak_sram = {{0, 10}};
        Schedule child = schedule(c.child_tiles, 0);
        child.allocations = c.allocations;
        child.phases = c.phases;
        // Distinct peaks on both sides make any partial merge visible in the comparisons.
        child.peak_sram = {{0, 99}};
        const Schedule parent_before = parent;
        const Schedule child_before = child;

        auto result = append_child_schedule(parent, child);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), CompileError::graph(c.message));
        EXPECT_EQ(parent, parent_before);
        EXPECT_EQ(child, child_before);
    }
}

TEST(AppendChildSchedule, RefusesToAppendAScheduleToItself) {
    // Moving a schedule onto its own end and emptying the child would lose both copies.
    Schedule s = schedule(4, 2);
    s.allocations = {alloc(0, 0, 1), alloc(1, 1, LIVE_FOREVER)};
    s.peak_sram = {{0, 64}};
    const Schedule before = s;
    // Both arguments name the same object, so the alias has to be refused before anything is
    // moved.
    auto result = append_child_schedule(s, s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CompileError::graph("cannot append a schedule to itself"));
    EXPECT_EQ(s, before);
}

}  // namespace
}  // namespace tarn
