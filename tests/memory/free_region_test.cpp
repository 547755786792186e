/*
 * Checks find_free_region and find_free_region_in_arenas, which choose an address for a block on
 * one tile over a half-open range of phases. Only allocations on the same tile whose lifetimes
 * overlap the request take up space, and an allocation that starts below the window counts only
 * for its part inside it. Low placement takes the lowest aligned gap and High the highest. When no
 * gap fits, the error reports the live bytes and the largest gap. The arena form has its own error
 * messages and accepts an empty lifetime that the windowed form refuses.
 */
#include <gtest/gtest.h>

#include <vector>

#include "allocator_test_support.hpp"
#include "tarn/memory.hpp"

namespace tarn {
namespace {

using testing_support::home;
using P = MemoryPlacement;

TEST(FindFreeRegion, PlacesAroundStorageLiveOnTheSameTileAtTheSameTime) {
    // An empty window with High placement puts the block at the limit minus its size: 0x54000 -
    // 0x100 = 0x53F00.
    const MemoryConstraint window{0x50000, 0x54000, 32, P::High};
    const std::vector<Allocation> none;
    // The block takes 0x53F00..0x54000 on tile 0 during phase 0 only.
    const std::vector<Allocation> one{home(0, 0x53F00, 256, 0, 1)};
    struct Case {
        const char* label;
        const std::vector<Allocation>* allocations;
        std::uint16_t tile;
        std::size_t live_from, live_until;
        std::uint32_t expected;
    };
    // Lifetimes are half-open, so [1, 2) does not meet [0, 1); a resident request [0,
    // LIVE_FOREVER) overlaps phase 0 and must go below, at 0x53E00.
    const Case cases[] = {
        {"empty window", &none, 8, 0, 1, 0x53F00},
        {"same tile, same phase", &one, 0, 0, 1, 0x53E00},
        {"same tile, touching in time", &one, 0, 1, 2, 0x53F00},
        {"other tile", &one, 1, 0, 1, 0x53F00},
        {"resident request", &one, 0, 0, LIVE_FOREVER, 0x53E00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto address = find_free_region(*c.allocations, c.tile, 256, c.live_from, c.live_until, window);
        ASSERT_TRUE(address.has_value()) << address.error();
        EXPECT_EQ(*address, c.expected);
    }
}

TEST(FindFreeRegion, LowTakesTheLowestAlignedGapAndClipsToTheWindow) {
    // The allocation starts below the window: only its part inside counts.
    const std::vector<Allocation> allocations{home(2, 0x0F80, 0xA0, 0, 4), home(2, 0x1040, 0x10, 0, 4)};
    auto address = find_free_region(allocations, 2, 0x30, 1, 2, {0x1000, 0x1100, 0x20, P::Low});
    ASSERT_TRUE(address.has_value()) << address.error();
    EXPECT_EQ(*address, 0x1060u);

    // At size 0x10 and alignment 0x10, the gap starting at 0x1020 is now large enough.
    auto tight = find_free_region(allocations, 2, 0x10, 1, 2, {0x1000, 0x1100, 0x10, P::Low});
    ASSERT_TRUE(tight.has_value());
    EXPECT_EQ(*tight, 0x1020u);
}

TEST(FindFreeRegion, ExhaustionReportsLiveBytesAndLargestGap) {
    struct Case {
        const char* label;
        std::vector<Allocation> allocations;
        std::uint16_t tile;
        std::uint32_t size;
        std::size_t live_from, live_until;
        MemoryConstraint constraint;
        const char* message;
    };
    // Full: [3, 5) overlaps [4, 6) and fills all 64 bytes. Fragmented: 0x40 + 0x80 = 192 live
    // bytes, leaving gaps of 16 and 48 bytes. Aligned: the gaps 0x8..0x10 and 0x30..0x40 measure 8
    // and 16 bytes, yet no 0x20-aligned start fits, because the reported gap ignores alignment.
    const Case cases[] = {
        {"full window", {home(7, 0x50000, 64, 3, 5)}, 7, 32, 4, 6, {0x50000, 0x50040, 32, P::Low},
         "no 32-byte region for tile 7 in 0x50000..0x50040: 64 live bytes, 0-byte largest gap"},
        {"fragmented window",
         {home(0, 0x1000, 0x40, 0, 1), home(0, 0x1050, 0x80, 0, 1)}, 0, 64, 0, 1,
         {0x1000, 0x1100, 16, P::High},
         "no 64-byte region for tile 0 in 0x1000..0x1100: 192 live bytes, 48-byte largest gap"},
        {"gap too small once aligned", {home(3, 0x10, 0x20, 0, 1)}, 3, 0x10, 0, 1, {0x8, 0x40, 0x20, P::Low},
         "no 16-byte region for tile 3 in 0x8..0x40: 32 live bytes, 16-byte largest gap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto address = find_free_region(c.allocations, c.tile, c.size, c.live_from, c.live_until, c.constraint);
        ASSERT_FALSE(address.has_value()) << *address;
        EXPECT_EQ(address.error(), CompileError::memory(c.message));
        EXPECT_EQ(address.error().to_string(), std::string("SRAM allocation failed: ") + c.message);
    }
}

TEST(FindFreeRegion, RejectsInvalidRequests) {
    struct Case {
        const char* label;
        std::uint32_t size;
        std::size_t live_from, live_until;
        MemoryConstraint constraint;
    };
    // The rejected alignments 0 and 24 are not powers of two; an empty or inverted lifetime, an
    // empty or inverted window, and a size above the window's 0x1000 bytes are refused with the
    // same message.
    const Case cases[] = {
        {"size 0", 0, 0, 1, {0x1000, 0x2000, 16, P::Low}},
        {"alignment 0", 16, 0, 1, {0x1000, 0x2000, 0, P::Low}},
        {"alignment 24", 16, 0, 1, {0x1000, 0x2000, 24, P::High}},
        {"empty lifetime", 16, 3, 3, {0x1000, 0x2000, 16, P::Low}},
        {"inverted lifetime", 16, 4, 3, {0x1000, 0x2000, 16, P::Low}},
        {"base equals limit", 16, 0, 1, {0x2000, 0x2000, 16, P::Low}},
        {"base above limit", 16, 0, 1, {0x3000, 0x2000, 16, P::Low}},
        {"window smaller than size", 0x1001, 0, 1, {0x1000, 0x2000, 16, P::Low}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto address = find_free_region({}, 0, c.size, c.live_from, c.live_until, c.constraint);
        ASSERT_FALSE(address.has_value());
        EXPECT_EQ(address.error(), CompileError::memory("invalid allocation constraint"));
    }
}

TEST(FindFreeRegion, SeesBlocksReachingTheTopOfTheAddressSpace) {
    // 0xffffff00 + 0x200 does not fit in 32 bits; the end saturates rather than wrapping
    // to 0x100, which would make the block invisible.
    const std::vector<Allocation> allocations{home(0, 0xffffff00u, 0x200, 0, 1)};
    // Clipped to the window, the block covers 0xffffff00..0xffffffff, so High placement puts 0x100
    // bytes just below it.
    auto high = find_free_region(allocations, 0, 0x100, 0, 1, {0xffff0000u, 0xffffffffu, 1, P::High});
    ASSERT_TRUE(high.has_value()) << high.error();
    EXPECT_EQ(*high, 0xfffffe00u);
    // Inside this window the block counts 0xffffffff - 0xffffff00 = 255 live bytes, leaving a
    // 128-byte gap below it, too small for 256.
    auto low = find_free_region(allocations, 0, 0x100, 0, 1, {0xfffffe80u, 0xffffffffu, 0x80, P::Low});
    ASSERT_FALSE(low.has_value());
    EXPECT_EQ(low.error().message(),
              "no 256-byte region for tile 0 in 0xfffffe80..0xffffffff: 255 live bytes, 128-byte largest gap");
}

TEST(FindFreeRegionInArenas, CountsOnlyStorageLiveDuringTheRequest) {
    const std::vector<Allocation> allocations{home(0, 0x1000, 64, 0, 1)};
    const std::vector<MemoryArena> arenas{{0x1000, 0x1100}};
    struct Case {
        const char* label;
        std::size_t live_from, live_until;
        P placement;
        std::uint32_t expected;
    };
    // With alignment 16 in 0x1000..0x1100: storage live only in phase 0 is ignored from phase 1
    // on, High gives 0x1100 - 0x40 = 0x10C0, and an empty lifetime overlaps nothing.
    const Case cases[] = {
        {"old storage is dead", 1, 2, P::Low, 0x1000},
        {"resident request sees phase 0", 0, LIVE_FOREVER, P::Low, 0x1040},
        {"high placement", 0, 1, P::High, 0x10C0},
        {"empty lifetime sees nothing", 5, 5, P::Low, 0x1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto address = find_free_region_in_arenas(allocations, 0, 64, c.live_from, c.live_until, arenas, 16,
                                                  c.placement);
        ASSERT_TRUE(address.has_value()) << address.error();
        EXPECT_EQ(*address, c.expected);
    }
}

TEST(FindFreeRegionInArenas, ReportsTheArenaAllocatorsErrors) {
    const std::vector<Allocation> allocations{home(0, 0x1000, 0x100, 0, 1)};
    struct Case {
        const char* label;
        std::vector<MemoryArena> arenas;
        std::uint32_t size, alignment;
        const char* message;
    };
    // Here a 0x100-byte allocation fills the only arena, 0x1000..0x1100, during the requested
    // phase.
    const Case cases[] = {
        {"no arena", {}, 16, 16, "allocation requires an SRAM arena"},
        {"empty arena", {{0x2000, 0x2000}}, 16, 16, "invalid SRAM arena allocation"},
        {"bad alignment", {{0x2000, 0x3000}}, 16, 12, "invalid SRAM arena allocation"},
        {"size 0", {{0x2000, 0x3000}}, 0, 16, "invalid SRAM arena allocation"},
        {"arena full", {{0x1000, 0x1100}}, 16, 16, "no arena can hold a 16-byte SRAM allocation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto address = find_free_region_in_arenas(allocations, 0, c.size, 0, 1, c.arenas, c.alignment, P::Low);
        ASSERT_FALSE(address.has_value());
        EXPECT_EQ(address.error(), CompileError::memory(c.message));
    }
}

}  // namespace
}  // namespace tarn
