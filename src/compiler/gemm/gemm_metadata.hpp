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
    // `outputs` are the plan's output blocks, in the order commands name them, and
    // `inner_blocks` its inner block count.
    GemmMetadata(const GemmMetadataPlan& plan, std::span<const BlockPlacement> outputs,
                 std::size_t inner_blocks);

    // The weight expansion of inner block `inner` in wave `wave`.
    [[nodiscard]] CommandMetadata expansion(std::size_t wave, std::size_t inner) const;
    // The product of output block `output` with inner block `inner`.
    [[nodiscard]] CommandMetadata product(std::size_t output, std::size_t inner) const;
    // The copy of `rows` rows from `row_offset` of output block `output` into place.
    [[nodiscard]] CommandMetadata copy(std::size_t output, std::uint16_t row_offset,
                                       std::uint16_t rows) const;

  private:
    [[nodiscard]] CommandMetadata entries(std::uint32_t kind, std::size_t index,
                                          std::uint32_t detail) const;

    MetadataSourceHandle source_;
    // Whether commands can name every output and inner block in their two numbers; when
    // not, entries are made at once.
    bool deferred_;
};

}  // namespace tarn::gemm_detail
