// The host emulator: runs what tarn emits on real numbers.
//
// An emulated card holds one SRAM image per tile a program touches; lowered schedules run
// on it phase by phase, exchange phases moving bytes between images and compute phases
// running one host kernel per kernel command. Emulation failures are values: a kernel whose
// arguments disagree with its buffers, an unknown kernel name or a fault of the exchange
// fabric is reported as an EmulationError naming where it happened, never guessed around.
//
// The byte formats used here (FP16, the f143 FP8 weights, A16/A8 panels, C16 blocks) and
// what every kernel reads and writes are fixed in docs/formats.md; the loaders, the
// kernels and the readers all follow that one document.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tarn/gemm.hpp"
#include "tarn/lowering.hpp"
#include "tarn/rowwise.hpp"
#include "tarn/schedule.hpp"

namespace tarn {

namespace exchange {
class Topology;
}  // namespace exchange

// What went wrong while emulating, as a message naming the tile, phase, kernel or cycle.
struct EmulationError {
    std::string message;

    // Returns the displayed text, "emulation failed: {message}".
    [[nodiscard]] std::string to_string() const { return "emulation failed: " + message; }
    bool operator==(const EmulationError&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const EmulationError& error) {
    return out << "EmulationError(" << error.to_string() << ")";
}

template <class T>
using EmulationResult = std::expected<T, EmulationError>;

// Returns an unexpected EmulationError; reads well in `return emulation_error("…");`.
inline std::unexpected<EmulationError> emulation_error(std::string message) {
    return std::unexpected(EmulationError{std::move(message)});
}

// ---------------------------------------------------------------------------------------
// Element formats.

// Returns the IEEE binary16 nearest to `value` (ties to even; overflow gives infinity, NaN
// stays NaN with its sign, subnormals are produced and kept).
[[nodiscard]] std::uint16_t float_to_f16(float value) noexcept;
// Returns the binary16 `bits` as a float (exact: every binary16 is a float).
[[nodiscard]] float f16_to_float(std::uint16_t bits) noexcept;
// Returns the f143 byte (1 sign, 4 exponent, 3 mantissa bits, bias 7, no infinities,
// 0x7f/0xff NaN) nearest to `value`, ties to even; nullopt when `value` is not NaN and
// its magnitude rounds past the largest finite f143, 448.
[[nodiscard]] std::optional<std::uint8_t> float_to_f143(float value) noexcept;
// Returns the f143 `bits` as a float (exact).
[[nodiscard]] float f143_to_float(std::uint8_t bits) noexcept;
// Returns the binary16 the weight expansion produces from `bits` with `scale`: the f143
// value times 2^scale, rounded once to binary16.
[[nodiscard]] std::uint16_t expand_f143_to_f16(std::uint8_t bits, std::int8_t scale) noexcept;

// How a matrix block or row shard lies in SRAM.
enum class MatrixFormat : std::uint8_t {
    // FP32, row by row (F32 right and output blocks).
    F32,
    // IEEE binary16, row by row (C16 output blocks, F16 right blocks, bias rows).
    F16,
    // binary16 in consecutive 16-column panels, each panel row by row (A16: FP16 left
    // blocks and row shards); the columns must be a multiple of 16.
    A16,
    // FP32 in consecutive 8-column panels, each panel row by row (A8: F32 left blocks);
    // the columns must be a multiple of 8.
    A8,
    // f143 bytes, row by row (FP8 right blocks), stored as value / 2^scale.
    F8F143,
};

std::ostream& operator<<(std::ostream& out, MatrixFormat format);

// Returns the bytes one element of `format` occupies.
[[nodiscard]] std::uint32_t element_bytes(MatrixFormat format) noexcept;

// The formats of a GEMM's three operands for its data type.
struct GemmOperandFormats {
    MatrixFormat left{MatrixFormat::A8};
    MatrixFormat right{MatrixFormat::F32};
    MatrixFormat output{MatrixFormat::F32};
    // The FP8 scale of the right blocks, 0 unless they are F8F143.
    std::int8_t weight_scale{};
    bool operator==(const GemmOperandFormats&) const = default;
};

// Prints "GemmOperandFormats(left A16, right F8F143, output F16, weight_scale -1)".
std::ostream& operator<<(std::ostream& out, const GemmOperandFormats& formats);

// Returns the operand formats of a GEMM of `data_type`.
[[nodiscard]] GemmOperandFormats gemm_operand_formats(const GemmDataType& data_type) noexcept;

// ---------------------------------------------------------------------------------------
// The emulated card.

// Bytes of one tile's SRAM image: the whole TARN21 tile address space.
inline constexpr std::uint32_t EMULATED_TILE_SRAM_BYTES = 0xe8000;

// How exchange phases move bytes.
enum class ExchangeMode : std::uint8_t {
    // Each transfer's bytes go from the source address to the staging addresses the
    // lowering resolved.
    Transfer,
    // Every tile's lowered stream is decoded word by word and run on the fabric's timing
    // model; its memory result equals Transfer's.
    Strict,
};

// Per-tile SRAM images, created zeroed on first use; tiles a program never touches cost
// nothing. Images of distinct tiles may be used from distinct threads at once.
class EmulatedCard {
  public:
    // A card of `tile_count` tiles.
    explicit EmulatedCard(std::uint16_t tile_count);
    ~EmulatedCard();
    EmulatedCard(EmulatedCard&&) noexcept = default;
    EmulatedCard& operator=(EmulatedCard&&) = delete;
    EmulatedCard(const EmulatedCard&) = delete;
    EmulatedCard& operator=(const EmulatedCard&) = delete;

    [[nodiscard]] std::uint16_t tile_count() const noexcept { return tile_count_; }
    // Returns the image of `tile` (EMULATED_TILE_SRAM_BYTES), creating it, or an error for
    // a tile at or past tile_count().
    EmulationResult<std::span<std::uint8_t>> sram(std::uint16_t tile);
    // Returns the image of `tile` if it was ever created, else an empty span.
    [[nodiscard]] std::span<const std::uint8_t> existing_sram(std::uint16_t tile) const noexcept;
    // Returns the number of tiles whose image exists.
    [[nodiscard]] std::size_t touched_tiles() const noexcept;

    // Copies `bytes` into `tile` at `address`; fails for a range past the image.
    EmulationResult<void> write(std::uint16_t tile, std::uint32_t address,
                                std::span<const std::uint8_t> bytes);
    // Copies bytes of `tile` from `address` into `bytes` (zeros from an untouched tile);
    // fails for a range past the image.
    EmulationResult<void> read(std::uint16_t tile, std::uint32_t address,
                               std::span<std::uint8_t> bytes) const;

  private:
    std::uint16_t tile_count_{};
    // One image pointer per tile, null until first use. Published with release/acquire so
    // that the fabric and the kernels can ask for images from any thread without a lock.
    std::unique_ptr<std::atomic<std::uint8_t*>[]> images_;
    // Guards creation only: an existing image is handed out without it.
    std::unique_ptr<std::mutex> create_;
};

// Runs `schedule`, lowered as `lowered` (from schedule.lower(topology)), phase by phase on
// `card`. Exchange phases move bytes as `mode` says; compute phases run every tile's
// commands through the host kernels, tiles in parallel, with results independent of the
// number of workers. Fails at the first phase that fails: an unknown kernel names itself,
// its tile and phase; a kernel whose arguments disagree with its buffers, an access past a
// tile's image or a fabric fault say where. Memory written before a failure stays written.
EmulationResult<void> run_lowered_schedule(EmulatedCard& card, const Schedule& schedule,
                                           const LoweredSchedule& lowered,
                                           const exchange::Topology& topology,
                                           ExchangeMode mode = ExchangeMode::Transfer);

// ---------------------------------------------------------------------------------------
// Host matrices in and out of placements. Host matrices are row-major FP32 of `rows` x
// `columns`; every placement covers the matrix rows [row_start, row_start + rows) and
// columns [column_start, column_start + columns).

// Stores `matrix` into every block of `blocks` in `format` (rounding to it; `scale` only
// for F8F143). Fails when a block leaves the matrix or its tile's image, when the block's
// columns do not fit the panel width of `format`, or when a value has no f143 encoding.
EmulationResult<void> load_blocks(EmulatedCard& card, std::span<const float> matrix,
                                  std::size_t rows, std::size_t columns,
                                  std::span<const BlockPlacement> blocks, MatrixFormat format,
                                  std::int8_t scale = 0);
// Returns the rows x columns matrix read from `blocks` in `format`. Fails when an element
// is covered by no block, or for the reasons load_blocks fails.
EmulationResult<std::vector<float>> read_blocks(const EmulatedCard& card, std::size_t rows,
                                                std::size_t columns,
                                                std::span<const BlockPlacement> blocks,
                                                MatrixFormat format, std::int8_t scale = 0);
// The same for row shards, each covering all columns from column 0.
EmulationResult<void> load_row_shards(EmulatedCard& card, std::span<const float> matrix,
                                      std::size_t rows, std::size_t columns,
                                      std::span<const RowShardPlacement> shards,
                                      MatrixFormat format);
EmulationResult<std::vector<float>> read_row_shards(const EmulatedCard& card, std::size_t rows,
                                                    std::size_t columns,
                                                    std::span<const RowShardPlacement> shards,
                                                    MatrixFormat format);

// ---------------------------------------------------------------------------------------
// Comparing an emulated result with its reference.

// One element of a comparison, with where it lies.
struct ElementDifference {
    std::size_t row{};
    std::size_t column{};
    float expected{};
    float actual{};
    // |actual - expected|; infinite when either is NaN or infinite and they differ.
    double absolute_error{};
    // absolute_error / max(|expected|, the smallest normal float).
    double relative_error{};
    // The block holding the element, when the comparison was given blocks.
    std::optional<BlockPlacement> block;
    bool operator==(const ElementDifference&) const = default;
};

struct MatrixComparison {
    // The element with the largest absolute error (the first in row-major order on ties).
    ElementDifference largest_absolute;
    // The element with the largest relative error (the first on ties).
    ElementDifference largest_relative;
    // Elements whose bits differ from the reference.
    std::size_t differing_elements{};
    bool operator==(const MatrixComparison&) const = default;
};

// Returns where `actual` departs most from `expected` (both rows x columns, row-major),
// each element located in the first of `blocks` that covers it. Fails when a size does
// not match rows x columns or the matrix is empty.
EmulationResult<MatrixComparison> compare_matrices(std::span<const float> expected,
                                                   std::span<const float> actual, std::size_t rows,
                                                   std::size_t columns,
                                                   std::span<const BlockPlacement> blocks = {});

// Prints "row {}, column {} (tile {}, block ({}, {})): expected {}, got {}".
std::ostream& operator<<(std::ostream& out, const ElementDifference& difference);
std::ostream& operator<<(std::ostream& out, const MatrixComparison& comparison);
// Returns the printed form.
[[nodiscard]] std::string to_string(const ElementDifference& difference);

}  // namespace tarn
