/*
 * Checks the TARN21 SRAM map and MemoryPolicy. arena gives each region its byte range, bounded by
 * a low base and a data limit. tarn21 builds resident and transient arena lists in the given
 * region order with a balanced tile assignment. validate rejects empty lists, empty or inverted
 * arenas and arenas past 0xe8000.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tarn/memory.hpp"

namespace tarn {
namespace {

using R = Tarn21MemoryRegion;

TEST(Tarn21Regions, ArenasFollowTheSramMap) {
    // OrdinaryLow runs from the low base to 0x80000, Interleaved is fixed at 0x80000..0x88000 and
    // OrdinaryHigh runs from 0x88000 to the data limit.
    EXPECT_EQ(arena(R::OrdinaryLow, 0x68000, 0xe8000), (MemoryArena{0x68000, 0x80000}));
    EXPECT_EQ(arena(R::Interleaved, 0x68000, 0xe8000), (MemoryArena{0x80000, 0x88000}));
    EXPECT_EQ(arena(R::OrdinaryHigh, 0x68000, 0xa0000), (MemoryArena{0x88000, 0xa0000}));

    EXPECT_TRUE(unique_tarn21_regions(std::vector{R::OrdinaryHigh, R::OrdinaryLow}));
    EXPECT_FALSE(unique_tarn21_regions(std::vector{R::OrdinaryHigh, R::OrdinaryHigh}));
    // An empty order counts as not unique, so tarn21 rejects empty orders below.
    EXPECT_FALSE(unique_tarn21_regions(std::vector<R>{}));
}

TEST(MemoryPolicyTarn21, BuildsArenasInTheGivenOrder) {
    const std::vector order{R::OrdinaryHigh, R::OrdinaryLow, R::Interleaved};
    // OrdinaryHigh comes first here and stretches to the 0xe8000 data limit; the same order serves
    // both lists.
    auto policy = MemoryPolicy::tarn21(0x68000, 0xe8000, order, order);
    ASSERT_TRUE(policy.has_value()) << policy.error();
    const std::vector<MemoryArena> expected{
        {0x88000, 0xe8000}, {0x68000, 0x80000}, {0x80000, 0x88000}};
    EXPECT_EQ(policy->resident, expected);
    EXPECT_EQ(policy->transient, expected);
    EXPECT_EQ(policy->resident_tile_assignment,
              ResidentTileAssignment(ResidentTileAssignment::Balanced{}));
    EXPECT_TRUE(policy->validate().has_value());
}

TEST(MemoryPolicyTarn21, BoundsAndOrders) {
    const std::vector<R> high{R::OrdinaryHigh};
    struct Case {
        const char* label;
        std::uint32_t low_base;
        std::uint32_t data_limit;
        std::vector<R> resident;
        std::vector<R> transient;
        bool accepted;
    };
    // In these rows acceptance needs a low base below 0x80000, a limit above 0x88000 and at most
    // 0xe8000, and non-empty orders without repeats. The second row leaves OrdinaryLow and
    // OrdinaryHigh one byte each: 0x7ffff..0x80000 and 0x88000..0x88001.
    const Case cases[] = {
        {"limit exactly 0xe8000, low base 0", 0, 0xe8000, high, high, true},
        {"low base just below interleaved", 0x7ffff, 0x88001, high, high, true},
        {"low base at interleaved", 0x80000, 0xe8000, high, high, false},
        {"limit at interleaved limit", 0x68000, 0x88000, high, high, false},
        {"limit past the data limit", 0x68000, 0xe8001, high, high, false},
        {"repeated region", 0x68000, 0xe8000, {R::OrdinaryHigh, R::OrdinaryHigh}, high, false},
        {"empty resident order", 0x68000, 0xe8000, {}, high, false},
        {"empty transient order", 0x68000, 0xe8000, high, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto policy = MemoryPolicy::tarn21(c.low_base, c.data_limit, c.resident, c.transient);
        if (c.accepted) {
            EXPECT_TRUE(policy.has_value());
        } else {
            ASSERT_FALSE(policy.has_value());
            // Every rejected row yields the same message, whichever bound or order failed.
            EXPECT_EQ(policy.error().to_string(),
                      "SRAM allocation failed: invalid allocatable TARN21 SRAM bounds");
        }
    }
}

TEST(MemoryPolicyValidate, RejectsEmptyListsEmptyArenasAndArenasPastSram) {
    const MemoryArena good{0x88000, 0xe8000};
    struct Case {
        const char* label;
        MemoryPolicy policy;
        bool valid;
    };
    // Each policy lists resident arenas, transient arenas and a tile assignment. An arena may end
    // exactly at 0xe8000 but not one byte beyond, and arenas may overlap one another.
    const Case cases[] = {
        {"valid", {{good}, {good}, {}}, true},
        {"overlapping arenas are allowed",
         {{good, good}, {good}, ResidentTileAssignment::Fixed{}},
         true},
        {"empty transient", {{good}, {}, {}}, false},
        {"empty resident", {{}, {good}, {}}, false},
        {"base equals limit", {{good}, {{0x90000, 0x90000}}, {}}, false},
        {"inverted resident arena", {{{0x90000, 0x80000}}, {good}, {}}, false},
        {"arena ending at the SRAM end", {{{0xe0000, 0xe8000}}, {good}, {}}, true},
        {"resident arena past the SRAM end", {{{0xe0000, 0xe8008}}, {good}, {}}, false},
        {"transient arena past the SRAM end", {{good}, {{0x88000, 0xffffffff}}, {}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto result = c.policy.validate();
        if (c.valid) {
            EXPECT_TRUE(result.has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            // Every invalid policy yields this single memory error, whichever list or arena
            // failed.
            EXPECT_EQ(result.error(), CompileError::memory("invalid tile-memory policy"));
        }
    }
}

}  // namespace
}  // namespace tarn
