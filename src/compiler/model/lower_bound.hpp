// A lower bound for the hot searches of the verifier and the lowering over small sorted
// arrays.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>

namespace tarn::detail {

// Returns the index of the first element of `sorted` not less than `value` (its size when
// there is none). Every step halves the range with a conditional move rather than a branch,
// so a search costs no mispredictions however the values fall.
template <class T>
std::size_t lower_bound_index(std::span<const T> sorted, const T& value) {
    if (sorted.empty()) {
        return 0;
    }
    const T* base = sorted.data();
    std::size_t length = sorted.size();
    while (length > 1) {
        const std::size_t half = length / 2;
        base = base[half - 1] < value ? base + half : base;
        length -= half;
    }
    return static_cast<std::size_t>(base - sorted.data()) + (*base < value ? 1 : 0);
}

// Returns the index range [first, last) of the elements of `sorted` equal to `value`. The
// equal elements are usually one or two, so they are walked; a run longer than a few is
// searched for its end instead, so that a long run costs no more than a search.
template <class T>
std::pair<std::size_t, std::size_t> equal_range_index(std::span<const T> sorted, const T& value) {
    constexpr std::size_t WALK = 4;
    const std::size_t first = lower_bound_index(sorted, value);
    std::size_t last = first;
    while (last < sorted.size() && last - first < WALK && sorted[last] == value) {
        ++last;
    }
    if (last - first == WALK) {
        last = static_cast<std::size_t>(
            std::upper_bound(sorted.begin() + static_cast<std::ptrdiff_t>(last), sorted.end(),
                             value) -
            sorted.begin());
    }
    return {first, last};
}

}  // namespace tarn::detail
