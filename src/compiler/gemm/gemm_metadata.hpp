// The profile metadata of a GEMM plan's commands, made when it is first read.
//
// A profiled whole-card GEMM has hundreds of thousands of commands with about ten entries
// each; building them while planning made profiling cost several times planning. Every
// entry follows from the plan's configuration, the output block and the command's wave,
// inner block or row chunk, so a command keeps just those numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tarn/command_metadata.hpp"
#include "tarn/gemm.hpp"

namespace tarn::gemm_detail {

struct GemmMetadataPlan {
    std::uint16_t block_dimension{};
    std::uint16_t inner_block_dimension{};
    std::uint32_t element_bytes{};
    std::uint32_t expanded_right_block_bytes{};
    // Tiles, which is also output blocks per wave.
    std::uint32_t tile_count{};
    // The MLP layer the GEMM is, if it is one.
    std::optional<std::size_t> layer;
};

class GemmMetadata {
  public:
    // `outputs` are the plan's output blocks, in the order commands name them.
    GemmMetadata(const GemmMetadataPlan& plan, std::span<const BlockPlacement> outputs);

    // The weight expansion of inner block `inner` in wave `wave`.
    [[nodiscard]] CommandMetadata expansion(std::uint32_t wave, std::uint32_t inner) const;
    // The product of output block `output` with inner block `inner`.
    [[nodiscard]] CommandMetadata product(std::uint32_t output, std::uint32_t inner) const;
    // The copy of `rows` rows from `row_offset` of output block `output` into place.
    [[nodiscard]] CommandMetadata copy(std::uint32_t output, std::uint16_t row_offset,
                                       std::uint16_t rows) const;

    // Whether commands can name every output and inner block of a plan.
    [[nodiscard]] static bool fits(std::size_t output_blocks, std::size_t inner_blocks);

  private:
    MetadataSourceHandle source_;
};

}  // namespace tarn::gemm_detail
