#include "compiler/model/radix_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace tarn::detail {
namespace {

struct Record {
    std::uint64_t key{};
    std::size_t order{};
    bool operator==(const Record&) const = default;
};

// Keys spread over few or many bytes, with the top byte set or not, and many equal keys:
// the same order as a stable sort by the key, equal keys in their order.
TEST(RadixSort, MatchesAStableSortByTheKey) {
    std::mt19937_64 random(3);
    const std::vector<std::uint64_t> masks{0x0, 0x7, 0xFFFF, 0xFF00FF00, ~std::uint64_t{0}};
    for (const std::uint64_t mask : masks) {
        for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{700}}) {
            SCOPED_TRACE(testing::Message() << std::hex << mask << std::dec << ", " << count);
            std::vector<Record> records;
            for (std::size_t i = 0; i < count; ++i) {
                records.push_back({(random() & mask) | (mask == 0x7 ? 1ull << 63 : 0), i});
            }
            std::vector<Record> expected = records;
            std::ranges::stable_sort(expected, {}, &Record::key);
            std::vector<Record> scratch;
            radix_sort(records, scratch, [](const Record& record) { return record.key; });
            EXPECT_EQ(records, expected);
        }
    }
}

}  // namespace
}  // namespace tarn::detail
