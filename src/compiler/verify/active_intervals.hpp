// A fixed set of half-open intervals of which any subset is switched on, answering "which
// switched-on intervals overlap [lo, hi)" in O((k + 1) log n) for k answers.
//
// The intervals are sorted by start once; a segment tree over that order keeps, per node,
// the largest end among its switched-on intervals. The ones that start before `hi` form a
// prefix, and within it a subtree whose largest end is not past `lo` holds no answer, so the
// walk only descends where an answer is. Overlapping intervals (views nested in their
// containers) cost nothing extra, which a map keyed by start alone could not promise.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "compiler/model/lower_bound.hpp"
#include "compiler/model/radix_sort.hpp"

namespace tarn::verify {

struct Interval {
    std::uint64_t begin{};
    std::uint64_t end{};
    // The caller's identifier, handed back by find.
    std::size_t id{};
};

class ActiveIntervals {
  public:
    ActiveIntervals() = default;
    // Takes the intervals (each non-empty), sorts them by (begin, id) and switches all off.
    explicit ActiveIntervals(std::vector<Interval> intervals) { assign(std::move(intervals)); }

    // Replaces the intervals as the constructor takes them, keeping the buffers (and
    // handing the previous intervals' buffer back through `intervals`).
    void assign(std::vector<Interval>&& intervals) {
        intervals_.swap(intervals);
        sort_intervals();
        begins_.clear();
        for (const Interval& interval : intervals_) {
            begins_.push_back(interval.begin);
        }
        leaves_ = std::bit_ceil(std::max<std::size_t>(intervals_.size(), 1));
        max_end_.assign(2 * leaves_, 0);
    }

    // Returns the intervals in position order.
    [[nodiscard]] const std::vector<Interval>& intervals() const noexcept { return intervals_; }

    void switch_on(std::size_t position) noexcept { set(position, intervals_[position].end); }
    void switch_off(std::size_t position) noexcept { set(position, 0); }

    // Calls visit(interval) for switched-on intervals with begin < hi and end > lo, in
    // position order, until visit returns true; returns whether one did.
    template <class Visit>
    bool find(std::uint64_t lo, std::uint64_t hi, Visit&& visit) const {
        const std::size_t prefix =
            detail::lower_bound_index(std::span<const std::uint64_t>(begins_), hi);
        if (prefix == 0 || lo >= hi) {
            return false;
        }
        // Depth first, leftmost first, without recursion: the way down goes left wherever
        // an answer can be and leaves the right siblings worth a look on the stack, so the
        // next one popped is the next in position order. A subtree is worth a look when its
        // largest end is past `lo` and its first interval starts before `hi`.
        const std::size_t limit = leaves_ + prefix;
        const auto leaf_depth = static_cast<std::size_t>(std::countr_zero(leaves_));
        std::array<std::size_t, 64> pending;
        std::size_t top = 0;
        if (max_end_[1] > lo) {
            pending[top++] = 1;
        }
        while (top != 0) {
            std::size_t node = pending[--top];
            while (node < leaves_) {
                const std::size_t left = 2 * node;
                const std::size_t right = left + 1;
                const std::size_t depth = std::bit_width(right) - 1;
                if ((right << (leaf_depth - depth)) < limit && max_end_[right] > lo) {
                    pending[top++] = right;
                }
                node = max_end_[left] > lo ? left : 0;
                if (node == 0) {
                    break;
                }
            }
            if (node != 0 && visit(intervals_[node - leaves_])) {
                return true;
            }
        }
        return false;
    }

  private:
    // Below this many intervals comparing is cheaper than counting.
    static constexpr std::size_t RADIX_MIN = 256;

    // Sorts by (begin, id): a tile's thousands of intervals by counting, the ids first and
    // then the begins, each pass stable.
    void sort_intervals() {
        if (intervals_.size() < RADIX_MIN) {
            std::ranges::sort(intervals_, [](const Interval& a, const Interval& b) {
                return a.begin != b.begin ? a.begin < b.begin : a.id < b.id;
            });
            return;
        }
        detail::radix_sort(intervals_, sorted_,
                           [](const Interval& interval) { return std::uint64_t{interval.id}; });
        detail::radix_sort(intervals_, sorted_,
                           [](const Interval& interval) { return interval.begin; });
    }

    void set(std::size_t position, std::uint64_t end) noexcept {
        std::size_t node = leaves_ + position;
        max_end_[node] = end;
        for (node /= 2; node >= 1; node /= 2) {
            const std::uint64_t value = std::max(max_end_[2 * node], max_end_[2 * node + 1]);
            // Nodes above one that keeps its value keep theirs.
            if (max_end_[node] == value) {
                break;
            }
            max_end_[node] = value;
        }
    }

    std::vector<Interval> intervals_;
    // Scratch of the sort.
    std::vector<Interval> sorted_;
    // The begins again, contiguous: every query starts with a binary search over them.
    std::vector<std::uint64_t> begins_;
    std::size_t leaves_{1};
    // Node 1 is the root; leaf i is node leaves_ + i; 0 means nothing switched on below.
    std::vector<std::uint64_t> max_end_;
};

}  // namespace tarn::verify
