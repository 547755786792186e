/*
 * Parses a comma-separated tile list in which each item is one tile or an inclusive "first-last"
 * range. Each bound is checked against tile_count - 1 by parse_size, and each range is expanded.
 * The result is then sorted and repeats are removed. Empty text yields every tile in order.
 */
#include "tile_set.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "options.hpp"

namespace tarn::tool {

std::expected<std::vector<std::uint16_t>, std::string> parse_tile_set(std::string_view text,
                                                                      std::uint16_t tile_count) {
    std::vector<std::uint16_t> tiles;
    if (text.empty()) {
        for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
            tiles.push_back(tile);
        }
        return tiles;
    }
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        // The last item has no comma, so the text empties and the loop ends. A trailing comma also
        // ends it without another item.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const std::size_t dash = item.find('-');
        // With tile_count 0 this bound wraps to the largest value, which is why the check below
        // rejects a zero tile count on its own.
        const auto first = parse_size(item.substr(0, dash), tile_count - 1ull);
        const auto last = dash == std::string_view::npos
                              ? first
                              : parse_size(item.substr(dash + 1), tile_count - 1ull);
        // A reversed range is refused: "5-3" fails, while "2-4" gives 2, 3 and 4.
        if (tile_count == 0 || !first || !last || *last < *first) {
            return std::unexpected(
                fmt::format("--tiles-shown: \"{}\" is not a tile or range of tiles below {}", item,
                            tile_count));
        }
        for (std::uint64_t tile = *first; tile <= *last; ++tile) {
            tiles.push_back(static_cast<std::uint16_t>(tile));
        }
    }
    // Overlapping items such as "0-3,2-5" come out once each, as 0 through 5.
    std::sort(tiles.begin(), tiles.end());
    tiles.erase(std::unique(tiles.begin(), tiles.end()), tiles.end());
    return tiles;
}

}  // namespace tarn::tool
