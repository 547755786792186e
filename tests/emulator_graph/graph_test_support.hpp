// Tile images and small helpers shared by the graph emulation tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <vector>

#include "emulator/fabric/strict_exchange.hpp"

namespace tarn::emulator {

inline constexpr std::size_t TILE_SRAM_BYTES = 0xe8000;

// Tile images created on first use, as the emulated card allocates them.
class TileImages {
  public:
    std::span<std::uint8_t> operator()(std::uint16_t tile) {
        auto& image = images_[tile];
        if (image.empty()) {
            image.resize(TILE_SRAM_BYTES);
        }
        return image;
    }
    [[nodiscard]] TileSram callback() {
        return [this](std::uint16_t tile) { return (*this)(tile); };
    }
    [[nodiscard]] const std::map<std::uint16_t, std::vector<std::uint8_t>>& images() const {
        return images_;
    }

  private:
    std::map<std::uint16_t, std::vector<std::uint8_t>> images_;
};

inline bool bitwise_equal(std::span<const float> a, std::span<const float> b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace tarn::emulator
