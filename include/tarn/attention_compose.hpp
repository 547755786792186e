// Attention inside a larger schedule: from row-sharded query, key and value activations to
// per-head attention outputs, and from those back to row shards of the model width.
//
// The activations arrive as A16 row shards: a shard of `rows` rows × `columns` FP16
// columns is stored as consecutive 16-column panels, panel j at address + rows × 32 × j.
// A pack phase pair cuts each head's columns out of such shards into the attention's query,
// key and value blocks; the attention itself is planned standalone, moved into SRAM the
// parent leaves free and renumbered after the parent's tensors before it is appended. The
// gather appends one exchange and one compute phase that put every head's output of a
// query block side by side in a new row shard.
//
// Every appending function either succeeds or leaves the caller's schedule (and plan)
// exactly as it was: the additions are built aside and committed at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "tarn/attention.hpp"
#include "tarn/error.hpp"
#include "tarn/rowwise.hpp"
#include "tarn/schedule.hpp"

namespace tarn {

// Which placements of a plan a pack phase fills: the query of every task, or the key or
// the value block of every key/value block.
enum class AttentionPackKind { Query, Key, Value };

// Appends the query, key and value pack phases and then the attention planned for
// `config` with block sizes that reproduce the shards (the configuration's own block sizes
// are ignored), and returns the plan with final tensors and addresses; its schedule has
// been moved into `schedule`. The shards must be the balanced partition of the rows,
// longer shards first, or a block finds no shard. Fails with Graph for a tile count other
// than the schedule's, shard layouts that do not match the configuration, missing shards,
// head windows above one transfer and tensor overflows; with Memory when the data arena,
// a staging window or a source address runs out; and as plan_flash_attention does.
Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv(
    Schedule& schedule, std::span<const RowShardPlacement> query,
    std::span<const RowShardPlacement> key, std::span<const RowShardPlacement> value,
    const FlashAttentionConfig& config);

// Moves the plan's query, accumulator, weights, output, key and value storage to the lowest
// bytes of [data_base, data_limit) that no allocation of `parent` live from its current
// phase count on holds, largest regions first (equal sizes in creation order), rewrites
// the placements and Home allocations and clears the plan's peak SRAM. Staging and score
// storage keep their fixed addresses. Fails with Graph "attention relocation arena
// 0x{base}..0x{limit} ends beyond tile SRAM at 0xe8000" for a limit past tile SRAM, with
// Graph "composed schedules have different tile counts" for a task or block on a tile the
// parent does not have, and as allocate_from_occupied does; the plan is unchanged on
// failure.
Result<void> relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan,
                                         std::uint32_t data_base, std::uint32_t data_limit);

// Adds `base` to every tensor identifier the plan holds (placements, allocations,
// transfers, commands); operation identifiers stay. Fails with Graph "attention tensor ID
// overflow", leaving the plan unchanged.
Result<void> remap_attention_tensors(FlashAttentionPlan& plan, std::size_t base);

// Appends one exchange and one compute phase packing, for every placement of `kind`, the
// head's columns of the first matching shard of `source` into the placement's tensor on
// its tile. Each pack reads a new view tensor, numbered from `next_tensor` (advanced on
// success), over the whole panels holding the head's columns; remote views are staged on
// the destination tile one after another from 0x50000. Fails with Graph "attention query
// shard is missing", "attention key/value shard is missing", "attention source shard at {}
// is not word-aligned" or "attention source shard is {} bytes, larger than one exchange
// transfer", and with Memory "attention source address
// overflow" or when a tile's staged views pass 0x58000; nothing changes on failure.
Result<void> append_attention_pack_phase(Schedule& schedule, std::size_t& next_tensor,
                                         std::span<const RowShardPlacement> source,
                                         const FlashAttentionPlan& plan, AttentionPackKind kind);

// Appends one exchange and one compute phase gathering the head outputs of every query
// block of `plan` (as returned by append_flash_attention_from_a16_qkv) into one row shard of
// all heads, shard i on tile i in ascending row order, at the lowest free bytes of
// [data_base, data_limit) from the compute phase on, and returns the shards. Each shard
// takes whole 16-column panels (rows × 32 bytes per started panel), so that a width ending
// in a partial panel still has room for its last panel's rows. The head
// outputs stay live for as long as the gather reads them. Fails with Graph for an empty
// plan, a misaligned arena or one reaching into the exchange window or past tile SRAM, more than one batch,
// a width above 16 bits, a query block without every head, too few tiles and shards above
// 0x8000 bytes; with Memory when a tile has no room.
Result<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards(
    Schedule& schedule, const FlashAttentionPlan& plan, std::uint32_t data_base,
    std::uint32_t data_limit);

std::ostream& operator<<(std::ostream& out, AttentionPackKind kind);

}  // namespace tarn
