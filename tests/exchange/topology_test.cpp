/*
 * Checks the brisa card's tile table and the fabric timing functions that work on physical tile
 * numbers. Topology::brisa() is one shared instance whose logical_to_physical table must be a
 * permutation of 0..1471, and physical() looks a logical tile up in it, failing past the end.
 * route_displacement, direction and time_to_mux are pinned against known routes and measured over
 * every pair of distinct tiles. They are also checked to stay bounded for arbitrary 32-bit inputs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <cstdint>
#include <vector>

#include "exchange_test_support.hpp"
#include "tarn/exchange.hpp"

namespace tarn::exchange {
namespace {

using testing::expect_error;

TEST(BrisaTopology, TableHoldsEveryPhysicalNumberOnce) {
    const Topology& brisa = Topology::brisa();
    ASSERT_EQ(brisa.tile_count(), 1472U);
    ASSERT_EQ(brisa.logical_to_physical().size(), 1472U);
    // Counting hits per physical number catches both duplicates and gaps, since every count must
    // be exactly one.
    std::vector<int> seen(1472, 0);
    for (const std::uint16_t physical : brisa.logical_to_physical()) {
        ASSERT_LT(physical, 1472U);
        ++seen[physical];
    }
    EXPECT_THAT(seen, ::testing::Each(1));
    EXPECT_EQ(&Topology::brisa(), &brisa) << "the table is built once and shared";
}

TEST(BrisaTopology, LaysLogicalTilesOutAsASerpentine) {
    struct Case {
        std::uint16_t logical;
        std::uint16_t physical;
    };
    // Consecutive logical tiles 0, 1, 2 and 3 land on 0, 2, 64 and 66. Logical 46 and 47 fall back
    // to the odd numbers 1409 and 1411. Logical 92 lands on 4, and the last tile, 1471, lands on
    // 63.
    constexpr Case cases[] = {{0, 0},     {1, 2},     {2, 64},    {3, 66}, {44, 1408},
                              {45, 1410}, {46, 1409}, {47, 1411}, {92, 4}, {1471, 63}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logical);
        EXPECT_EQ(brisa_logical_to_physical(c.logical), c.physical);
        EXPECT_EQ(Topology::brisa().physical(c.logical), c.physical);
    }
}

TEST(BrisaTopology, PhysicalRejectsTilesBeyondTheTable) {
    // Both the first number past the table and the largest 16-bit value fail, with the logical
    // number carried in the error.
    for (const std::uint16_t logical : {std::uint16_t{1472}, std::uint16_t{65535}}) {
        SCOPED_TRACE(logical);
        expect_error(Topology::brisa().physical(logical), ExchangeError::tile(logical));
    }
    EXPECT_EQ(Topology::brisa().physical(1472).error().to_string(),
              "logical tile 1472 is out of range");
}

TEST(FabricTiming, MatchesKnownRoutes) {
    struct Case {
        std::uint32_t source;
        std::uint32_t destination;
        std::int32_t displacement;
        std::uint32_t direction;
        std::int32_t time_to_mux;
    };
    // Routes in opposite directions are not mirror images: 0 to 2 has displacement 2 and mux time
    // -28, while 2 to 0 has displacement 1 and mux time -29.
    constexpr Case cases[] = {
        {0, 2, 2, 1, -28},   {2, 0, 1, 1, -29},  {4, 0, -5, 2, -20},
        {32, 0, -47, 2, 68}, {0, 32, 47, 1, -4}, {1440, 0, -47, 2, 112},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.source << " -> " << c.destination);
        EXPECT_EQ(route_displacement(c.source, c.destination), c.displacement);
        EXPECT_EQ(direction(c.source, c.destination), c.direction);
        EXPECT_EQ(time_to_mux(c.source, c.destination), c.time_to_mux);
    }
}

// The plans rely on these bounds: a point sender delay of 111 - time_to_mux stays in
// -1..189 and receive cycles stay small.
TEST(FabricTiming, ExtremesOverTheWholeCard) {
    const auto table = Topology::brisa().logical_to_physical();
    // The extremes start at zero. The strict comparison below keeps the first pair, in loop order,
    // that reaches the largest mux time.
    std::int32_t min_displacement = 0, max_displacement = 0, min_mux = 0, max_mux = 0;
    std::uint32_t max_mux_source = 0, max_mux_destination = 0;
    for (const std::uint32_t source : table) {
        for (const std::uint32_t destination : table) {
            if (source == destination) {
                continue;
            }
            const std::int32_t displacement = route_displacement(source, destination);
            const std::int32_t mux = time_to_mux(source, destination);
            min_displacement = std::min(min_displacement, displacement);
            max_displacement = std::max(max_displacement, displacement);
            min_mux = std::min(min_mux, mux);
            if (mux > max_mux) {
                max_mux = mux;
                max_mux_source = source;
                max_mux_destination = destination;
            }
        }
    }
    EXPECT_EQ(min_displacement, -47);
    EXPECT_EQ(max_displacement, 47);
    EXPECT_EQ(min_mux, -78);
    EXPECT_EQ(max_mux, 112);
    EXPECT_EQ(max_mux_source, 1440U);
    EXPECT_EQ(max_mux_destination, 0U);
}

RC_GTEST_PROP(FabricTiming, StaysInRangeBetweenDistinctBrisaTiles, ()) {
    const auto table = Topology::brisa().logical_to_physical();
    const auto a = *rc::gen::inRange<std::uint16_t>(0, 1472);
    const auto b = *rc::gen::distinctFrom(rc::gen::inRange<std::uint16_t>(0, 1472), a);
    const std::int32_t displacement = route_displacement(table[a], table[b]);
    const std::int32_t mux = time_to_mux(table[a], table[b]);
    RC_ASSERT(displacement >= -47);
    RC_ASSERT(displacement <= 47);
    RC_ASSERT(mux >= -78);
    RC_ASSERT(mux <= 112);
    // The direction code follows the sign of the displacement: 1 for a displacement of 1 or more,
    // 2 otherwise.
    RC_ASSERT(direction(table[a], table[b]) == (displacement >= 1 ? 1U : 2U));
}

// Physical numbers only come from the table, but the timing functions are public: any
// 32-bit value must give a small, well-defined answer.
RC_GTEST_PROP(FabricTiming, IsTotalOverArbitraryNumbers,
              (std::uint32_t source, std::uint32_t destination)) {
    const std::int32_t displacement = route_displacement(source, destination);
    RC_ASSERT(displacement >= -47);
    RC_ASSERT(displacement <= 47);
    const std::uint32_t code = direction(source, destination);
    RC_ASSERT(code == 1U || code == 2U);
    const std::int32_t mux = time_to_mux(source, destination);
    // These bounds are wider than the card's -78..112 because arbitrary numbers reach values the
    // table never holds.
    RC_ASSERT(mux >= -138);
    RC_ASSERT(mux <= 133);
}

}  // namespace
}  // namespace tarn::exchange
