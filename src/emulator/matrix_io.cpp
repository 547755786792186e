/*
 * Moves a row-major host matrix of floats into and out of blocks of tile SRAM on an EmulatedCard,
 * converting each element to or from the block's storage format. load_blocks and read_blocks first
 * check the matrix shape and each block's placement through block_bytes, then place each element
 * with element_offset (panel order for A16 and A8, row-major otherwise) and write or read each
 * block's bytes whole. read_blocks also requires that some block cover every element, and where
 * blocks overlap it keeps the first block's copy. The row-shard entry points turn full-width
 * shards into blocks and reuse the same two paths.
 */
#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "emulator/element_formats.hpp"
#include "tarn/checked.hpp"
#include "tarn/emulate.hpp"

namespace tarn {

namespace {

using emulator::load_f32;
using emulator::load_u16;
using emulator::panel_offset;
using emulator::store_f32;
using emulator::store_u16;

// Columns per panel of the panelled formats. Zero marks a row-major format, and both
// element_offset and block_bytes test for it.
std::size_t panel_columns(MatrixFormat format) noexcept {
    switch (format) {
        case MatrixFormat::A16:
            return 16;
        case MatrixFormat::A8:
            return 8;
        default:
            return 0;
    }
}

// Returns the byte offset of element (row, column) of a block of `rows` x `columns`.
std::size_t element_offset(MatrixFormat format, std::size_t row, std::size_t column,
                           std::size_t rows, std::size_t columns) noexcept {
    // A panelled element goes through panel_offset with the block's own row count, not the
    // matrix's, so each block is laid out on its own.
    const std::size_t panel = panel_columns(format);
    if (panel != 0) {
        return panel_offset(row, column, rows, panel, element_bytes(format));
    }
    // Row-major formats: F32 element (2, 3) of a block 8 columns wide lies at (2 * 8 + 3) * 4 = 76
    // bytes.
    return (row * columns + column) * element_bytes(format);
}

// Checks that `block` lies inside the matrix and suits `format`; returns its byte size.
EmulationResult<std::uint32_t> block_bytes(const BlockPlacement& block, std::size_t rows,
                                           std::size_t columns, MatrixFormat format) {
    // The sums are taken in size_t. A block may end exactly at the matrix's last row or column, so
    // a start of 56 with 8 rows fits a 64-row matrix.
    if (std::size_t{block.row_start} + block.rows > rows ||
        std::size_t{block.column_start} + block.columns > columns) {
        return emulation_error(fmt::format(
            "block ({}, {}) on tile {} covers rows {}..{} and columns {}..{} of a {} x {} matrix",
            block.block_row, block.block_column, block.tile, block.row_start,
            block.row_start + block.rows, block.column_start, block.column_start + block.columns,
            rows, columns));
    }
    const std::size_t panel = panel_columns(format);
    // Panelled blocks must hold whole panels. An A16 block of 40 columns fails because 40 % 16 =
    // 8, while one of 48 columns passes.
    if (panel != 0 && block.columns % panel != 0) {
        return emulation_error(
            fmt::format("block ({}, {}) on tile {}: {} columns are not whole "
                        "{}-column panels of {}",
                        block.block_row, block.block_column, block.tile, block.columns, panel,
                        format_name(format)));
    }
    // The size is formed in 64 bits first, for example 64 x 48 elements of 2 bytes is 6144. narrow
    // then rejects a size beyond the 32-bit range instead of truncating it.
    const std::uint64_t bytes = std::uint64_t{block.rows} * block.columns * element_bytes(format);
    auto narrowed = narrow<std::uint32_t>(bytes);
    if (!narrowed) {
        return emulation_error(fmt::format("block ({}, {}) on tile {} is too large",
                                           block.block_row, block.block_column, block.tile));
    }
    return *narrowed;
}

EmulationResult<void> check_matrix(std::size_t size, std::size_t rows, std::size_t columns) {
    // checked_mul fails on overflow, so a huge shape is reported as a mismatch rather than
    // wrapping to a small product that might equal `size`.
    auto elements = checked_mul(rows, columns);
    if (!elements || *elements != size) {
        return emulation_error(
            fmt::format("a host matrix of {} elements is not {} x {}", size, rows, columns));
    }
    return {};
}

BlockPlacement shard_block(const RowShardPlacement& shard, std::size_t index) {
    // A shard spans the full width, so its block column and column start are zero and its columns
    // are the shard's. Its block row is the shard's position in the list, cut to its low 16 bits,
    // which block_bytes prints in its messages.
    return BlockPlacement{shard.tensor,
                          shard.tile,
                          shard.address,
                          static_cast<std::uint16_t>(index & 0xffffU),
                          0,
                          shard.row_start,
                          shard.rows,
                          0,
                          shard.columns};
}

EmulationResult<std::vector<BlockPlacement>> shard_blocks(std::span<const RowShardPlacement> shards,
                                                          std::size_t columns) {
    std::vector<BlockPlacement> blocks;
    blocks.reserve(shards.size());
    for (std::size_t i = 0; i < shards.size(); ++i) {
        // Each shard must be exactly as wide as the matrix, because its block starts at column
        // zero.
        if (shards[i].columns != columns) {
            return emulation_error(
                fmt::format("row shard at row {} on tile {} has {} columns, the matrix {}",
                            shards[i].row_start, shards[i].tile, shards[i].columns, columns));
        }
        blocks.push_back(shard_block(shards[i], i));
    }
    return blocks;
}

}  // namespace

EmulationResult<void> load_blocks(EmulatedCard& card, std::span<const float> matrix,
                                  std::size_t rows, std::size_t columns,
                                  std::span<const BlockPlacement> blocks, MatrixFormat format,
                                  std::int8_t scale) {
    // The span must hold exactly rows x columns values, checked before any block is written, so a
    // wrong size writes nothing.
    if (auto checked = check_matrix(matrix.size(), rows, columns); !checked) {
        return checked;
    }
    std::vector<std::uint8_t> bytes;
    for (const BlockPlacement& block : blocks) {
        auto size = block_bytes(block, rows, columns, format);
        if (!size) {
            return std::unexpected(size.error());
        }
        // assign resizes the reused buffer to this block and zeroes it, so no bytes of an earlier
        // block carry over.
        bytes.assign(*size, 0);
        for (std::size_t r = 0; r < block.rows; ++r) {
            for (std::size_t c = 0; c < block.columns; ++c) {
                const std::size_t row = block.row_start + r;
                const std::size_t column = block.column_start + c;
                // The host matrix is row-major over the full width. Element (row, column) sits at
                // row * columns + column, whatever block it lands in.
                const float value = matrix[row * columns + column];
                std::uint8_t* at =
                    bytes.data() + element_offset(format, r, c, block.rows, block.columns);
                switch (format) {
                    case MatrixFormat::F32:
                    // A8 holds FP32 values like F32, only in panel order.
                    case MatrixFormat::A8:
                        store_f32(at, value);
                        break;
                    case MatrixFormat::F16:
                    case MatrixFormat::A16:
                        // F16 and A16 hold the value rounded to binary16 bits.
                        store_u16(at, float_to_f16(value));
                        break;
                    case MatrixFormat::F8F143: {
                        // The value is scaled by 2^-scale before encoding, so 3.0 with scale 1 is
                        // encoded as 1.5. A value with no encoding stops the load and names its
                        // position.
                        auto encoded = float_to_f143(std::ldexp(value, -scale));
                        if (!encoded) {
                            return emulation_error(fmt::format(
                                "value {} at row {}, column {} has no f143 encoding with "
                                "scale {}",
                                value, row, column, scale));
                        }
                        *at = *encoded;
                        break;
                    }
                }
            }
        }
        // Each block is written whole only after all its elements convert. An error in a later
        // block leaves the earlier blocks already written on the card.
        if (auto written = card.write(block.tile, block.address, bytes); !written) {
            return written;
        }
    }
    return {};
}

EmulationResult<std::vector<float>> read_blocks(const EmulatedCard& card, std::size_t rows,
                                                std::size_t columns,
                                                std::span<const BlockPlacement> blocks,
                                                MatrixFormat format, std::int8_t scale) {
    // checked_mul guards the sizes of the result and of the coverage map.
    auto elements = checked_mul(rows, columns);
    if (!elements) {
        return emulation_error(fmt::format("a {} x {} matrix is too large", rows, columns));
    }
    std::vector<float> matrix(*elements, 0.0f);
    // This records which elements some block has already supplied. It drives both the overlap rule
    // and the final check for gaps.
    std::vector<bool> covered(*elements, false);
    std::vector<std::uint8_t> bytes;
    for (const BlockPlacement& block : blocks) {
        auto size = block_bytes(block, rows, columns, format);
        if (!size) {
            return std::unexpected(size.error());
        }
        bytes.assign(*size, 0);
        // The whole block is read from its tile before any element is decoded.
        if (auto read = card.read(block.tile, block.address, bytes); !read) {
            return std::unexpected(read.error());
        }
        for (std::size_t r = 0; r < block.rows; ++r) {
            for (std::size_t c = 0; c < block.columns; ++c) {
                const std::size_t index = (block.row_start + r) * columns + block.column_start + c;
                if (covered[index]) {
                    continue;  // the first block holding an element is its reading
                }
                covered[index] = true;
                const std::uint8_t* at =
                    bytes.data() + element_offset(format, r, c, block.rows, block.columns);
                switch (format) {
                    case MatrixFormat::F32:
                    case MatrixFormat::A8:
                        matrix[index] = load_f32(at);
                        break;
                    case MatrixFormat::F16:
                    case MatrixFormat::A16:
                        matrix[index] = f16_to_float(load_u16(at));
                        break;
                    case MatrixFormat::F8F143:
                        // The f143 byte is widened to binary16 with the caller's scale, then to
                        // float.
                        matrix[index] = f16_to_float(expand_f143_to_f16(*at, scale));
                        break;
                }
            }
        }
    }
    // Any element that no block supplied is an error. Flat index 13 of a 5-column matrix is
    // reported as row 2, column 3.
    for (std::size_t index = 0; index < covered.size(); ++index) {
        if (!covered[index]) {
            return emulation_error(fmt::format("row {}, column {} is covered by no block",
                                               index / columns, index % columns));
        }
    }
    return matrix;
}

EmulationResult<void> load_row_shards(EmulatedCard& card, std::span<const float> matrix,
                                      std::size_t rows, std::size_t columns,
                                      std::span<const RowShardPlacement> shards,
                                      MatrixFormat format) {
    // Both shard paths reject a shard whose width differs from the matrix's before they touch the
    // card.
    auto blocks = shard_blocks(shards, columns);
    if (!blocks) {
        return std::unexpected(blocks.error());
    }
    return load_blocks(card, matrix, rows, columns, *blocks, format);
}

EmulationResult<std::vector<float>> read_row_shards(const EmulatedCard& card, std::size_t rows,
                                                    std::size_t columns,
                                                    std::span<const RowShardPlacement> shards,
                                                    MatrixFormat format) {
    auto blocks = shard_blocks(shards, columns);
    if (!blocks) {
        return std::unexpected(blocks.error());
    }
    return read_blocks(card, rows, columns, *blocks, format);
}

}  // namespace tarn
