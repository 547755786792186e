// Collecting from a long list of records in pieces side by side: planners look through
// every allocation of a schedule many times per block, most of it for a handful of hits.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace tarn::detail {

// Below this many records a list is searched on the calling thread.
inline constexpr std::size_t PARALLEL_COLLECT_MIN = 65536;

// Calls collect(first, last, found) over pieces of [0, count) and returns what they found
// joined in list order by join(left, right) (the left piece's findings, then the right's):
// the same as one call over the whole list, however it was split.
template <class Found, class Collect, class Join>
Found collect_in_order(std::size_t count, Collect&& collect, Join&& join) {
    const tbb::blocked_range<std::size_t> all(0, count);
    auto search = [&](const tbb::blocked_range<std::size_t>& range, Found found) {
        collect(range.begin(), range.end(), found);
        return found;
    };
    if (count < PARALLEL_COLLECT_MIN) {
        return search(all, Found{});
    }
    return tbb::parallel_reduce(all, Found{}, search, [&](Found left, Found right) {
        join(left, std::move(right));
        return left;
    });
}

// Appends `right` to `left`.
template <class T>
void append_to(std::vector<T>& left, std::vector<T>&& right) {
    if (left.empty()) {
        left = std::move(right);
    } else {
        left.insert(left.end(), right.begin(), right.end());
    }
}

}  // namespace tarn::detail
