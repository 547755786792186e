// Tile lists written by people: "0-7,100,200-203".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::tool {

// Returns the tiles named by `text`, ascending without repeats, each below `tile_count`;
// an empty text names every tile.
std::expected<std::vector<std::uint16_t>, std::string> parse_tile_set(std::string_view text,
                                                                      std::uint16_t tile_count);

}  // namespace tarn::tool
