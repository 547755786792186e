// The streams of an epoch, end to end in one block, and the views that name them.
#include <algorithm>
#include <array>
#include <limits>

#include "tarn/lowering.hpp"

namespace tarn {

// counted_ points at a length word followed by that many words, the layout that append writes. The
// same pointer, including two nulls, is equal without reading; exactly one null is unequal;
// otherwise the word contents are compared.
bool StreamView::operator==(const StreamView& other) const {
    if (counted_ == other.counted_) {
        return true;
    }
    if (counted_ == nullptr || other.counted_ == nullptr) {
        return false;
    }
    return std::ranges::equal(span(), other.span());
}

StreamView shared_inactive_exchange_row() {
    // Built once with the count first and the row after, so the shared view reads and compares
    // like a stream in a block. Its static storage means the view never dangles.
    static constexpr auto COUNTED = [] {
        std::array<std::uint32_t, INACTIVE_EXCHANGE_ROW.size() + 1> counted{};
        counted[0] = static_cast<std::uint32_t>(INACTIVE_EXCHANGE_ROW.size());
        std::ranges::copy(INACTIVE_EXCHANGE_ROW, counted.begin() + 1);
        return counted;
    }();
    return StreamView(COUNTED.data());
}

// The binary search relies on tile_rows ascending strictly by tile, which append enforces. A
// missing tile yields an empty view.
StreamView LoweredExchangeEpoch::find_row(std::uint16_t tile) const {
    auto found = std::lower_bound(
        tile_rows.begin(), tile_rows.end(), tile,
        [](const TileStream& stream, std::uint16_t wanted) { return stream.tile < wanted; });
    if (found == tile_rows.end() || found->tile != tile) {
        return {};
    }
    return found->words;
}

std::vector<std::uint32_t> LoweredExchangeEpoch::row_for(std::uint16_t tile) const {
    const StreamView row = find_row(tile);
    // A tile without its own stream gets a copy of the inactive row, so the result always owns its
    // words.
    if (!row) {
        return {INACTIVE_EXCHANGE_ROW.begin(), INACTIVE_EXCHANGE_ROW.end()};
    }
    return {row.span().begin(), row.span().end()};
}

void TileStreamsBuilder::reserve(std::size_t streams, std::size_t words) {
    starts_.reserve(streams);
    // Each stream also takes one count word ahead of its words.
    block_.reserve(words + streams);
}

Result<void> TileStreamsBuilder::append(std::uint16_t tile, std::span<const std::uint32_t> words) {
    // Strictly ascending: a repeated tile, such as 3 after 3, is rejected as well, which keeps
    // find_row's search exact.
    if (!starts_.empty() && starts_.back().first >= tile) {
        return graph_error("exchange streams are not in ascending tile order");
    }
    // The length must fit in the single 32-bit count word.
    if (words.size() > std::numeric_limits<std::uint32_t>::max()) {
        return graph_error("exchange stream is too long");
    }
    // This stores the offset of the count word rather than a pointer, because block_ can
    // reallocate on later appends. Pointers are made only in finish_into.
    starts_.emplace_back(tile, block_.size());
    block_.push_back(static_cast<std::uint32_t>(words.size()));
    block_.insert(block_.end(), words.begin(), words.end());
    return {};
}

void TileStreamsBuilder::finish_into(LoweredExchangeEpoch& epoch) {
    // The block is frozen inside a shared const vector, so its data no longer moves while
    // epoch.stream_block holds it.
    auto block = std::make_shared<const std::vector<std::uint32_t>>(std::move(block_));
    // Resets the moved-from vector so the builder can be reused.
    block_ = {};
    epoch.tile_rows.clear();
    epoch.tile_rows.reserve(starts_.size());
    for (const auto& [tile, start] : starts_) {
        epoch.tile_rows.push_back(TileStream{tile, StreamView(block->data() + start)});
    }
    starts_.clear();
    epoch.stream_block = std::move(block);
}

}  // namespace tarn
