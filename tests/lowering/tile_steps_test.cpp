// Program steps kept in two words: every field comes back exactly, whatever its value.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "tarn/lowering.hpp"

namespace tarn {
namespace {

TEST(TileSteps, KeepEveryFieldOfEachKindExactly) {
    // The view points into this vector; only where it points matters for the round trip, not what
    // the words mean.
    const std::vector<std::uint32_t> counted{2, 7, 8};
    const LoweredComputeCommand command{};
    constexpr auto PHASE_MAX = std::numeric_limits<std::uint32_t>::max();
    constexpr auto EPOCH_MAX = std::numeric_limits<std::uint16_t>::max();
    constexpr auto OP_MAX = std::numeric_limits<std::size_t>::max();
    // The exchange cases use zero and the largest value of each field, so any bits lost in packing
    // the step into two words show up.
    for (const LoweredTileStep::Exchange exchange :
         {LoweredTileStep::Exchange{0, 0, {}},
          LoweredTileStep::Exchange{PHASE_MAX, EPOCH_MAX, StreamView(counted.data())}}) {
        const LoweredTileStep step = exchange;
        ASSERT_TRUE(step.exchange());
        EXPECT_EQ(step.exchange()->phase, exchange.phase);
        EXPECT_EQ(step.exchange()->epoch, exchange.epoch);
        EXPECT_TRUE(step.exchange()->row.same_stream(exchange.row));
        EXPECT_FALSE(step.compute());
        EXPECT_FALSE(step.idle_compute());
    }
    // A compute step holds the command's address, and exactly that address comes back.
    const LoweredTileStep compute = LoweredTileStep::Compute{&command};
    ASSERT_TRUE(compute.compute());
    EXPECT_EQ(compute.compute()->command, &command);
    EXPECT_FALSE(compute.exchange());
    EXPECT_FALSE(compute.idle_compute());
    for (const LoweredTileStep::IdleCompute idle :
         {LoweredTileStep::IdleCompute{OpId{0}, 0},
          LoweredTileStep::IdleCompute{OpId{OP_MAX}, PHASE_MAX}}) {
        const LoweredTileStep step = idle;
        ASSERT_TRUE(step.idle_compute());
        EXPECT_EQ(*step.idle_compute(), idle);
        EXPECT_FALSE(step.exchange());
        EXPECT_FALSE(step.compute());
    }
}

// Equal steps point at equal things, wherever those are; kinds never compare equal.
TEST(TileSteps, CompareWhatTheyPointAt) {
    const std::vector<std::uint32_t> first{2, 7, 8};
    const std::vector<std::uint32_t> same{2, 7, 8};
    const std::vector<std::uint32_t> other{2, 7, 9};
    const auto exchange = [](const std::vector<std::uint32_t>& counted) {
        return LoweredTileStep(LoweredTileStep::Exchange{3, 0, StreamView(counted.data())});
    };
    // Views into different vectors with equal words compare equal; a different word or a different
    // phase makes the steps unequal.
    EXPECT_EQ(exchange(first), exchange(same));
    EXPECT_NE(exchange(first), exchange(other));
    EXPECT_NE(exchange(first),
              LoweredTileStep(LoweredTileStep::Exchange{4, 0, StreamView(first.data())}));

    LoweredComputeCommand a{};
    LoweredComputeCommand b{};
    // Compute steps compare the commands they point at, not the pointers, so a and b are equal
    // until one output_address changes.
    EXPECT_EQ(LoweredTileStep(LoweredTileStep::Compute{&a}),
              LoweredTileStep(LoweredTileStep::Compute{&b}));
    b.output_address = 4;
    EXPECT_NE(LoweredTileStep(LoweredTileStep::Compute{&a}),
              LoweredTileStep(LoweredTileStep::Compute{&b}));
    // Steps of different kinds differ even when all their fields are zero; idle markers differ by
    // op.
    EXPECT_NE(LoweredTileStep(LoweredTileStep::IdleCompute{OpId{3}, 0}),
              LoweredTileStep(LoweredTileStep::Exchange{0, 0, {}}));
    EXPECT_NE(LoweredTileStep(LoweredTileStep::IdleCompute{OpId{3}, 0}),
              LoweredTileStep(LoweredTileStep::IdleCompute{OpId{4}, 0}));
}

}  // namespace
}  // namespace tarn
