// The interval set behind the verifier's overlap queries, against a plain scan: answers in
// (begin, id) order, whatever order the intervals came in, with many equal begins, and on
// both sides of the size where sorting switches from comparing to counting.
#include "compiler/verify/active_intervals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace tarn::verify {
namespace {

std::vector<std::size_t> scan(const std::vector<Interval>& sorted, const std::vector<bool>& on,
                              std::uint64_t lo, std::uint64_t hi) {
    std::vector<std::size_t> ids;
    for (std::size_t position = 0; position < sorted.size(); ++position) {
        const Interval& interval = sorted[position];
        if (on[position] && interval.begin < hi && interval.end > lo) {
            ids.push_back(interval.id);
        }
    }
    return ids;
}

TEST(ActiveIntervals, FindsTheSwitchedOnOverlapsInBeginThenIdOrder) {
    std::mt19937_64 random(7);
    for (const std::size_t count : {std::size_t{1}, std::size_t{40}, std::size_t{1000}}) {
        SCOPED_TRACE(testing::Message() << count << " intervals");
        // Begins from few values (so many tie), ids unique but shuffled, some begins past
        // 32 bits.
        std::vector<Interval> intervals;
        for (std::size_t id = 0; id < count; ++id) {
            const std::uint64_t begin = (random() % 64) * 16 + (id % 5 == 0 ? 1ull << 40 : 0);
            intervals.push_back({begin, begin + 1 + random() % 200, id * 3});
        }
        std::ranges::shuffle(intervals, random);
        std::vector<Interval> expected = intervals;
        std::ranges::sort(expected, [](const Interval& a, const Interval& b) {
            return a.begin != b.begin ? a.begin < b.begin : a.id < b.id;
        });

        ActiveIntervals set(std::move(intervals));
        ASSERT_EQ(set.intervals().size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(set.intervals()[i].id, expected[i].id) << i;
        }
        std::vector<bool> on(count, false);
        for (int round = 0; round < 200; ++round) {
            const std::size_t position = random() % count;
            on[position] = !on[position];
            on[position] ? set.switch_on(position) : set.switch_off(position);
            const std::uint64_t lo = (random() % 2 == 0 ? 1ull << 40 : 0) + random() % 1100;
            const std::uint64_t hi = lo + 1 + random() % 300;
            std::vector<std::size_t> found;
            set.find(lo, hi, [&](const Interval& hit) {
                found.push_back(hit.id);
                return false;
            });
            EXPECT_EQ(found, scan(expected, on, lo, hi)) << lo << ".." << hi;
            // Stopping at the first answer.
            std::size_t visits = 0;
            const bool stopped = set.find(lo, hi, [&](const Interval&) {
                ++visits;
                return true;
            });
            EXPECT_EQ(stopped, !found.empty());
            EXPECT_EQ(visits, found.empty() ? 0U : 1U);
            // An empty range overlaps nothing.
            EXPECT_FALSE(set.find(lo, lo, [](const Interval&) { return true; }));
        }
    }
}

}  // namespace
}  // namespace tarn::verify
