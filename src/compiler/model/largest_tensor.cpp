/*
 * Finds the largest tensor number in an allocation list. Short lists are scanned on the calling
 * thread, and long ones are split into TBB ranges whose maxima are combined. Both paths start from
 * 0, so an empty list returns 0.
 */
#include "compiler/model/largest_tensor.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>

namespace tarn::detail {

namespace {

// Below this many allocations the list is searched on the calling thread.
constexpr std::size_t PARALLEL_MIN = 65536;
// TBB stops splitting ranges at about this many allocations, so each task scans enough to outweigh
// its scheduling cost.
constexpr std::size_t GRAIN = 16384;

std::size_t largest_in(std::span<const Allocation> allocations, std::size_t first, std::size_t last,
                       std::size_t largest) {
    for (std::size_t i = first; i < last; ++i) {
        largest = std::max(largest, allocations[i].tensor.value);
    }
    return largest;
}

}  // namespace

std::size_t largest_tensor(std::span<const Allocation> allocations) {
    if (allocations.size() < PARALLEL_MIN) {
        return largest_in(allocations, 0, allocations.size(), 0);
    }
    // max is associative and 0 is its identity, so the result is the same however TBB splits and
    // joins the ranges.
    return tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, allocations.size(), GRAIN), std::size_t{0},
        [&](const tbb::blocked_range<std::size_t>& range, std::size_t largest) {
            return largest_in(allocations, range.begin(), range.end(), largest);
        },
        [](std::size_t a, std::size_t b) { return std::max(a, b); });
}

}  // namespace tarn::detail
