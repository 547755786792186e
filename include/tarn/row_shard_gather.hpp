// From GEMM output blocks to row shards, and from row shards back to GEMM input blocks.
//
// A GEMM leaves its output as C16 blocks: 64-column FP16 blocks stored row by row, spread
// over many tiles. Attention, the residual add and the layer norm take A16 row shards: one
// tile holds every column of a run of rows, as consecutive 16-column panels (panel j at
// address + rows × 32 × j). The gather brings every C16 block of a row block onto one tile
// and rewrites it into the panels it covers. The other way needs no data movement at all:
// a run of whole panels of a row shard already is an A16 block, so a GEMM can read its
// left blocks as views of the shards (see append_a16_row_shard_views for the rule).
//
// Both functions either succeed or leave the caller's schedule exactly as it was: the
// additions are built aside and committed at the end.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tarn/error.hpp"
#include "tarn/gemm.hpp"
#include "tarn/rowwise.hpp"
#include "tarn/schedule.hpp"

namespace tarn {

// Appends one exchange and one compute phase gathering the 64-column C16 `source` blocks
// into one A16 row shard per row block (blocks with equal row_start and rows), shard i on
// tile i in ascending row order, `columns` = the row block's total width, at the lowest
// free bytes of [data_base, data_limit) from the compute phase on, live to the end; returns
// the shards. A block on another tile is staged on the shard's tile by a per-tile cursor
// from 0x50000 (32-byte steps); one on the shard's tile is read in place. Every source
// block stays live for as long as the gather reads it. One "convert_f16_c16_to_a16"
// command per block, arguments [rows, first destination column].
// Fails with Graph "C16 to A16 gather requires 64-column blocks and an aligned SRAM arena"
// (no blocks, another width, a misaligned or empty arena, one in the exchange window or
// past tile SRAM, a block on a tile the schedule does not have), "C16 to A16 gather row
// block at row {} does not cover columns 0 to {} exactly" (gaps, overlaps, different widths
// across row blocks), "C16 to A16 gather rows {} to {} overlap another row block", "C16
// block ({}, {}) is {} bytes, larger than one exchange transfer", "C16 to A16 gather needs
// more row-shard destination tiles", "C16 to A16 gather tensor ID overflow"; with Memory
// "C16 to A16 gather staging exhausts tile {} exchange window", "C16 to A16 gather shard
// size overflow" and the free-region search's errors.
Result<std::vector<RowShardPlacement>> append_c16_to_a16_row_shards(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint32_t data_base,
    std::uint32_t data_limit);

// Returns the left blocks of a GEMM with inner blocks of `inner_block_dimension` columns
// cut from `shards` without moving a byte, ordered by (block_row, block_column), and adds
// one Home allocation per block: a view of its shard's bytes with the shard's lifetime
// (so ending the shard with end_tensor_lifetimes ends its views too).
// The rule: a row shard serves as the left blocks of its row block when the GEMM's row
// blocks are exactly the shards (equal row_start and rows, which the balanced split gives
// when the shards are the balanced partition, longer shards first, and the GEMM's row
// block is the longest shard) and the inner block is a multiple of 16 columns that divides
// the width. Then inner block k is panels k × inner / 16 onwards: the view at
// address + rows × 32 × (k × inner / 16), rows × inner × 2 bytes.
// Fails with Graph "A16 row shard views require 16-column inner blocks that divide the
// width" (also for no shards and shards of different widths), "A16 row shard of tensor {}
// has no resident storage on tile {}", "A16 row shard view tensor ID overflow", and with
// Memory "A16 row shard view address overflow".
Result<std::vector<BlockPlacement>> append_a16_row_shard_views(
    Schedule& schedule, std::span<const RowShardPlacement> shards,
    std::uint16_t inner_block_dimension);

}  // namespace tarn
