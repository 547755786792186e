/*
 * Checks equal_range_index against std::equal_range on sorted arrays made of a run of 3s, a run of
 * 5s and a run of 8s. It compares the two results as indices rather than iterators. The searched
 * values fall below, on, between and above the runs, so both present and absent values are
 * covered.
 */
#include "compiler/model/lower_bound.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tarn::detail {
namespace {

// Runs of every length either side of the walk, at the start, middle and end of the array,
// against the standard searches.
TEST(EqualRangeIndex, FindsRunsOfAnyLengthWhole) {
    // A run of 0 leaves 5 absent, so it is searched for like any other missing value.
    for (const std::size_t run : {0U, 1U, 3U, 4U, 5U, 9U, 40U}) {
        for (const std::size_t before : {0U, 1U, 6U}) {
            for (const std::size_t after : {0U, 2U}) {
                std::vector<std::size_t> sorted(before, 3);
                sorted.insert(sorted.end(), run, 5);
                sorted.insert(sorted.end(), after, 8);
                // For the absent values 2, 6 and 9 both searches should give an empty range at the
                // insertion point, first equal to last.
                for (const std::size_t value : {2U, 3U, 5U, 6U, 8U, 9U}) {
                    SCOPED_TRACE(testing::Message()
                                 << run << " " << before << " " << after << " value " << value);
                    const auto [lower, upper] =
                        std::equal_range(sorted.begin(), sorted.end(), value);
                    const auto [first, last] =
                        equal_range_index(std::span<const std::size_t>(sorted), value);
                    EXPECT_EQ(first, static_cast<std::size_t>(lower - sorted.begin()));
                    EXPECT_EQ(last, static_cast<std::size_t>(upper - sorted.begin()));
                }
            }
        }
    }
}

}  // namespace
}  // namespace tarn::detail
