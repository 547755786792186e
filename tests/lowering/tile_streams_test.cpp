// The streams of an epoch laid end to end in one block, and the views that name them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tarn/lowering.hpp"

namespace tarn {
namespace {

using Words = std::vector<std::uint32_t>;

LoweredExchangeEpoch epoch_of(const std::vector<std::pair<std::uint16_t, Words>>& streams) {
    TileStreamsBuilder builder;
    for (const auto& [tile, words] : streams) {
        EXPECT_TRUE(builder.append(tile, words).has_value());
    }
    LoweredExchangeEpoch epoch;
    builder.finish_into(epoch);
    return epoch;
}

// Each stream follows its length word in the one block; the views and lookups read them
// back, a copy of the epoch keeps them alive on its own, and equality looks at words only.
TEST(TileStreams, LieInOneBlockAfterTheirLengths) {
    const Words first{1, 2, 3};
    const Words second{7};
    LoweredExchangeEpoch copy;
    {
        const LoweredExchangeEpoch epoch = epoch_of({{2, first}, {5, {}}, {9, second}});
        EXPECT_EQ(*epoch.stream_block, (Words{3, 1, 2, 3, 0, 1, 7}));
        ASSERT_EQ(epoch.tile_rows.size(), 3u);
        EXPECT_TRUE(std::ranges::equal(epoch.find_row(2).span(), first));
        EXPECT_TRUE(epoch.find_row(5));
        EXPECT_TRUE(epoch.find_row(5).span().empty());
        EXPECT_FALSE(epoch.find_row(3));
        EXPECT_EQ(epoch.row_for(9), second);
        EXPECT_EQ(epoch.row_for(3),
                  Words(INACTIVE_EXCHANGE_ROW.begin(), INACTIVE_EXCHANGE_ROW.end()));
        copy = epoch;
    }
    // Under the address sanitizer a view into a freed block fails here.
    EXPECT_TRUE(std::ranges::equal(copy.find_row(9).span(), second));

    const LoweredExchangeEpoch rebuilt = epoch_of({{2, first}, {5, {}}, {9, second}});
    EXPECT_NE(rebuilt.stream_block, copy.stream_block);
    EXPECT_EQ(rebuilt, copy);
    EXPECT_FALSE(rebuilt.find_row(9).same_stream(copy.find_row(9)));
    EXPECT_NE(epoch_of({{2, first}, {5, {}}, {9, {8}}}), copy);
    EXPECT_NE(epoch_of({{2, first}, {9, second}}), copy);
}

TEST(TileStreams, RefuseTilesOutOfOrderAndAppendNothing) {
    TileStreamsBuilder builder;
    ASSERT_TRUE(builder.append(4, Words{1}).has_value());
    for (const std::uint16_t tile : {std::uint16_t{4}, std::uint16_t{3}}) {
        const auto refused = builder.append(tile, Words{2});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(),
                  graph_error("exchange streams are not in ascending tile order").error());
    }
    LoweredExchangeEpoch epoch;
    builder.finish_into(epoch);
    EXPECT_EQ(*epoch.stream_block, (Words{1, 1}));
    ASSERT_EQ(epoch.tile_rows.size(), 1u);
    EXPECT_EQ(epoch.tile_rows[0].tile, 4u);
}

// The view every idle step shares holds the inactive row and lives as long as the process.
TEST(TileStreams, TheInactiveRowIsOneSharedView) {
    EXPECT_TRUE(std::ranges::equal(shared_inactive_exchange_row().span(), INACTIVE_EXCHANGE_ROW));
    EXPECT_TRUE(shared_inactive_exchange_row().same_stream(shared_inactive_exchange_row()));
    EXPECT_FALSE(StreamView());
    EXPECT_EQ(StreamView(), StreamView());
    EXPECT_NE(StreamView(), shared_inactive_exchange_row());
}

}  // namespace
}  // namespace tarn
