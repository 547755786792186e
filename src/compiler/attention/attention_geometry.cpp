// Validation and blocking: query and key block sizes, counts and buffer sizes.
#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "attention_internal.hpp"
#include "tarn/checked.hpp"

namespace tarn::attention_detail {

namespace {

constexpr std::uint16_t MIN_AUTOMATIC_QUERY_ROWS = 6;

bool ranges_overlap(std::uint32_t a_start, std::uint32_t a_end, std::uint32_t b_start,
                    std::uint32_t b_end) {
    return a_start < b_end && b_start < a_end;
}

Result<void> validate(const FlashAttentionConfig& c) {
    const bool valid =
        c.batch_size != 0 && c.sequence_length != 0 &&
        (c.query_sequence_length == 0 || c.query_sequence_length >= MIN_AUTOMATIC_QUERY_ROWS) &&
        c.hidden_size != 0 && c.attention_heads != 0 && c.tile_count != 0 &&
        c.hidden_size % c.attention_heads == 0 && c.data_base < c.data_limit &&
        c.data_base % ATTENTION_ALIGNMENT == 0;
    if (!valid) {
        return graph_error(
            "flash attention requires non-zero dimensions, integral heads, and aligned memory");
    }
    return {};
}

// The score blocks and the key/value landing area sit at fixed addresses on every tile
// that uses them, whatever the arena is: an arena reaching into either would put query,
// key or output storage under a live score or staged block. An arena past the end of tile
// SRAM could not even be addressed by the exchange's send instructions.
Result<void> validate_arena(const FlashAttentionConfig& c) {
    const auto arena_error = [&c](const char* problem) {
        return graph_error(fmt::format("flash attention data arena 0x{:x}..0x{:x} {}", c.data_base,
                                       c.data_limit, problem));
    };
    if (ranges_overlap(c.data_base, c.data_limit, TARN21_EXCHANGE_WINDOW_BASE,
                       TARN21_EXCHANGE_WINDOW_LIMIT)) {
        return arena_error("overlaps the key/value staging window 0x50000..0x58000");
    }
    if (ranges_overlap(c.data_base, c.data_limit, TARN21_INTERLEAVED_MEMORY_BASE,
                       TARN21_INTERLEAVED_MEMORY_LIMIT)) {
        return arena_error("overlaps the score blocks 0x80000..0x88000");
    }
    if (!data_limit_within_sram(c.data_limit)) {
        return arena_error("ends beyond tile SRAM at 0xe8000");
    }
    return {};
}

// Returns rows rounded up to a multiple of 16, widened so it cannot wrap.
constexpr std::uint32_t padded_to_16(std::uint32_t rows) {
    return (rows + 15) / 16 * 16;
}

// Returns the bytes of a key or value block of `rows` rows, stored 16-row padded.
constexpr std::uint64_t key_value_block_bytes(std::uint32_t rows, std::uint32_t padded_dimension) {
    return std::uint64_t{padded_to_16(rows)} * padded_dimension * 2;
}

// Returns the query block rows: the configured ones, or the smallest block (most tasks)
// that still gives every task its own tile.
Result<std::uint16_t> choose_query_block_rows(const FlashAttentionConfig& c,
                                              std::uint16_t query_length, std::size_t head_count) {
    if (c.query_block_rows != 0) {
        return c.query_block_rows;
    }
    for (std::uint32_t rows = std::min(MIN_AUTOMATIC_QUERY_ROWS, query_length);
         rows <= query_length; ++rows) {
        if (head_count * div_ceil<std::size_t>(query_length, rows) <= c.tile_count) {
            return static_cast<std::uint16_t>(rows);
        }
    }
    return graph_error(
        fmt::format("attention needs at least {} tiles, one for each batch/head", head_count));
}

}  // namespace

RowRange balanced_partition(std::uint16_t total, std::size_t parts, std::size_t index) {
    const std::size_t base = total / parts;
    const std::size_t larger = total % parts;
    return RowRange{static_cast<std::uint16_t>(index * base + std::min(index, larger)),
                    static_cast<std::uint16_t>(base + (index < larger ? 1 : 0))};
}

std::uint16_t select_key_block_rows(std::uint16_t sequence_length, std::uint16_t maximum_rows) {
    std::uint16_t best = 1;
    std::tuple<std::uint64_t, std::uint64_t, std::uint32_t> best_key{
        std::numeric_limits<std::uint64_t>::max(), 0, 0};
    for (std::uint32_t rows = 1; rows <= maximum_rows; ++rows) {
        const std::uint64_t blocks = div_ceil<std::uint32_t>(sequence_length, rows);
        const std::uint64_t storage_rows = blocks * padded_to_16(rows);
        const std::tuple key{storage_rows + 16 * blocks, storage_rows, maximum_rows - rows};
        if (key < best_key) {
            best_key = key;
            best = static_cast<std::uint16_t>(rows);
        }
    }
    return best;
}

Result<AttentionGeometry> attention_geometry(const FlashAttentionConfig& c) {
    if (auto valid = validate(c); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    if (auto arena = validate_arena(c); !arena) {
        return std::unexpected(std::move(arena.error()));
    }
    AttentionGeometry g;
    g.query_length = c.query_sequence_length != 0 ? c.query_sequence_length : c.sequence_length;
    g.head_dimension = static_cast<std::uint16_t>(c.hidden_size / c.attention_heads);
    if (g.head_dimension % 2 != 0) {
        return graph_error("FP16 attention finalization requires an even head dimension");
    }
    g.head_count = std::size_t{c.batch_size} * c.attention_heads;

    auto chosen_query_rows = choose_query_block_rows(c, g.query_length, g.head_count);
    if (!chosen_query_rows) {
        return std::unexpected(std::move(chosen_query_rows.error()));
    }
    g.query_block_rows = std::min(*chosen_query_rows, g.query_length);
    g.query_blocks = div_ceil<std::size_t>(g.query_length, g.query_block_rows);
    g.task_count = g.query_blocks * g.head_count;
    if (c.tile_count < g.task_count) {
        return graph_error(
            fmt::format("attention needs {} query tasks but only {} tiles are available; increase "
                        "query_block_rows",
                        g.task_count, c.tile_count));
    }

    // Computed wide: a 65534-wide head pads past 16 bits, and fails the one-row check below.
    const std::uint32_t padded = padded_to_16(g.head_dimension);
    std::uint16_t maximum_key_rows = 0;
    for (std::uint32_t rows = 1; rows <= c.sequence_length; ++rows) {
        if (key_value_block_bytes(rows, padded) > MAX_TRANSFER_BYTES) {
            break;
        }
        maximum_key_rows = static_cast<std::uint16_t>(rows);
    }
    if (maximum_key_rows == 0) {
        return graph_error("one attention key row exceeds the exchange limit");
    }
    g.padded_head_dimension = static_cast<std::uint16_t>(padded);

    const std::uint16_t requested_key_rows =
        c.key_block_rows != 0 ? c.key_block_rows
                              : select_key_block_rows(c.sequence_length, maximum_key_rows);
    g.key_block_rows = std::min(requested_key_rows, c.sequence_length);
    if (g.key_block_rows == 0 || g.key_block_rows > maximum_key_rows) {
        return graph_error(
            fmt::format("attention key blocks may contain at most {} rows for head dimension {}",
                        maximum_key_rows, g.head_dimension));
    }
    g.key_blocks = div_ceil<std::size_t>(c.sequence_length, g.key_block_rows);
    g.key_block_columns = static_cast<std::uint16_t>(padded_to_16(g.key_block_rows));
    // Both fit: the block passed the transfer bound above.
    g.matrix_size = static_cast<std::uint32_t>(
        key_value_block_bytes(g.key_block_columns, g.padded_head_dimension));
    g.score_row_bytes = std::uint32_t{std::max(g.key_block_columns, g.padded_head_dimension)} * 2;
    return g;
}

}  // namespace tarn::attention_detail
