// Helpers shared by the exchange tests: reading rows back as timelines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>

#include "tarn/exchange.hpp"

namespace tarn::exchange::testing {

// Returns the length of `words` in cycles; fails the test on overflow.
inline std::uint32_t cycles_of(std::span<const std::uint32_t> words) {
    const Result<std::uint32_t> cycles = plan_event_cycles(words);
    EXPECT_TRUE(cycles.has_value()) << cycles.error();
    return cycles.value_or(0);
}

// Returns the cycle at which the first word of `kind` starts, or -1 if there is none.
inline std::int64_t start_of_first(std::span<const std::uint32_t> words, WordKind kind) {
    std::int64_t cycle = 0;
    for (const std::uint32_t word : words) {
        if (word_kind(word) == kind) {
            return cycle;
        }
        cycle += instruction_advance(word);
    }
    return -1;
}

// Returns whether `row` is executable: the entry word, timed words only, the return word,
// then nothing but zero padding.
inline bool is_executable(const Row& row) {
    if (row[0] != ENTRY_WORD) {
        return false;
    }
    const auto end = std::find(row.begin() + 1, row.end(), RETURN_WORD);
    if (end == row.end()) {
        return false;
    }
    const bool body_timed = std::all_of(row.begin() + 1, end, [](std::uint32_t word) {
        return word_kind(word) != WordKind::Other;
    });
    const bool padded =
        std::all_of(end + 1, row.end(), [](std::uint32_t word) { return word == 0; });
    return body_timed && padded;
}

// Checks that `result` failed with exactly `expected`.
template <class T>
void expect_error(const Result<T>& result, const ExchangeError& expected) {
    ASSERT_FALSE(result.has_value()) << "expected " << expected;
    EXPECT_EQ(result.error(), expected) << result.error();
}

}  // namespace tarn::exchange::testing
