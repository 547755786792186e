// The emulated card's images, host matrices in and out of placements byte by byte, and the
// comparison that says where a result departs from its reference.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "emulator_test_support.hpp"

namespace tarn {
namespace {

using ::testing::HasSubstr;

// Every test block belongs to tensor 0. Rows and columns are given as a start plus a count,
// covering [start, start + count).
BlockPlacement block(std::uint16_t tile, std::uint32_t address, std::uint16_t row_start,
                     std::uint16_t rows, std::uint16_t column_start, std::uint16_t columns) {
    return BlockPlacement{TensorId{0}, tile, address, 0, 0, row_start, rows, column_start, columns};
}

float f32_at(const EmulatedCard& card, std::uint16_t tile, std::uint32_t address) {
    // The four bytes are reinterpreted as a float in host byte order through memcpy.
    std::uint8_t bytes[4]{};
    EXPECT_TRUE(card.read(tile, address, bytes));
    float value = 0;
    std::memcpy(&value, bytes, 4);
    return value;
}

std::uint16_t u16_at(const EmulatedCard& card, std::uint16_t tile, std::uint32_t address) {
    std::uint8_t bytes[2]{};
    EXPECT_TRUE(card.read(tile, address, bytes));
    // The two bytes are assembled little-endian, with the lower address as the low byte.
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

TEST(EmulatedCard, ImagesExistOnlyForTilesWrittenAndReadZeroElsewhere) {
    EmulatedCard card(1472);
    EXPECT_EQ(card.touched_tiles(), 0u);
    const std::uint8_t bytes[] = {1, 2, 3};
    // 0xe7ffd + 3 = 0xe8000, so the write ends exactly at the end of SRAM and is accepted.
    ASSERT_TRUE(card.write(700, 0xe7ffd, bytes));
    EXPECT_EQ(card.touched_tiles(), 1u);
    // Bytes 2 and 3 sit at 0xe7ffe and 0xe7fff, which gives 0x0302.
    EXPECT_EQ(u16_at(card, 700, 0xe7ffe), 0x0302);
    // Reading an untouched tile returns zeros and, as the next check shows, does not create an
    // image.
    EXPECT_EQ(u16_at(card, 5, 0x100), 0);
    EXPECT_EQ(card.touched_tiles(), 1u);

    // 0xe7ffe + 3 = 0xe8001 passes the 0xe8000 end, so the write is refused.
    const auto past = card.write(700, 0xe7ffe, bytes);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message,
              "tile 700: 3 bytes at 0xe7ffe pass the end of tile SRAM at 0xe8000");
    // A card of 1472 tiles has valid indices 0..1471 only.
    EXPECT_EQ(card.sram(1472).error().message, "tile 1472 is not on a card of 1472 tiles");
}

// Element (r, c) of a block of R rows in panels of P columns lies at
// ((c / P) x R x P + r x P + c mod P) x element bytes.
TEST(MatrixPlacement, PanelsAndRowsLieWhereTheFormatsSay) {
    const std::size_t rows = 3;
    const std::size_t columns = 32;
    std::vector<float> matrix(rows * columns);
    for (std::size_t i = 0; i < matrix.size(); ++i) {
        // Each element holds its own row-major index, so element (2, 17) holds 2 x 32 + 17 = 81.
        matrix[i] = static_cast<float>(i);
    }
    EmulatedCard card(2);
    const BlockPlacement whole = block(1, 0x100, 0, 3, 0, 32);
    const BlockPlacement blocks[] = {whole};
    for (MatrixFormat format :
         {MatrixFormat::A16, MatrixFormat::A8, MatrixFormat::F16, MatrixFormat::F32}) {
        // The same block is rewritten in each format, and every format must round-trip exactly.
        ASSERT_TRUE(load_blocks(card, matrix, rows, columns, blocks, format));
        const auto back = read_blocks(card, rows, columns, blocks, format);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, matrix) << format;
        // Element (2, 17) is the value 81.
        switch (format) {
            case MatrixFormat::A16:
                // A16 panels are 16 columns wide. Column 17 is panel 1, position 1, giving (1 x 3
                // x 16 + 2 x 16 + 1) elements of 2 bytes.
                EXPECT_EQ(u16_at(card, 1, 0x100 + (1 * 3 * 16 + 2 * 16 + 1) * 2), float_to_f16(81));
                break;
            case MatrixFormat::A8:
                // A8 panels are 8 columns wide. Column 17 is panel 2, position 1, and each element
                // takes 4 bytes.
                EXPECT_EQ(f32_at(card, 1, 0x100 + (2 * 3 * 8 + 2 * 8 + 1) * 4), 81.0f);
                break;
            case MatrixFormat::F16:
                // F16 and F32 are plain row-major: element index 2 x 32 + 17, times the element
                // size.
                EXPECT_EQ(u16_at(card, 1, 0x100 + (2 * 32 + 17) * 2), float_to_f16(81));
                break;
            default:
                EXPECT_EQ(f32_at(card, 1, 0x100 + (2 * 32 + 17) * 4), 81.0f);
        }
    }
}

TEST(MatrixPlacement, F8WeightsAreStoredDividedByTheScaleAndReadExpanded) {
    const std::vector<float> matrix = {0.5f, -3.0f, 1.0f / 64, 96.0f};
    const BlockPlacement blocks[] = {block(0, 0x40, 0, 2, 0, 2)};
    EmulatedCard card(1);
    ASSERT_TRUE(load_blocks(card, matrix, 2, 2, blocks, MatrixFormat::F8F143, 2));
    // 0.5 / 4 = 2^-3: exponent 4, mantissa 0.
    EXPECT_EQ(u16_at(card, 0, 0x40) & 0xff, 0x20);
    const auto back = read_blocks(card, 2, 2, blocks, MatrixFormat::F8F143, 2);
    ASSERT_TRUE(back);
    // These values are chosen so the 8-bit encoding reproduces them exactly after expansion.
    EXPECT_EQ(*back, matrix);

    const std::vector<float> too_large = {0.5f, 2000.0f, 0.0f, 0.0f};
    const auto refused = load_blocks(card, too_large, 2, 2, blocks, MatrixFormat::F8F143, 2);
    ASSERT_FALSE(refused);
    // An unencodable value makes the load fail, and the error names its row and column.
    EXPECT_EQ(refused.error().message,
              "value 2000 at row 0, column 1 has no f143 encoding with scale 2");
}

TEST(MatrixPlacement, BadPlacementsAreErrors) {
    EmulatedCard card(2);
    const std::vector<float> matrix(4 * 64, 1.0f);
    struct Case {
        const char* name;
        BlockPlacement placement;
        MatrixFormat format;
        const char* message;
    };
    const Case cases[] = {
        {"outside the matrix", block(0, 0, 2, 3, 0, 64), MatrixFormat::F32,
         "block (0, 0) on tile 0 covers rows 2..5 and columns 0..64 of a 4 x 64 matrix"},
        {"past tile SRAM", block(1, 0xe7f00, 0, 4, 0, 64), MatrixFormat::F32,
         "tile 1: 1024 bytes at 0xe7f00 pass the end of tile SRAM at 0xe8000"},
        {"part of a panel", block(0, 0, 0, 4, 0, 24), MatrixFormat::A16,
         "block (0, 0) on tile 0: 24 columns are not whole 16-column panels of A16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BlockPlacement blocks[] = {c.placement};
        const auto loaded = load_blocks(card, matrix, 4, 64, blocks, c.format);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().message, c.message);
    }
    const BlockPlacement top[] = {block(0, 0, 0, 2, 0, 64)};
    // The block covers rows 0 and 1 only, so reading reports the first uncovered element, row 2,
    // column 0.
    const auto partial = read_blocks(card, 4, 64, top, MatrixFormat::F32);
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().message, "row 2, column 0 is covered by no block");
    // The declared 4 x 63 shape matches neither the 256 values nor the 64-column block, and the
    // load fails.
    EXPECT_FALSE(load_blocks(card, matrix, 4, 63, top, MatrixFormat::F32));
}

TEST(MatrixPlacement, RowShardsAreBlocksOfEveryColumn) {
    const std::vector<float> matrix = emulator_test::matrix(5, 32, 9);
    // Tile 0 holds rows 0..2 and tile 1 holds rows 3..4. Both shards use address 0x200 on their
    // own tiles.
    const RowShardPlacement shards[] = {{0, 0, 3, 32, TensorId{1}, 0x200},
                                        {1, 3, 2, 32, TensorId{1}, 0x200}};
    EmulatedCard card(2);
    ASSERT_TRUE(load_row_shards(card, matrix, 5, 32, shards, MatrixFormat::A8));
    const auto back = read_row_shards(card, 5, 32, shards, MatrixFormat::A8);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, matrix);
    // Row 3 opens the second shard: its column 8 starts tile 1's second panel.
    EXPECT_EQ(f32_at(card, 1, 0x200 + 2 * 8 * 4), matrix[3 * 32 + 8]);
}

TEST(MatrixComparison, FindsTheWorstElementsAndTheirBlocks) {
    const std::vector<float> expected = {1.0f, 2.0f, 0.0f, 4.0f, 100.0f, 6.0f};
    std::vector<float> actual = expected;
    actual[1] = 2.5f;    // absolute 0.5, relative 0.25
    actual[2] = 1e-3f;   // absolute 0.001, relative against the smallest normal: huge
    actual[4] = 101.0f;  // absolute 1, the largest
    // Tile 3 covers rows 0..1, columns 0..1, and tile 7 covers rows 0..1, column 2. Flat index 4
    // is (1, 1) on tile 3, and index 2 is (0, 2) on tile 7.
    const BlockPlacement blocks[] = {block(3, 0, 0, 2, 0, 2), block(7, 0, 0, 2, 2, 1)};
    const auto comparison = compare_matrices(expected, actual, 2, 3, blocks);
    ASSERT_TRUE(comparison);
    EXPECT_EQ(comparison->differing_elements, 3u);
    EXPECT_EQ(comparison->largest_absolute.row, 1u);
    EXPECT_EQ(comparison->largest_absolute.column, 1u);
    EXPECT_EQ(comparison->largest_absolute.absolute_error, 1.0);
    EXPECT_EQ(comparison->largest_absolute.block->tile, 3);
    EXPECT_EQ(comparison->largest_relative.row, 0u);
    EXPECT_EQ(comparison->largest_relative.column, 2u);
    EXPECT_EQ(comparison->largest_relative.block->tile, 7);
    EXPECT_EQ(to_string(comparison->largest_absolute),
              "row 1, column 1 (tile 3, block (0, 0)): expected 100, got 101");

    // A NaN must not hide behind comparisons that are always false.
    actual[5] = std::numeric_limits<float>::quiet_NaN();
    // With no blocks passed, results carry no block. The NaN at flat index 5, (1, 2), counts as an
    // infinite absolute error and outranks the error of 1.
    const auto with_nan = compare_matrices(expected, actual, 2, 3);
    ASSERT_TRUE(with_nan);
    EXPECT_EQ(with_nan->largest_absolute.column, 2u);
    EXPECT_EQ(with_nan->largest_absolute.row, 1u);
    EXPECT_TRUE(std::isinf(with_nan->largest_absolute.absolute_error));
    EXPECT_FALSE(with_nan->largest_absolute.block.has_value());

    const std::vector<float> zero = {0.0f};
    const std::vector<float> negative_zero = {-0.0f};
    const auto signed_zero = compare_matrices(zero, negative_zero, 1, 1);
    ASSERT_TRUE(signed_zero);
    // 0 and -0 count as differing elements even though their absolute error is 0.
    EXPECT_EQ(signed_zero->differing_elements, 1u);
    EXPECT_EQ(signed_zero->largest_absolute.absolute_error, 0.0);

    // A 3 x 3 shape does not match 6 values, and an empty 0 x 0 comparison is refused as well.
    EXPECT_FALSE(compare_matrices(expected, actual, 3, 3));
    EXPECT_FALSE(compare_matrices({}, {}, 0, 0));
}

}  // namespace
}  // namespace tarn
