// Row-block tuning: which row count per output block spreads a GEMM best over the tiles.
#include <algorithm>
#include <tuple>

#include "tarn/checked.hpp"
#include "tarn/exchange/error.hpp"
#include "tarn/gemm.hpp"
#include "tarn/memory.hpp"

namespace tarn {

namespace {

constexpr std::uint32_t MAX_TRANSFER_BYTES = exchange::MAX_TRANSFER_WORDS * 4;
constexpr std::uint32_t INTERLEAVED_BYTES =
    TARN21_INTERLEAVED_MEMORY_LIMIT - TARN21_INTERLEAVED_MEMORY_BASE;

}  // namespace

std::vector<std::uint16_t> gemm_row_block_candidates_for(std::uint16_t rows,
                                                         std::uint16_t inner_block_dimension,
                                                         std::uint16_t columns,
                                                         std::uint16_t block_dimension,
                                                         std::uint16_t tile_count,
                                                         GemmDataType data_type) {
    std::vector<std::uint16_t> candidates;
    if (rows == 0 || columns == 0 || block_dimension == 0 || inner_block_dimension == 0 ||
        tile_count == 0 || columns % block_dimension != 0) {
        return candidates;
    }
    const std::uint32_t element_bytes = data_type.element_bytes();
    // One left block must fit one exchange transfer, one accumulator the interleaved
    // element. Both products stay far below 2^32 for 16-bit dimensions.
    const std::uint32_t maximum_rows =
        std::min(MAX_TRANSFER_BYTES / (std::uint32_t{inner_block_dimension} * element_bytes),
                 INTERLEAVED_BYTES / (std::uint32_t{block_dimension} * element_bytes));
    // The shard count never grows as the target grows, and whether a target is rejected
    // depends on its shard count alone, so the first target of each shard count is the one
    // that differs from the last kept count.
    std::uint32_t last_shards = 0;
    for (std::uint32_t target = MIN_GEMM_SHARD_ROWS; target <= maximum_rows; ++target) {
        const std::uint32_t row_shards = div_ceil<std::uint32_t>(rows, target);
        if (std::uint32_t{rows} / row_shards < MIN_GEMM_SHARD_ROWS || row_shards == last_shards) {
            continue;
        }
        last_shards = row_shards;
        candidates.push_back(static_cast<std::uint16_t>(target));  // target <= rows here
    }
    return candidates;
}

std::vector<std::uint16_t> gemm_row_block_candidates(std::uint16_t rows,
                                                     std::uint16_t inner_block_dimension,
                                                     std::uint16_t columns,
                                                     std::uint16_t block_dimension,
                                                     std::uint16_t tile_count) {
    return gemm_row_block_candidates_for(rows, inner_block_dimension, columns, block_dimension,
                                         tile_count, GemmDataType::F32{});
}

std::optional<std::uint16_t> choose_gemm_row_block_for(std::uint16_t rows,
                                                       std::uint16_t inner_block_dimension,
                                                       std::uint16_t columns,
                                                       std::uint16_t block_dimension,
                                                       std::uint16_t tile_count,
                                                       GemmDataType data_type) {
    const std::vector<std::uint16_t> candidates = gemm_row_block_candidates_for(
        rows, inner_block_dimension, columns, block_dimension, tile_count, data_type);
    if (candidates.empty() || block_dimension == 0) {
        return std::nullopt;
    }
    const std::size_t column_blocks = columns / block_dimension;
    const std::size_t tiles = tile_count;
    using Key = std::tuple<std::size_t, std::size_t, std::size_t>;
    std::optional<std::uint16_t> best;
    Key best_key{};
    for (const std::uint16_t target : candidates) {
        const std::size_t row_shards = div_ceil<std::size_t>(rows, target);
        const std::size_t maximum_rows = div_ceil<std::size_t>(rows, row_shards);
        const std::size_t output_blocks = row_shards * column_blocks;
        const std::size_t waves = div_ceil(output_blocks, tiles);
        const std::size_t unused_tiles = waves * tiles - output_blocks;
        // Rows the busiest tile processes over the whole GEMM, then fewer waves, then
        // fewer idle tiles; a strict comparison keeps the smallest target among ties.
        const Key key{maximum_rows * waves, waves, unused_tiles};
        if (!best || key < best_key) {
            best = target;
            best_key = key;
        }
    }
    return best;
}

std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows,
                                                   std::uint16_t inner_block_dimension,
                                                   std::uint16_t columns,
                                                   std::uint16_t block_dimension,
                                                   std::uint16_t tile_count) {
    return choose_gemm_row_block_for(rows, inner_block_dimension, columns, block_dimension,
                                     tile_count, GemmDataType::F32{});
}

}  // namespace tarn
