/*
 * Appends one exchange phase and one compute phase to the schedule that add FP16 source shards
 * into the destination shards covering the same rows, in place. Each destination takes the first
 * source with its exact row start and row count. A source on another tile is sent during the
 * exchange phase and staged in the destination tile's exchange window, at a cursor kept per tile.
 * The schedule is edited only after every check has passed, so a failure leaves it as it was. The
 * destination placements come back unchanged, since the sums overwrite them.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compiler/memory/occupied.hpp"
#include "compiler/rowwise/rowwise_internal.hpp"
#include "tarn/checked.hpp"
#include "tarn/exchange/error.hpp"
#include "tarn/rowwise.hpp"

namespace tarn {

namespace {

constexpr std::string_view OPERATION = "row-sharded add";
// Four bytes per exchange word, the same word size that makes validate_shard demand word-aligned
// addresses.
constexpr std::uint32_t MAX_TRANSFER_BYTES = exchange::MAX_TRANSFER_WORDS * 4;
// Staged sources start on this granule, as every other planner's staging cursor does.
constexpr std::uint32_t STAGING_ALIGNMENT = 32;

// Rows [row_start, row_start + rows), the key a destination finds its source by.
struct RowRange {
    std::uint16_t row_start{};
    std::uint16_t rows{};
    bool operator==(const RowRange&) const = default;
};

// Puts the start in the bits above the row count, so two distinct ranges never share a hash when
// size_t has at least 32 bits; for example rows 32+16 hash to (32 << 16) | 16 = 2097168.
struct RowRangeHash {
    std::size_t operator()(const RowRange& range) const noexcept {
        return (std::size_t{range.row_start} << 16) | range.rows;
    }
};

// Rejects what the exchange or the per-tile tables cannot hold: empty shards, tiles the
// schedule does not have, and storage the exchange cannot address (it moves whole words).
Result<void> validate_shard(const Schedule& schedule, const RowShardPlacement& shard) {
    if (shard.tile >= schedule.tile_count) {
        return graph_error(fmt::format("{}: shard tile {} exceeds tile count {}", OPERATION,
                                       shard.tile, schedule.tile_count));
    }
    if (shard.rows == 0 || shard.columns == 0) {
        return graph_error(fmt::format("{}: shard of tensor {} has no rows or columns", OPERATION,
                                       shard.tensor.value));
    }
    if (shard.address % 4 != 0) {
        return graph_error(fmt::format("{}: shard of tensor {} at 0x{:x} is not word-aligned",
                                       OPERATION, shard.tensor.value, shard.address));
    }
    return {};
}

// The arguments are the count of 4-byte units, each holding two FP16 values, then that count split
// among six workers as a quotient and a remainder: 16 rows of 64 columns is 2048 bytes, giving
// {512, 85, 2}. The destination is both the output and the first input, which makes the add in
// place.
KernelCommand add_command(const RowShardPlacement& destination, TensorId source,
                          std::uint32_t units) {
    return KernelCommand{.tile = destination.tile,
                         .output = destination.tensor,
                         .inputs = {destination.tensor, source},
                         .arguments = {units, units / 6, units % 6},
                         .specialization = {.operation = "add_f16",
                                            .shape = {destination.rows, destination.columns},
                                            .worker_count = 6,
                                            .role = "row-sharded-residual",
                                            .alignment = 4},
                         .metadata = {{"label", "row-sharded residual add"},
                                      {"row_start", destination.row_start},
                                      {"rows", destination.rows},
                                      {"columns", destination.columns}}};
}

}  // namespace

Result<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination,
    std::span<const RowShardPlacement> source) {
    if (destination.empty() || destination.size() != source.size()) {
        return graph_error("row-sharded add requires matching non-empty inputs");
    }
    // Every shard of both spans is validated before any pairing, so a bad tile, size or address is
    // reported ahead of a missing or mismatched source.
    for (std::span<const RowShardPlacement> shards : {destination, source}) {
        for (const RowShardPlacement& shard : shards) {
            if (auto valid = validate_shard(schedule, shard); !valid) {
                return std::unexpected(valid.error());
            }
        }
    }
    // The exchange phase takes the next free phase number because it is appended first, and the
    // compute phase takes the number after it. Both numbers bound the lifetime of each staged
    // copy.
    const std::size_t exchange_phase = schedule.phases.size();
    auto compute_phase = rowwise_detail::successor(exchange_phase, OPERATION, "phase number");
    if (!compute_phase) {
        return std::unexpected(compute_phase.error());
    }

    // The first source of each row range, found in one pass rather than one scan per shard.
    std::unordered_map<RowRange, std::size_t, RowRangeHash> source_of;
    source_of.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        // try_emplace keeps the first index for a range, so a later source with the same start and
        // row count is never used.
        source_of.try_emplace(RowRange{source[i].row_start, source[i].rows}, i);
    }
    // Two destinations of one tile with the same rows would take the same source twice: a
    // second send of one tensor to one tile in one phase, which cannot be lowered.
    std::unordered_map<RowRange, std::vector<std::uint16_t>, RowRangeHash> destination_tiles;
    // Per destination tile, the next free staging address; remote sources are staged one
    // after another in destination order rather than all at the window base.
    std::map<std::uint16_t, std::uint32_t> staging_cursor;

    Phase::Exchange exchange;
    Phase::Compute compute{OpId{*compute_phase}, {}};
    compute.commands.reserve(destination.size());
    std::vector<Allocation> staged;
    for (const RowShardPlacement& target : destination) {
        const RowRange rows{target.row_start, target.rows};
        // The first lookup of a range creates its empty tile list.
        std::vector<std::uint16_t>& tiles = destination_tiles[rows];
        if (std::find(tiles.begin(), tiles.end(), target.tile) != tiles.end()) {
            return graph_error(fmt::format("{}: two destinations on tile {} cover rows {} to {}",
                                           OPERATION, target.tile, target.row_start,
                                           std::size_t{target.row_start} + target.rows - 1));
        }
        tiles.push_back(target.tile);
        auto found = source_of.find(rows);
        if (found == source_of.end()) {
            return graph_error("row-sharded add source is missing");
        }
        const RowShardPlacement& addend = source[found->second];
        // Requiring an even column count makes rows × columns × 2 a multiple of four, so the
        // division into 4-byte units below drops no bytes. For example, one row of 3 columns is 6
        // bytes and would lose 2.
        if (addend.columns != target.columns || target.columns % 2 != 0) {
            return graph_error("row-sharded add inputs have incompatible columns");
        }
        // Computed in 64 bits and narrowed with a check, so an oversized product is reported
        // instead of wrapping.
        const std::uint64_t bytes = std::uint64_t{target.rows} * target.columns * 2;
        auto units = narrow<std::uint32_t>(bytes / 4);
        if (!units) {
            return graph_error(fmt::format("{}: shard size overflow", OPERATION));
        }
        // A source on the destination's own tile needs no transfer or staging, and the kernel
        // reads it where it lies.
        if (addend.tile != target.tile) {
            if (bytes > TARN21_EXCHANGE_WINDOW_LIMIT - TARN21_EXCHANGE_WINDOW_BASE) {
                return graph_error("row-sharded add source exceeds the exchange window");
            }
            if (bytes > MAX_TRANSFER_BYTES) {
                return graph_error(
                    fmt::format("{}: source of {} bytes exceeds one exchange transfer of {} bytes",
                                OPERATION, bytes, MAX_TRANSFER_BYTES));
            }
            const auto size = static_cast<std::uint32_t>(bytes);  // at most one transfer
            // The first remote source for a tile starts its cursor at the window base. Later
            // sources on that tile continue from where the previous one ended.
            auto cursor =
                staging_cursor.try_emplace(target.tile, TARN21_EXCHANGE_WINDOW_BASE).first;
            const std::uint32_t address = cursor->second;
            // The sum is taken in 64 bits so that the address plus the size cannot wrap past the
            // limit unnoticed.
            if (std::uint64_t{address} + size > TARN21_EXCHANGE_WINDOW_LIMIT) {
                return memory_error(
                    fmt::format("{}: staged sources on tile {} pass the exchange window end 0x{:x}",
                                OPERATION, target.tile, TARN21_EXCHANGE_WINDOW_LIMIT));
            }
            // The cursor moves past this source to the next 32-byte granule, so a tile's staged
            // sources never overlap one another.
            cursor->second = align_u32(address + size, STAGING_ALIGNMENT);
            exchange.transfers.push_back(Transfer{addend.tile, target.tile, addend.tensor, size});
            // The staged copy lives from the exchange phase that writes it to the compute phase
            // that reads it.
            staged.push_back(Allocation{addend.tensor, target.tile, address, size, exchange_phase,
                                        *compute_phase,
                                        AllocationKind::ExchangeStaging{exchange_phase}});
        }
        // One command per destination, whether its addend was staged or is local.
        compute.commands.push_back(add_command(target, addend.tensor, *units));
    }

    // The staged ranges are tested against the allocations already in the schedule before anything
    // is appended.
    if (auto clear = memory_detail::check_staging_clear(schedule.allocations, staged, OPERATION);
        !clear) {
        return std::unexpected(clear.error());
    }
    schedule.allocations.insert(schedule.allocations.end(), staged.begin(), staged.end());
    // The exchange phase must be appended before the compute phase so that the two take the phase
    // numbers computed above.
    schedule.phases.emplace_back(std::move(exchange));
    schedule.phases.emplace_back(std::move(compute));
    return std::vector<RowShardPlacement>(destination.begin(), destination.end());
}

}  // namespace tarn
