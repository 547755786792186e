#include <algorithm>

#include "compiler/memory/occupied.hpp"

namespace tarn::memory_detail {

namespace {

// Returns true when `interval` holds no byte.
constexpr bool is_empty(const OccupiedInterval& interval) noexcept {
    return interval.start >= interval.end;
}

}  // namespace

std::optional<OccupiedInterval> occupied_part(const Allocation& allocation,
                                              std::size_t live_from, std::size_t live_until,
                                              std::uint32_t base, std::uint32_t limit) noexcept {
    if (!lifetimes_overlap(live_from, live_until, allocation.live_from, allocation.live_until)) {
        return std::nullopt;
    }
    const OccupiedInterval bytes = byte_range(allocation);
    const std::uint32_t start = std::max(bytes.start, base);
    const std::uint32_t clipped_end = std::min(bytes.end, limit);
    if (start >= clipped_end) {
        return std::nullopt;
    }
    return OccupiedInterval{start, clipped_end};
}

void normalize_occupied(OccupiedList& list) {
    // An empty interval holds no byte but would keep its start and end in the list, and an
    // end below its predecessor's breaks the ascending ends the searches rely on.
    std::erase_if(list, is_empty);
    std::sort(list.begin(), list.end());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (kept > 0 && list[i].start <= list[kept - 1].end) {
            list[kept - 1].end = std::max(list[kept - 1].end, list[i].end);
        } else {
            list[kept++] = list[i];
        }
    }
    list.resize(kept);
}

namespace {

// Returns true when a block of `size` bytes at `address` ends at or before `bound`.
constexpr bool ends_by(std::uint32_t address, std::uint32_t size, std::uint32_t bound) noexcept {
    return std::uint64_t{address} + size <= bound;
}

// Returns the largest multiple of the power of two `alignment` not above `value`.
constexpr std::uint32_t align_down(std::uint32_t value, std::uint32_t alignment) noexcept {
    return value & ~(alignment - 1);
}

}  // namespace

std::optional<std::uint32_t> place_in_window(std::span<const OccupiedInterval> occupied,
                                             std::uint32_t base, std::uint32_t limit,
                                             std::uint32_t size, std::uint32_t alignment,
                                             MemoryPlacement placement) noexcept {
    // Only the starts are sorted in every valid list: an empty interval may sit anywhere,
    // even inside a block, with an end below its predecessor's. Among the non-empty
    // intervals disjointness makes the ends ascend too, so of those starting below the
    // window only the last one can reach into it. Both searches therefore go by start, and
    // the intervals that reach into the window form one contiguous run; long lists of other
    // arenas are never walked.
    auto first = std::partition_point(occupied.begin(), occupied.end(),
                                      [base](const OccupiedInterval& i) { return i.start < base; });
    for (auto before = first; before != occupied.begin();) {
        --before;
        if (!is_empty(*before)) {
            if (before->end > base) {
                first = before;
            }
            break;
        }
    }
    auto last = std::partition_point(first, occupied.end(),
                                     [limit](const OccupiedInterval& i) { return i.start < limit; });
    const std::span<const OccupiedInterval> inside(first, last);

    if (placement == MemoryPlacement::Low) {
        std::uint32_t cursor = base;
        for (const OccupiedInterval& interval : inside) {
            const std::uint32_t start = std::max(interval.start, base);
            const std::uint32_t end = std::min(interval.end, limit);
            if (start >= end) {
                continue;
            }
            if (cursor < start) {
                // align_u32 saturates at 2^32 - 1, which then fails ends_by.
                const std::uint32_t candidate = align_u32(cursor, alignment);
                if (ends_by(candidate, size, start)) {
                    return candidate;
                }
            }
            cursor = std::max(cursor, end);
        }
        const std::uint32_t candidate = align_u32(cursor, alignment);
        if (ends_by(candidate, size, limit)) {
            return candidate;
        }
        return std::nullopt;
    }

    std::uint32_t cursor = limit;
    for (auto it = inside.rbegin(); it != inside.rend(); ++it) {
        const std::uint32_t start = std::max(it->start, base);
        const std::uint32_t end = std::min(it->end, limit);
        if (start >= end) {
            continue;
        }
        if (end < cursor && cursor >= size) {
            const std::uint32_t candidate = align_down(cursor - size, alignment);
            if (candidate >= end) {
                return candidate;
            }
        }
        cursor = std::min(cursor, start);
    }
    if (cursor >= size) {
        const std::uint32_t candidate = align_down(cursor - size, alignment);
        if (candidate >= base) {
            return candidate;
        }
    }
    return std::nullopt;
}

void record_block(OccupiedList& occupied, std::uint32_t address, std::uint32_t end) {
    // Dropping the empty intervals leaves sorted, disjoint, non-empty intervals, whose ends
    // ascend; the new block then fits between its neighbours without breaking that.
    std::erase_if(occupied, is_empty);
    auto at = std::partition_point(occupied.begin(), occupied.end(),
                                   [address](const OccupiedInterval& i) { return i.start < address; });
    occupied.insert(at, OccupiedInterval{address, end});
}

}  // namespace tarn::memory_detail
