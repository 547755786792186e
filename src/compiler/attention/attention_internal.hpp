// The three steps of the flash attention planner and the geometry they share.
//
// attention_geometry validates a configuration and derives the block sizes and counts;
// place_attention puts every task and key/value block on its tile with its storage;
// append_attention_phases emits the per-key-block pipeline and the finalize phase. Each
// step either completes or returns an error, and plan_flash_attention discards the
// half-built plan on error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tarn/attention.hpp"
#include "tarn/exchange/error.hpp"
#include "tarn/memory.hpp"

namespace tarn::attention_detail {

static_assert(sizeof(std::size_t) >= 8,
              "task counts of 16-bit batches, heads and rows need a 64-bit machine word");

inline constexpr std::uint32_t MAX_TRANSFER_BYTES = exchange::MAX_TRANSFER_WORDS * 4;
// Where remote key blocks land; the value block follows at + matrix_size.
inline constexpr std::uint32_t KEY_STAGING_ADDRESS = TARN21_EXCHANGE_WINDOW_BASE;
inline constexpr std::uint32_t SCORES_ADDRESS = TARN21_INTERLEAVED_MEMORY_BASE;
inline constexpr std::uint32_t ATTENTION_ALIGNMENT = 8;

// A key or value block is 16-row-padded × 16-column-padded FP16, so its size is a
// multiple of 512 bytes; the largest that fits one transfer, twice over, must fit the
// window the receive instructions can address, or the value block could not be staged.
static_assert((MAX_TRANSFER_BYTES / 512) * 512 * 2 <=
                  TARN21_EXCHANGE_WINDOW_LIMIT - TARN21_EXCHANGE_WINDOW_BASE,
              "a staged key and value block must fit the exchange window");

// A contiguous run of rows.
struct RowRange {
    std::uint16_t start{};
    std::uint16_t rows{};
};

// Returns part `index` of `total` rows cut into `parts` contiguous parts whose sizes differ
// by at most one, the longer parts first. `parts` must be non-zero and at most `total`.
RowRange balanced_partition(std::uint16_t total, std::size_t parts, std::size_t index);

// Returns the key block rows, 1 to `maximum_rows` (non-zero), that minimise the padded
// key rows stored plus 16 rows per block, then the padding, then prefer the larger block.
std::uint16_t select_key_block_rows(std::uint16_t sequence_length, std::uint16_t maximum_rows);

struct AttentionGeometry {
    std::uint16_t query_length{};
    std::uint16_t head_dimension{};
    std::uint16_t padded_head_dimension{};
    std::uint16_t query_block_rows{};
    std::uint16_t key_block_rows{};
    std::uint16_t key_block_columns{};
    std::size_t head_count{};
    std::size_t query_blocks{};
    std::size_t task_count{};
    std::size_t key_blocks{};
    // Bytes of every key and every value block.
    std::uint32_t matrix_size{};
    // Bytes per query row of the score buffer: it holds the scores (key_block_columns
    // wide) and then the value product's block output (padded_head_dimension wide).
    std::uint32_t score_row_bytes{};

    // Returns the number of phases: five per key block and the finalize phase.
    [[nodiscard]] std::size_t phase_count() const { return 5 * key_blocks + 1; }
};

// Returns the validated geometry of `config`, or the first validation or blocking error.
Result<AttentionGeometry> attention_geometry(const FlashAttentionConfig& config);

// Places every task and key/value block with its storage, checks the arena bound, and
// records the Home allocations and the peak SRAM of `plan.schedule`.
Result<void> place_attention(const FlashAttentionConfig& config, const AttentionGeometry& geometry,
                             FlashAttentionPlan& plan);

// Appends the five phases of every key block, their staging allocations and the finalize
// phase. Cannot fail for a placed plan.
void append_attention_phases(const FlashAttentionConfig& config, const AttentionGeometry& geometry,
                             FlashAttentionPlan& plan);

// Returns relocate_appended_attention against `allocations` and `extra` (a few more, kept
// apart so that the parent's list is not copied) of `tile_count` tiles, counting those live
// from phase `live_from` on.
Result<void> relocate_attention_storage(std::span<const Allocation> allocations,
                                        std::span<const Allocation> extra, std::uint16_t tile_count,
                                        std::size_t live_from, FlashAttentionPlan& plan,
                                        std::uint32_t data_base, std::uint32_t data_limit);

}  // namespace tarn::attention_detail
