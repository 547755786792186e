// Internal access to the element formats for the kernels' hot loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarn {

enum class MatrixFormat : std::uint8_t;

// Returns the format's name ("A16", ...).
[[nodiscard]] const char* format_name(MatrixFormat format) noexcept;

// Returns the 65536-entry binary16-to-float table (index = the binary16 bits).
[[nodiscard]] const float* f16_decode_table() noexcept;

namespace emulator {

// Unaligned little-endian access to an SRAM image; the host is little-endian like the tile.
inline std::uint16_t load_u16(const std::uint8_t* at) noexcept {
    std::uint16_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}
inline void store_u16(std::uint8_t* at, std::uint16_t value) noexcept {
    std::memcpy(at, &value, sizeof value);
}
inline float load_f32(const std::uint8_t* at) noexcept {
    float value;
    std::memcpy(&value, at, sizeof value);
    return value;
}
inline void store_f32(std::uint8_t* at, float value) noexcept {
    std::memcpy(at, &value, sizeof value);
}

// Byte offset of element (row, column) of a block of `rows` rows stored in panels of
// `panel_columns` columns, each panel row by row.
inline std::size_t panel_offset(std::size_t row, std::size_t column, std::size_t rows,
                                std::size_t panel_columns, std::size_t element_bytes) noexcept {
    const std::size_t panel = column / panel_columns;
    return (panel * rows * panel_columns + row * panel_columns + column % panel_columns) *
           element_bytes;
}

}  // namespace emulator
}  // namespace tarn
