// Blocked matrix multiply (GEMM) planning for the whole tile array.
//
// output = left × right is cut into a grid of blocks. Every block has a home tile, dealt
// round-robin, where it stays resident for the whole schedule. Output blocks are computed
// in waves of `tile_count` blocks: the block at position t of a wave accumulates on tile t
// in the interleaved memory element, fed one inner block at a time by exchange transfers
// into a fixed staging area at the bottom of the exchange window; at the end of the wave
// every accumulator is shipped in row chunks to its output block's home tile and copied
// into place. A plan is self-contained: its own tensor numbering, its own placement, no
// graph behind it. The row-block tuning picks the row count that keeps one left block in
// one exchange transfer and one accumulator in the interleaved element while balancing
// the work over the waves. Nothing here logs; every failure is a CompileError value and
// no partial plan is ever returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <variant>
#include <vector>

#include "tarn/error.hpp"
#include "tarn/graph.hpp"
#include "tarn/schedule.hpp"

namespace tarn {

// The fewest rows any balanced row shard (row block) of a blocked GEMM may have.
inline constexpr std::uint16_t MIN_GEMM_SHARD_ROWS = 12;

// Element formats of a GEMM and the kernels that go with them.
struct GemmDataType {
    // Left, right and output elements are 16-bit floats.
    struct F16 {
        bool operator==(const F16&) const = default;
    };
    // Left and output are 16-bit floats; right (weight) elements are stored and exchanged
    // as 8-bit floats and expanded to 16 bits on the computing tile before each use, with
    // `scale` handed to the expansion kernel.
    struct F16F8Weights {
        std::int8_t scale{};
        bool operator==(const F16F8Weights&) const = default;
    };
    // Every element is a 32-bit float.
    struct F32 {
        bool operator==(const F32&) const = default;
    };
    using Variant = std::variant<F16, F16F8Weights, F32>;

    GemmDataType() = default;
    GemmDataType(F16 v) : value(v) {}           // NOLINT(google-explicit-constructor)
    GemmDataType(F16F8Weights v) : value(v) {}  // NOLINT(google-explicit-constructor)
    GemmDataType(F32 v) : value(v) {}           // NOLINT(google-explicit-constructor)

    // Returns the bytes of a left, output or expanded right element (2, 2, 4).
    [[nodiscard]] std::uint32_t element_bytes() const noexcept;
    // Returns the bytes of a right element as stored and exchanged (2, 1, 4).
    [[nodiscard]] std::uint32_t weight_element_bytes() const noexcept;
    // Returns true for F16F8Weights, whose right blocks need expanding before use.
    [[nodiscard]] bool expands_weights() const noexcept;
    // Returns the expansion scale of F16F8Weights, 0 otherwise.
    [[nodiscard]] std::int8_t weight_scale() const noexcept;
    // Returns the static name of the GEMM kernel that initializes (first inner block) or
    // accumulates into an output block with the base (`small_rows`) or one more row count.
    [[nodiscard]] Label kernel_operation(bool initialize, bool small_rows) const noexcept;

    template <class V>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<V>(value);
    }

    Variant value{F32{}};
    bool operator==(const GemmDataType&) const = default;
};

struct BlockedGemmConfig {
    std::uint16_t rows{};
    std::uint16_t inner_dimension{};
    std::uint16_t columns{};
    std::uint16_t block_dimension{};
    std::uint16_t inner_block_dimension{};
    // Target rows of one row block; `rows` is split into ceil(rows / this) balanced blocks.
    std::uint16_t row_block_dimension{};
    std::uint16_t tile_count{};
    // The per-tile resident range [data_base, data_limit); a limit past tile SRAM
    // (TARN21_DATA_LIMIT) is refused, not capped.
    std::uint32_t data_base{};
    std::uint32_t data_limit{};
    GemmDataType data_type;
    // Whether commands carry shapes, descriptive roles and key/value metadata.
    bool retain_profile_metadata{};
    bool operator==(const BlockedGemmConfig&) const = default;
};

// One matrix block on its home tile.
struct BlockPlacement {
    TensorId tensor;
    std::uint16_t tile{};
    std::uint32_t address{};
    std::uint16_t block_row{};
    std::uint16_t block_column{};
    std::uint16_t row_start{};
    std::uint16_t rows{};
    std::uint16_t column_start{};
    std::uint16_t columns{};
    bool operator==(const BlockPlacement&) const = default;
};

struct BlockedGemmPlan {
    Schedule schedule;
    // Each ordered by (block_row, block_column). Output blocks are stored row by row.
    std::vector<BlockPlacement> left;
    std::vector<BlockPlacement> right;
    std::vector<BlockPlacement> output;
    bool operator==(const BlockedGemmPlan&) const = default;
};

// Returns the row-block sizes, ascending, each giving a different number of balanced row
// shards of at least MIN_GEMM_SHARD_ROWS rows, whose left block fits one exchange transfer
// and whose accumulator fits the interleaved element. Empty for degenerate inputs.
std::vector<std::uint16_t> gemm_row_block_candidates_for(std::uint16_t rows,
                                                         std::uint16_t inner_block_dimension,
                                                         std::uint16_t columns,
                                                         std::uint16_t block_dimension,
                                                         std::uint16_t tile_count,
                                                         GemmDataType data_type);
// Returns gemm_row_block_candidates_for with F32.
std::vector<std::uint16_t> gemm_row_block_candidates(std::uint16_t rows,
                                                     std::uint16_t inner_block_dimension,
                                                     std::uint16_t columns,
                                                     std::uint16_t block_dimension,
                                                     std::uint16_t tile_count);
// Returns the candidate that minimises (busiest tile's rows over all waves, waves, idle
// tile slots of the last wave), or nullopt when there is no candidate.
std::optional<std::uint16_t> choose_gemm_row_block_for(std::uint16_t rows,
                                                       std::uint16_t inner_block_dimension,
                                                       std::uint16_t columns,
                                                       std::uint16_t block_dimension,
                                                       std::uint16_t tile_count,
                                                       GemmDataType data_type);
// Returns choose_gemm_row_block_for with F32.
std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows,
                                                   std::uint16_t inner_block_dimension,
                                                   std::uint16_t columns,
                                                   std::uint16_t block_dimension,
                                                   std::uint16_t tile_count);

// Returns the complete blocked GEMM plan for `config`: resident placement of every block,
// then per wave the exchange/(expansion/)GEMM phases of every inner block, the evacuation
// exchange and the output copy. Fails with Graph for malformed configurations (including
// fewer than 2 tiles, a zero row block, and left blocks or staging that overflow one
// exchange transfer or the exchange window) and with Memory when the blocks do not fit
// their SRAM areas, among them Memory "GEMM data arena 0x{base}..0x{limit} ends beyond
// tile SRAM at 0xe8000" for a data limit past tile SRAM.
Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& config);

std::ostream& operator<<(std::ostream& out, const GemmDataType& data_type);
std::ostream& operator<<(std::ostream& out, const BlockedGemmConfig& config);
std::ostream& operator<<(std::ostream& out, const BlockPlacement& placement);
std::ostream& operator<<(std::ostream& out, const BlockedGemmPlan& plan);

}  // namespace tarn
