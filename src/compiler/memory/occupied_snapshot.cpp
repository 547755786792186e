#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <vector>

#include "compiler/memory/occupied.hpp"
#include "tarn/memory.hpp"

namespace tarn {

namespace {

// Below this many allocations a fold costs more in per-worker tile tables than it saves.
constexpr std::size_t PARALLEL_COLLECTION_THRESHOLD = 16384;
// Allocations per fold task: large enough that a worker's empty tile table is amortised.
constexpr std::size_t COLLECTION_GRAIN = 4096;

struct SnapshotQuery {
    std::span<const Allocation> allocations;
    std::size_t live_from;
    std::size_t live_until;
    std::uint32_t base;
    std::uint32_t limit;
    // The tiles asked about, one flag per tile of the snapshot; null for all of them.
    const std::vector<bool>* tiles = nullptr;

    // Appends the occupied part of allocations [begin, end) to the lists of their tiles.
    void collect(std::size_t begin, std::size_t end, OccupiedSnapshot& lists) const {
        for (std::size_t i = begin; i < end; ++i) {
            const Allocation& allocation = allocations[i];
            // The snapshot covers tiles 0..tile_count-1 only; storage on other tiles is
            // not on any of them.
            if (std::size_t{allocation.tile} >= lists.size() ||
                (tiles != nullptr && !(*tiles)[allocation.tile])) {
                continue;
            }
            if (auto part =
                    memory_detail::occupied_part(allocation, live_from, live_until, base, limit)) {
                lists[allocation.tile].push_back(*part);
            }
        }
    }
};

// The fold body: each split copy owns its own tile table; join appends the right-hand
// partial after the left one, tile by tile. Order inside a list does not matter because
// every list is sorted by the full (start, end) pair afterwards.
class CollectBody {
public:
    CollectBody(const SnapshotQuery& query, std::size_t tile_count)
        : query_(&query), lists_(tile_count) {}
    CollectBody(CollectBody& other, tbb::split)
        : query_(other.query_), lists_(other.lists_.size()) {}

    void operator()(const tbb::blocked_range<std::size_t>& range) {
        query_->collect(range.begin(), range.end(), lists_);
    }

    void join(CollectBody& right) {
        for (std::size_t tile = 0; tile < lists_.size(); ++tile) {
            OccupiedList& mine = lists_[tile];
            OccupiedList& theirs = right.lists_[tile];
            if (mine.empty()) {
                mine.swap(theirs);
            } else {
                mine.insert(mine.end(), theirs.begin(), theirs.end());
            }
        }
    }

    OccupiedSnapshot take() { return std::move(lists_); }

private:
    const SnapshotQuery* query_;
    OccupiedSnapshot lists_;
};

}  // namespace

OccupiedSnapshot occupied_intervals_by_tile(std::span<const Allocation> allocations,
                                            std::uint16_t tile_count, std::size_t live_from,
                                            std::size_t live_until, std::uint32_t base,
                                            std::uint32_t limit) {
    const SnapshotQuery query{allocations, live_from, live_until, base, limit};
    OccupiedSnapshot lists;
    if (allocations.size() < PARALLEL_COLLECTION_THRESHOLD) {
        lists.resize(tile_count);
        query.collect(0, allocations.size(), lists);
    } else {
        CollectBody body(query, tile_count);
        tbb::parallel_reduce(
            tbb::blocked_range<std::size_t>(0, allocations.size(), COLLECTION_GRAIN), body);
        lists = body.take();
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, lists.size()),
                      [&lists](const tbb::blocked_range<std::size_t>& tiles) {
                          for (std::size_t tile = tiles.begin(); tile < tiles.end(); ++tile) {
                              memory_detail::normalize_occupied(lists[tile]);
                          }
                      });
    return lists;
}

namespace memory_detail {

OccupiedSnapshot occupied_on_tiles(std::span<const Allocation> allocations,
                                   const std::vector<bool>& tiles, std::size_t live_from,
                                   std::size_t live_until, std::uint32_t base,
                                   std::uint32_t limit) {
    const SnapshotQuery query{allocations, live_from, live_until, base, limit, &tiles};
    OccupiedSnapshot lists(tiles.size());
    query.collect(0, allocations.size(), lists);
    merge_occupied_intervals(lists);
    return lists;
}

}  // namespace memory_detail

void merge_occupied_intervals(OccupiedSnapshot& occupied) {
    for (OccupiedList& list : occupied) {
        memory_detail::normalize_occupied(list);
    }
}

}  // namespace tarn
