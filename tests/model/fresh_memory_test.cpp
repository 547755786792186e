#include "compiler/model/fresh_memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarn::detail {
namespace {

// Fills values[i] = i * 2654435761 so any zeroed or moved page shows.
std::vector<std::uint64_t> patterned(std::size_t count) {
    std::vector<std::uint64_t> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = i * 2654435761U;
    }
    return values;
}

bool still_patterned(const std::vector<std::uint64_t>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] != i * 2654435761U) {
            return false;
        }
    }
    return true;
}

// The advice must never change memory that already holds data: ranges that start and end
// inside pages, span huge-page boundaries, or are too small or empty to act on.
TEST(PrepareForWriting, LeavesWrittenMemoryAsItWas) {
    std::vector<std::uint64_t> values = patterned(std::size_t{1} << 20);  // 8 MiB
    auto* bytes = reinterpret_cast<std::byte*>(values.data());
    const std::size_t total = values.size() * sizeof(std::uint64_t);
    struct Range {
        std::size_t offset, size;
    };
    const Range ranges[] = {{0, total},
                            {3, total - 5},
                            {4093, 70'000},
                            {1, 4095},
                            {8192, 16384},
                            {100, 0},
                            {total / 2 - 7, (std::size_t{4} << 20) + 11}};
    for (const Range& range : ranges) {
        SCOPED_TRACE(testing::Message() << range.offset << " + " << range.size);
        prepare_for_writing(bytes + range.offset, range.size);
        EXPECT_TRUE(still_patterned(values));
    }
    prepare_for_writing(nullptr, 1 << 20);
}

// Ranges large enough to be faulted in by several workers, split at piece boundaries
// that fall inside pages.
TEST(PrepareForWriting, LeavesLargeWrittenRangesAsTheyWere) {
    std::vector<std::uint64_t> values = patterned(std::size_t{5} << 20);  // 40 MiB
    auto* bytes = reinterpret_cast<std::byte*>(values.data());
    const std::size_t total = values.size() * sizeof(std::uint64_t);
    prepare_for_writing(bytes, total);
    EXPECT_TRUE(still_patterned(values));
    prepare_for_writing(bytes + 4097, total - 3 * 4096 - 5);
    EXPECT_TRUE(still_patterned(values));
}

TEST(ReserveForWriting, KeepsElementsAndReservesWhatWasAsked) {
    std::vector<std::uint64_t> values = patterned(1000);
    reserve_for_writing(values, 200'000);
    EXPECT_GE(values.capacity(), 200'000U);
    EXPECT_TRUE(still_patterned(values));
    // Asking for less than is held changes nothing.
    const std::size_t capacity = values.capacity();
    reserve_for_writing(values, 10);
    EXPECT_EQ(values.capacity(), capacity);
    EXPECT_TRUE(still_patterned(values));

    std::vector<std::uint64_t> empty;
    reserve_for_writing(empty, 0);
    EXPECT_TRUE(empty.empty());
}

TEST(ResizeForWriting, KeepsElementsAndValueInitialisesTheRest) {
    std::vector<std::uint64_t> values = patterned(1000);
    resize_for_writing(values, 300'000);
    ASSERT_EQ(values.size(), 300'000U);
    EXPECT_TRUE(std::equal(values.begin(), values.begin() + 1000, patterned(1000).begin()));
    EXPECT_TRUE(std::all_of(values.begin() + 1000, values.end(),
                            [](std::uint64_t value) { return value == 0; }));
    resize_for_writing(values, 10);
    EXPECT_EQ(values, patterned(10));
}

}  // namespace
}  // namespace tarn::detail
