/*
 * Checks allocate_from_occupied and allocate_from_occupied_arenas, which place a block against an
 * OccupiedList of half-open address intervals and record it there. A successful call inserts the
 * new interval so that the list stays sorted, and both functions share that search and recording.
 * The arena form tries arenas in the given order, takes the first that has room whatever the
 * placement, and never lets a block cross from one arena into the next. Invalid requests and
 * failed searches leave the list as it was. Empty intervals in the list must not block space, must
 * not hide a real block, and are dropped when a block is recorded.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tarn/memory.hpp"

namespace tarn {
namespace {

using P = MemoryPlacement;

TEST(AllocateFromOccupiedArenas, MovesOnWhenTheFirstArenaIsFull) {
    // The first arena is fully occupied, so the 32 bytes go to the second arena's base.
    OccupiedList occupied{{0x1000, 0x1040}};
    const std::vector<MemoryArena> arenas{{0x1000, 0x1040}, {0x2000, 0x2080}};
    auto address = allocate_from_occupied_arenas(occupied, 32, arenas, 16, P::Low);
    ASSERT_TRUE(address.has_value()) << address.error();
    EXPECT_EQ(*address, 0x2000u);
    EXPECT_EQ(occupied, (OccupiedList{{0x1000, 0x1040}, {0x2000, 0x2020}}));
}

TEST(AllocateFromOccupiedArenas, ArenaOrderDecidesBeforePlacement) {
    // With High the first arena with room wins, although the second lies higher.
    OccupiedList occupied{{0x1F00, 0x2000}};
    const std::vector<MemoryArena> arenas{{0x1000, 0x2000}, {0x3000, 0x4000}};
    auto address = allocate_from_occupied_arenas(occupied, 0x100, arenas, 0x100, P::High);
    ASSERT_TRUE(address.has_value()) << address.error();
    // The free space in the first arena ends at 0x1F00, so High gives 0x1F00 - 0x100 = 0x1E00, and
    // the new interval is inserted before the existing one.
    EXPECT_EQ(*address, 0x1E00u);
    EXPECT_EQ(occupied, (OccupiedList{{0x1E00, 0x1F00}, {0x1F00, 0x2000}}));
}

TEST(AllocateFromOccupiedArenas, NeverSpansTouchingArenas) {
    // The two 0x20-byte arenas touch at 0x1020; together they could hold 0x30 bytes, but neither
    // can alone.
    const std::vector<MemoryArena> arenas{{0x1000, 0x1020}, {0x1020, 0x1040}};
    OccupiedList occupied;
    auto whole = allocate_from_occupied_arenas(occupied, 0x30, arenas, 16, P::Low);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error(), CompileError::memory("no arena can hold a 48-byte SRAM allocation"));
    EXPECT_TRUE(occupied.empty());

    // An interval reaching across the boundary occupies both arenas' edges.
    occupied = {{0x1010, 0x1030}};
    auto address = allocate_from_occupied_arenas(occupied, 0x10, arenas, 16, P::Low);
    ASSERT_TRUE(address.has_value()) << address.error();
    EXPECT_EQ(*address, 0x1000u);
    auto next = allocate_from_occupied_arenas(occupied, 0x10, arenas, 16, P::Low);
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(*next, 0x1030u);
    EXPECT_EQ(occupied, (OccupiedList{{0x1000, 0x1010}, {0x1010, 0x1030}, {0x1030, 0x1040}}));
}

TEST(AllocateFromOccupiedArenas, RejectsInvalidRequestsWithoutTouchingTheList) {
    struct Case {
        const char* label;
        std::uint32_t size;
        std::vector<MemoryArena> arenas;
        std::uint32_t alignment;
    };
    // In the last case the whole arena list is checked before any placement, even though the first
    // arena has room.
    const Case cases[] = {
        {"size 0", 0, {{0x1000, 0x2000}}, 16},
        {"no arenas", 16, {}, 16},
        {"alignment 0", 16, {{0x1000, 0x2000}}, 0},
        {"alignment 3", 16, {{0x1000, 0x2000}}, 3},
        {"empty arena after a good one", 16, {{0x1000, 0x2000}, {0x3000, 0x3000}}, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OccupiedList occupied{{0x1100, 0x1200}};
        auto address = allocate_from_occupied_arenas(occupied, c.size, c.arenas, c.alignment, P::Low);
        ASSERT_FALSE(address.has_value());
        EXPECT_EQ(address.error(), CompileError::memory("invalid SRAM arena allocation"));
        EXPECT_EQ(occupied, (OccupiedList{{0x1100, 0x1200}}));
    }
}

TEST(AllocateFromOccupied, EmptyListGivesTheAlignedWindowEdge) {
    struct Case {
        P placement;
        std::uint32_t base, limit, size, alignment, expected;
    };
    // Low rounds the base 0x1001 up to 0x1040. High aligns limit minus size downward: 0x2000 -
    // 0x40 = 0x1FC0 is already aligned, while 0x1FFF - 0x40 = 0x1FBF becomes 0x1F80. A window
    // exactly as large as the block gives 0x1000 either way.
    constexpr Case cases[] = {
        {P::Low, 0x1001, 0x2000, 0x40, 0x40, 0x1040},
        {P::High, 0x1001, 0x2000, 0x40, 0x40, 0x1FC0},
        {P::High, 0x1001, 0x1FFF, 0x40, 0x40, 0x1F80},
        {P::Low, 0x1000, 0x1040, 0x40, 1, 0x1000},
        {P::High, 0x1000, 0x1040, 0x40, 1, 0x1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.placement << " 0x" << std::hex << c.base << "..0x" << c.limit);
        OccupiedList occupied;
        auto address = allocate_from_occupied(occupied, c.size, {c.base, c.limit, c.alignment, c.placement});
        ASSERT_TRUE(address.has_value()) << address.error();
        EXPECT_EQ(*address, c.expected);
        EXPECT_EQ(occupied, (OccupiedList{{c.expected, c.expected + c.size}}));
    }
}

TEST(AllocateFromOccupied, KeepsTheListSortedAsBlocksAccumulate) {
    // Low with 0x20 alignment fills 0x1000 and 0x1020, skips the given 0x1040..0x1080, then fills
    // upward from 0x1080.
    OccupiedList occupied{{0x1040, 0x1080}};
    const MemoryConstraint low{0x1000, 0x1100, 0x20, P::Low};
    std::vector<std::uint32_t> addresses;
    for (int i = 0; i < 5; ++i) {
        auto address = allocate_from_occupied(occupied, 0x20, low);
        ASSERT_TRUE(address.has_value()) << address.error();
        addresses.push_back(*address);
    }
    EXPECT_EQ(addresses, (std::vector<std::uint32_t>{0x1000, 0x1020, 0x1080, 0x10A0, 0x10C0}));
    EXPECT_EQ(occupied, (OccupiedList{{0x1000, 0x1020}, {0x1020, 0x1040}, {0x1040, 0x1080},
                                      {0x1080, 0x10A0}, {0x10A0, 0x10C0}, {0x10C0, 0x10E0}}));

    // Only 0x10E0..0x1100, 0x20 bytes, remains, so a 0x40-byte request fails and the list keeps
    // its 6 intervals.
    auto full = allocate_from_occupied(occupied, 0x40, low);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), CompileError::memory("no 64-byte region in SRAM arena"));
    EXPECT_EQ(occupied.size(), 6u);
}

TEST(AllocateFromOccupied, NeverLeavesTheWindowForIntervalsOutsideIt) {
    // Intervals beyond the window must not open a gap that reaches past its edges.
    struct Case {
        const char* label;
        OccupiedList occupied;
        MemoryConstraint constraint;
    };
    // The window holds only 0x100 bytes, so 0x200 can fit only if a gap is measured out to an
    // interval beyond the window, such as 0x1000..0x2000 or 0x10..0x1100.
    const Case cases[] = {
        {"Low, interval above the limit", {{0x2000, 0x2100}}, {0x1000, 0x1100, 16, P::Low}},
        {"High, interval below the base", {{0x0000, 0x0010}}, {0x1000, 0x1100, 16, P::High}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OccupiedList occupied = c.occupied;
        auto address = allocate_from_occupied(occupied, 0x200, c.constraint);
        ASSERT_FALSE(address.has_value()) << std::hex << *address;
        EXPECT_EQ(address.error(), CompileError::memory("no 512-byte region in SRAM arena"));
        EXPECT_EQ(occupied, c.occupied);
    }
}

TEST(AllocateFromOccupied, EmptyIntervalsNeitherBlockNorHideBlocks) {
    // An empty interval is valid in a normalised list, even inside a block, where its end
    // lies below its predecessor's. The search must still see that block rather than hand
    // its bytes out again, and recording drops empty intervals so the ends ascend.
    struct Step {
        std::uint32_t size;
        MemoryConstraint constraint;
        std::uint32_t expected;
    };
    struct Case {
        const char* label;
        OccupiedList occupied;
        std::vector<Step> steps;
        OccupiedList after;
    };
    // First case: 0x0..0x200 covers the empty interval at 0x100, and the next request, from 0x180,
    // must still find 0x200. Second case: the empty interval's end 0x100 lies below the block's
    // end 0x300, yet Low still yields 0x300 and High 0x400 - 0x80 = 0x380. Third case: 0x40 bytes
    // fill 0x40..0x80 exactly despite the empty intervals at both edges.
    const Case cases[] = {
        {"empty interval swallowed by a recorded block",
         {{0x100, 0x100}},
         {{0x200, {0x0, 0x1000, 1, P::Low}, 0x0}, {0x80, {0x180, 0x1000, 1, P::Low}, 0x200}},
         {{0x0, 0x200}, {0x200, 0x280}}},
        {"empty interval inside a given block",
         {{0x0, 0x300}, {0x100, 0x100}},
         {{0x80, {0x200, 0x400, 1, P::Low}, 0x300}, {0x80, {0x200, 0x400, 1, P::High}, 0x380}},
         {{0x0, 0x300}, {0x300, 0x380}, {0x380, 0x400}}},
        {"empty intervals at both window edges",
         {{0x40, 0x40}, {0x80, 0x80}},
         {{0x40, {0x40, 0x80, 1, P::High}, 0x40}},
         {{0x40, 0x80}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OccupiedList occupied = c.occupied;
        for (const Step& step : c.steps) {
            auto address = allocate_from_occupied(occupied, step.size, step.constraint);
            ASSERT_TRUE(address.has_value()) << address.error();
            EXPECT_EQ(*address, step.expected);
        }
        EXPECT_EQ(occupied, c.after);
    }
    // The arena form shares the search and the recording.
    OccupiedList occupied{{0x100, 0x100}};
    const std::vector<MemoryArena> whole{{0x0, 0x1000}};
    const std::vector<MemoryArena> upper{{0x180, 0x1000}};
    // These repeat the two steps of the first case through the arena form and give the same
    // addresses, 0x0 and then 0x200.
    EXPECT_EQ(allocate_from_occupied_arenas(occupied, 0x200, whole, 1, P::Low), 0x0u);
    EXPECT_EQ(allocate_from_occupied_arenas(occupied, 0x80, upper, 1, P::Low), 0x200u);
}

TEST(AllocateFromOccupied, RejectsZeroSizeAndBadAlignment) {
    // Alignment 48, like 24, is not a power of two; the message here differs from the arena form's
    // "invalid SRAM arena allocation".
    for (auto [size, alignment] : {std::pair<std::uint32_t, std::uint32_t>{0, 16}, {16, 0}, {16, 48}}) {
        SCOPED_TRACE(testing::Message() << size << " bytes aligned " << alignment);
        OccupiedList occupied;
        auto address = allocate_from_occupied(occupied, size, {0x1000, 0x2000, alignment, P::Low});
        ASSERT_FALSE(address.has_value());
        EXPECT_EQ(address.error(), CompileError::memory("invalid allocation constraint"));
        EXPECT_TRUE(occupied.empty());
    }
}

}  // namespace
}  // namespace tarn
