// The --plot picture: a tiles x phases heat map of live SRAM bytes above one tile's memory
// map (address against phase, one rectangle per allocation, staging in its own colour).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "figures.hpp"
#include "tarn/schedule.hpp"

namespace tarn::tool {

enum class PictureFormat { Svg, Png };

// Returns the format named by the file's extension (.svg or .png, any case), or the error
// text for any other name.
std::expected<PictureFormat, std::string> picture_format(const std::string& path);

// Draws the picture of `schedule` into `path`. More tiles or phases than the heat map has
// pixels are gathered into bins showing their largest value, so whole-card plans draw as
// fast as small ones.
std::expected<void, std::string> draw_memory_picture(const std::string& path, PictureFormat format,
                                                     const Schedule& schedule,
                                                     const LiveBytes& live, std::uint16_t tile,
                                                     const std::string& title);

// Releases the font and glyph caches drawing filled, so a program that drew pictures ends
// with nothing left allocated. Call once, after the last picture.
void release_picture_caches();

}  // namespace tarn::tool
