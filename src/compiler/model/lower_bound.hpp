// A lower bound for the hot searches of the verifier and the lowering over small sorted
// arrays.
#pragma once

#include <cstddef>
#include <span>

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

}  // namespace tarn::detail
