/*
 * Shared helpers for the GEMM composers, all working on per-tile occupied lists that are kept
 * sorted and disjoint. arena_span finds the address range covering every arena; insert_merged adds
 * an interval while keeping a list sorted and disjoint, and reserve_exchange_window uses it to
 * block the exchange window on every tile. next_tensor_after picks the first unused tensor ID.
 * StagingCursors gives out per-tile staging addresses from the exchange window base upward, each
 * advance rounded up to 32 bytes, and fails once the window is full.
 */
#include "compiler/gemm/compose/compose_support.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "compiler/model/schedule_tensors.hpp"
#include "tarn/checked.hpp"

namespace tarn::gemm_detail {

// Smallest base and largest limit across both lists, so any gaps between arenas fall inside the
// span; returns nullopt when both lists are empty.
std::optional<ArenaSpan> arena_span(std::span<const MemoryArena> first,
                                    std::span<const MemoryArena> second) {
    std::optional<ArenaSpan> span;
    for (const auto arenas : {first, second}) {
        for (const MemoryArena& arena : arenas) {
            if (!span) {
                span = ArenaSpan{arena.base, arena.limit};
            } else {
                span->base = std::min(span->base, arena.base);
                span->limit = std::max(span->limit, arena.limit);
            }
        }
    }
    return span;
}

// Touching intervals are merged as well as overlapping ones; for example, inserting [16, 32) into
// [0, 16), [32, 48) gives a single [0, 48).
void insert_merged(OccupiedList& list, OccupiedInterval interval) {
    if (interval.start >= interval.end) {
        return;
    }
    // The first interval that ends at or after the new start is the first one that can
    // overlap or touch it; the ends ascend because the list is sorted and disjoint.
    auto first = std::partition_point(list.begin(), list.end(), [&](const OccupiedInterval& i) {
        return i.end < interval.start;
    });
    auto last = first;
    while (last != list.end() && last->start <= interval.end) {
        interval.start = std::min(interval.start, last->start);
        interval.end = std::max(interval.end, last->end);
        ++last;
    }
    if (first == last) {
        list.insert(first, interval);
        return;
    }
    *first = interval;
    list.erase(first + 1, last);
}

// The window is clipped to [base, limit); if the two do not overlap, nothing is reserved.
void reserve_exchange_window(OccupiedSnapshot& occupied, std::uint32_t base, std::uint32_t limit) {
    const std::uint32_t start = std::max(base, TARN21_EXCHANGE_WINDOW_BASE);
    const std::uint32_t end = std::min(limit, TARN21_EXCHANGE_WINDOW_LIMIT);
    if (start >= end) {
        return;
    }
    for (OccupiedList& list : occupied) {
        insert_merged(list, OccupiedInterval{start, end});
    }
}

// Returns 1 for a schedule with no allocations, and nullopt if the largest ID has no successor.
std::optional<std::size_t> next_tensor_after(const Schedule& schedule) {
    if (schedule.allocations.empty()) {
        return std::size_t{1};
    }
    return checked_add(detail::largest_tensor(schedule.allocations), std::size_t{1});
}

StagingCursors::StagingCursors(std::uint16_t tile_count, std::string_view overflow,
                               std::string_view exhausted)
    : cursors_(tile_count, TARN21_EXCHANGE_WINDOW_BASE),
      overflow_(overflow),
      exhausted_(exhausted) {}

// The tile index is not range-checked, so callers must pass a tile below the count given to the
// constructor; the returned address is the cursor before it advances.
Result<std::uint32_t> StagingCursors::take(std::uint16_t tile, std::uint32_t bytes) {
    std::uint32_t& cursor = cursors_[tile];
    const auto end = checked_add(cursor, bytes);
    if (!end) {
        return memory_error(std::string(overflow_));
    }
    // align_u32 saturates instead of wrapping, which then fails the window check.
    const std::uint32_t advanced = align_u32(*end, 32);
    if (advanced > TARN21_EXCHANGE_WINDOW_LIMIT) {
        return memory_error(fmt::format(fmt::runtime(exhausted_), tile));
    }
    const std::uint32_t address = cursor;
    cursor = advanced;
    return address;
}

}  // namespace tarn::gemm_detail
