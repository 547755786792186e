// Bucketing a long list by a small key in pieces side by side: two counting passes (count,
// then place) over pieces of the list, each piece with its own counts per bucket, so that no
// worker waits for another and every bucket still lists its values in list order.
#pragma once

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "compiler/model/fresh_memory.hpp"

namespace tarn::detail {

// Pieces a list is cut into: enough for every worker to find one while others finish, few
// enough that the per-piece counts stay small beside the buckets.
inline constexpr std::size_t PIECE_COUNT = 32;

// Calls body(piece) for every piece, side by side when `parallel`.
template <class Body>
void for_pieces(std::size_t pieces, bool parallel, Body&& body) {
    if (parallel && pieces > 1) {
        tbb::parallel_for(std::size_t{0}, pieces, body);
    } else {
        for (std::size_t piece = 0; piece < pieces; ++piece) {
            body(piece);
        }
    }
}

// Per piece and bucket, first how many values the piece puts in the bucket, then where the
// next of them goes. A bucket's values from earlier pieces come first, so the buckets come
// out as one pass in order would fill them, however the pieces are run.
class PieceCursors {
  public:
    PieceCursors(std::size_t pieces, std::size_t buckets)
        : buckets_(buckets), cells_(pieces * buckets) {}

    [[nodiscard]] std::size_t* of(std::size_t piece) { return cells_.data() + piece * buckets_; }

    // Turns the counts into the buckets' starts (`begin`, one more than the buckets) and
    // every piece's first place in each bucket.
    void place(std::vector<std::size_t>& begin) {
        begin.assign(buckets_ + 1, 0);
        const std::size_t pieces = buckets_ == 0 ? 0 : cells_.size() / buckets_;
        for (std::size_t bucket = 0; bucket < buckets_; ++bucket) {
            std::size_t count = 0;
            for (std::size_t piece = 0; piece < pieces; ++piece) {
                std::size_t& cell = cells_[piece * buckets_ + bucket];
                const std::size_t piece_count = cell;
                cell = count;
                count += piece_count;
            }
            begin[bucket + 1] = begin[bucket] + count;
        }
        for (std::size_t piece = 0; piece < pieces; ++piece) {
            for (std::size_t bucket = 0; bucket < buckets_; ++bucket) {
                cells_[piece * buckets_ + bucket] += begin[bucket];
            }
        }
    }

  private:
    std::size_t buckets_;
    std::vector<std::size_t> cells_;
};

// Buckets the positions 0 .. count - 1 by key(position), a bucket below `buckets` or
// `buckets` itself for none: bucket b holds positions[begin[b] .. begin[b + 1]), ascending.
// With `parallel` the list is counted and placed in pieces side by side; the result is the
// same.
template <class Key>
void bucket_positions(std::size_t count, std::size_t buckets, bool parallel, Key key,
                      std::vector<std::size_t>& begin, std::vector<std::size_t>& positions) {
    const std::size_t pieces = parallel ? std::min(PIECE_COUNT, count) : 1;
    // Calls visit(bucket, position) for the piece's positions that have a bucket.
    auto each_in_piece = [&](std::size_t piece, auto&& visit) {
        const std::size_t first = count / pieces * piece;
        const std::size_t last = piece + 1 == pieces ? count : count / pieces * (piece + 1);
        for (std::size_t position = first; position < last; ++position) {
            if (const std::size_t bucket = key(position); bucket < buckets) {
                visit(bucket, position);
            }
        }
    };
    PieceCursors cursors(std::max<std::size_t>(pieces, 1), buckets);
    for_pieces(pieces, parallel, [&](std::size_t piece) {
        std::size_t* counts = cursors.of(piece);
        each_in_piece(piece, [&](std::size_t bucket, std::size_t) { ++counts[bucket]; });
    });
    cursors.place(begin);
    resize_for_writing(positions, begin.back());
    for_pieces(pieces, parallel, [&](std::size_t piece) {
        std::size_t* cursor = cursors.of(piece);
        each_in_piece(piece, [&](std::size_t bucket, std::size_t position) {
            positions[cursor[bucket]++] = position;
        });
    });
}

}  // namespace tarn::detail
