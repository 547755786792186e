// The whole-card workloads the benchmarks share.
#pragma once

#include <cstdint>

#include "tarn/encoder.hpp"
#include "tarn/gemm.hpp"

namespace tarn_bench {

// Returns the d-cube GEMM on all 1472 tiles with 64-column blocks, 32-column inner blocks
// and the tuned row block, over the data range 0xa0000 to 0xe8000.
inline tarn::BlockedGemmConfig cube(std::uint16_t d, tarn::GemmDataType data_type, bool profiling) {
    const auto row_block = tarn::choose_gemm_row_block_for(d, 32, d, 64, 1472, data_type);
    return tarn::BlockedGemmConfig{.rows = d,
                                   .inner_dimension = d,
                                   .columns = d,
                                   .block_dimension = 64,
                                   .inner_block_dimension = 32,
                                   .row_block_dimension = row_block.value_or(0),
                                   .tile_count = 1472,
                                   .data_base = 0xa0000,
                                   .data_limit = 0xe8000,
                                   .data_type = data_type,
                                   .retain_profile_metadata = profiling};
}

// The encoder block compiled over the whole card.
inline constexpr tarn::EncoderConfig CARD_WIDE_ENCODER{256, 512, 8, 2048};
inline constexpr std::uint16_t CARD_TILES = 1472;

}  // namespace tarn_bench
