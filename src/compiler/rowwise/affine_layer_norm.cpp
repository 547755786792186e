/*
 * Appends an FP16 affine layer norm over row shards to a schedule as one exchange phase followed
 * by one compute phase. The gain and bias rows are placed once, high in a resident arena, on an
 * owner tile chosen by least resident load, and copied to the bottom of the exchange window on
 * every other tile that holds shards. Each shard gets an output buffer low in a transient arena
 * and one normalize command. All checks and placements run before the schedule is touched, so an
 * error leaves it unchanged; on success the new allocations and both phases are appended together.
 */
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "compiler/memory/occupied.hpp"
#include "compiler/rowwise/rowwise_internal.hpp"
#include "tarn/checked.hpp"
#include "tarn/exchange/error.hpp"
#include "tarn/rowwise.hpp"

namespace tarn {

namespace {

constexpr std::string_view OPERATION = "appended FP16 affine layer norm";
constexpr std::uint32_t EPSILON_Q30_LIMIT = 0x100000;
// The transfer limit is counted in 4-byte words; this is the same limit in bytes, compared with a
// parameter row's size.
constexpr std::uint32_t MAX_TRANSFER_BYTES = exchange::MAX_TRANSFER_WORDS * 4;
// Bytes between the window base and limit; both staged parameter rows go there back to back.
constexpr std::uint32_t EXCHANGE_WINDOW_BYTES =
    TARN21_EXCHANGE_WINDOW_LIMIT - TARN21_EXCHANGE_WINDOW_BASE;

std::unexpected<CompileError> incompatible() {
    return graph_error(
        "appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon");
}

Result<void> validate_input(const Schedule& schedule, std::span<const RowShardPlacement> input,
                            const AppendAffineLayerNormConfig& config) {
    if (input.empty()) {
        return incompatible();
    }
    const std::uint16_t columns = input.front().columns;
    // Every shard must have the first shard's width, so one gain row and one bias row serve them
    // all.
    if (columns == 0 || columns % 16 != 0) {
        return incompatible();
    }
    for (const RowShardPlacement& shard : input) {
        if (shard.columns != columns || shard.tile >= schedule.tile_count ||
            shard.address % 8 != 0) {
            return incompatible();
        }
    }
    if (config.data_base % 8 != 0 || config.data_base >= config.data_limit) {
        return incompatible();
    }
    // The epsilon bits are read as a float; NaN and infinity are rejected before the Q30
    // conversion.
    if (!std::isfinite(std::bit_cast<float>(config.epsilon_bits))) {
        return incompatible();
    }
    const std::uint32_t epsilon_q30 = layer_norm_epsilon_q30(config.epsilon_bits);
    // The converted epsilon must be nonzero and below EPSILON_Q30_LIMIT.
    if (epsilon_q30 == 0 || epsilon_q30 >= EPSILON_Q30_LIMIT) {
        return incompatible();
    }
    return {};
}

// The parameter rows travel only when some shard sits off the owner tile, which is exactly
// when the shards use more than one tile. Then each row must fit one transfer and both
// rows must land inside the exchange window.
Result<void> validate_parameter_exchange(std::span<const RowShardPlacement> input,
                                         std::uint32_t affine_row_bytes) {
    const bool one_tile = std::all_of(
        input.begin(), input.end(),
        [&](const RowShardPlacement& shard) { return shard.tile == input.front().tile; });
    if (one_tile) {
        return {};
    }
    if (affine_row_bytes > MAX_TRANSFER_BYTES) {
        return graph_error(
            fmt::format("{}: parameter row of {} bytes exceeds one exchange transfer of {} bytes",
                        OPERATION, affine_row_bytes, MAX_TRANSFER_BYTES));
    }
    // The rows are staged back to back from the window base, so both together must fit; e.g. 4096
    // columns give 8192-byte rows and 16384 bytes in all.
    if (2 * affine_row_bytes > EXCHANGE_WINDOW_BYTES) {
        return graph_error(
            fmt::format("{}: parameter rows of {} bytes exceed the exchange window of {} bytes",
                        OPERATION, 2 * affine_row_bytes, EXCHANGE_WINDOW_BYTES));
    }
    return {};
}

bool in_any_arena(std::uint32_t address, std::span<const MemoryArena> arenas) {
    return std::any_of(arenas.begin(), arenas.end(), [&](const MemoryArena& arena) {
        return arena.base <= address && address < arena.limit;
    });
}

// Returns the index of the shard whose tile holds the fewest resident bytes live before the
// compute phase, the lower tile on ties, the first such shard after that. One pass over
// the allocations builds every tile's load.
std::size_t owner_shard(const Schedule& schedule, std::span<const RowShardPlacement> input,
                        std::span<const MemoryArena> resident, std::size_t compute_phase) {
    std::vector<std::uint64_t> resident_bytes(schedule.tile_count, 0);
    for (const Allocation& allocation : schedule.allocations) {
        // Counts allocations that start before the compute phase, do not end at phase 0, and whose
        // start address lies in a resident arena; tiles past tile_count are ignored, and each size
        // is added whole.
        if (allocation.tile < schedule.tile_count && allocation.live_from < compute_phase &&
            allocation.live_until > 0 && in_any_arena(allocation.address, resident)) {
            resident_bytes[allocation.tile] += allocation.size;
        }
    }
    std::size_t owner = 0;
    for (std::size_t i = 1; i < input.size(); ++i) {
        // Pairs compare load first and tile second: shards on tiles 3 and 1 with 100 bytes each
        // give (100, 3) and (100, 1), so tile 1 wins; strict less keeps the earlier shard on equal
        // keys.
        const auto key = [&](std::size_t s) {
            return std::pair{resident_bytes[input[s].tile], input[s].tile};
        };
        if (key(i) < key(owner)) {
            owner = i;
        }
    }
    return owner;
}

KernelCommand normalize_command(const RowShardPlacement& shard, TensorId output, TensorId gain,
                                std::uint32_t epsilon_q30) {
    // Inputs are the shard's tensor and the gain; arguments carry rows, columns and the Q30
    // epsilon.
    return KernelCommand{.tile = shard.tile,
                         .output = output,
                         .inputs = {shard.tensor, gain},
                         .arguments = {shard.rows, shard.columns, epsilon_q30},
                         .specialization = {.operation = "layer_norm_affine_f16",
                                            .shape = {shard.rows, shard.columns},
                                            .worker_count = 6,
                                            .role = "normalize",
                                            .alignment = 8},
                         .metadata = {{"row_start", shard.row_start},
                                      {"rows", shard.rows},
                                      {"columns", shard.columns}}};
}

}  // namespace

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config, const MemoryPolicy& memory) {
    if (auto valid = memory.validate(); !valid) {
        return std::unexpected(valid.error());
    }
    if (auto valid = validate_input(schedule, input, config); !valid) {
        return std::unexpected(valid.error());
    }
    const std::uint16_t columns = input.front().columns;
    // One FP16 value per column at 2 bytes each; gain and bias sit back to back. E.g. 768 columns
    // give 1536-byte rows and a 3072-byte block.
    const std::uint32_t affine_row_bytes = std::uint32_t{columns} * 2;
    const std::uint32_t affine_bytes = 2 * affine_row_bytes;
    if (auto valid = validate_parameter_exchange(input, affine_row_bytes); !valid) {
        return std::unexpected(valid.error());
    }
    const std::uint32_t epsilon_q30 = layer_norm_epsilon_q30(config.epsilon_bits);

    // The exchange phase takes the next phase number and the compute phase the one after it; a
    // failure from successor is returned.
    const std::size_t exchange_phase = schedule.phases.size();
    auto compute_phase = rowwise_detail::successor(exchange_phase, OPERATION, "phase number");
    if (!compute_phase) {
        return std::unexpected(compute_phase.error());
    }
    auto next_tensor = rowwise_detail::first_fresh_tensor(schedule, OPERATION);
    if (!next_tensor) {
        return std::unexpected(next_tensor.error());
    }
    // Gain, bias, then one output per shard.
    // The last one is next_tensor + 1 + input.size(); a span's size leaves room for the + 1.
    if (std::numeric_limits<std::size_t>::max() - *next_tensor < input.size() + 1) {
        return graph_error(fmt::format("{}: tensor identifier overflow", OPERATION));
    }

    // The parameters are staged at the bottom of the exchange window, and so is whatever a
    // later plan sends: nothing of ours may live there.
    const std::vector<MemoryArena> resident =
        memory_detail::arenas_outside_exchange_window(memory.resident, MemoryPlacement::High);
    const std::vector<MemoryArena> transient =
        memory_detail::arenas_outside_exchange_window(memory.transient, MemoryPlacement::Low);
    if (resident.empty() || transient.empty()) {
        return memory_error(
            fmt::format("{}: no SRAM arena outside the exchange window", OPERATION));
    }
    // Load is measured over memory.resident as given, while the block itself is placed only in the
    // arenas trimmed of the exchange window.
    const std::uint16_t owner =
        input[owner_shard(schedule, input, memory.resident, *compute_phase)].tile;
    // The search covers the whole lifetime [0, LIVE_FOREVER) at 8-byte alignment, so the block
    // overlaps nothing already in the schedule at any phase.
    auto affine_address =
        find_free_region_in_arenas(schedule.allocations, owner, affine_bytes, 0, LIVE_FOREVER,
                                   resident, 8, MemoryPlacement::High);
    if (!affine_address) {
        return std::unexpected(affine_address.error());
    }
    // The region search keeps the block inside an arena, so this cannot wrap.
    const std::uint32_t bias_address = *affine_address + affine_row_bytes;

    AppendedAffineLayerNorm appended;
    std::vector<Allocation> added;
    const TensorId gain{*next_tensor};
    const TensorId bias{*next_tensor + 1};
    // r is both the placement's row index (gain 0, bias 1) and the selector of tensor and address.
    for (std::uint16_t r = 0; r < 2; ++r) {
        const TensorId tensor = r == 0 ? gain : bias;
        const std::uint32_t address = r == 0 ? *affine_address : bias_address;
        appended.affine.push_back(RowShardPlacement{owner, r, 1, columns, tensor, address});
        added.push_back(Allocation{tensor, owner, address, affine_row_bytes, 0, LIVE_FOREVER,
                                   AllocationKind::Home{}});
    }

    // The snapshot spans one window, from the lowest transient base to the highest transient
    // limit, including any gaps between arenas; outputs are still placed only inside the trimmed
    // transient arenas.
    const auto [transient_base, transient_limit] = [&] {
        MemoryArena window = memory.transient.front();
        for (const MemoryArena& arena : memory.transient) {
            window.base = std::min(window.base, arena.base);
            window.limit = std::max(window.limit, arena.limit);
        }
        return std::pair{window.base, window.limit};
    }();
    // Outputs live from the compute phase on, so each tile's occupancy is taken over that
    // lifetime.
    OccupiedSnapshot output_occupied =
        occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, *compute_phase,
                                   LIVE_FOREVER, transient_base, transient_limit);
    // The parameters just placed are live from the compute phase on as well.
    for (const Allocation& parameter : added) {
        // Gain and bias are not yet in schedule.allocations, so their overlap with the transient
        // window is marked on the owner here; without it an output could land on them. No part
        // means they lie outside the window.
        if (auto part = memory_detail::occupied_part(parameter, *compute_phase, LIVE_FOREVER,
                                                     transient_base, transient_limit)) {
            rowwise_detail::occupy(output_occupied[owner], *part);
        }
    }

    Phase::Exchange exchange;
    Phase::Compute compute{OpId{*compute_phase}, {}};
    compute.commands.reserve(input.size());
    appended.output.reserve(input.size());
    // One copy of each parameter row per tile, however many shards that tile holds: a
    // second send of one tensor to one tile in one phase cannot be lowered.
    std::vector<bool> parameters_staged(schedule.tile_count, false);
    // The gain and bias take next and next + 1; outputs follow in shard order from next + 2.
    std::size_t output_tensor = *next_tensor + 2;
    for (const RowShardPlacement& shard : input) {
        // Computed in 64 bits because rows times columns times 2 can exceed 32 bits; narrow then
        // rejects anything that does not fit.
        const std::uint64_t activation_bytes =
            std::uint64_t{shard.columns} * std::uint64_t{shard.rows} * 2;
        auto bytes = narrow<std::uint32_t>(activation_bytes);
        if (!bytes) {
            return graph_error(fmt::format("{}: shard size overflow", OPERATION));
        }
        // Each output is drawn from its own tile's snapshot, placed low in the transient arenas at
        // 8-byte alignment.
        auto output_address = allocate_from_occupied_arenas(output_occupied[shard.tile], *bytes,
                                                            transient, 8, MemoryPlacement::Low);
        if (!output_address) {
            return std::unexpected(output_address.error());
        }
        if (shard.tile != owner && !parameters_staged[shard.tile]) {
            parameters_staged[shard.tile] = true;
            for (std::uint32_t r = 0; r < 2; ++r) {
                const TensorId tensor = r == 0 ? gain : bias;
                exchange.transfers.push_back(Transfer{owner, shard.tile, tensor, affine_row_bytes});
                // Each tile's copies sit at the window base, gain first, then bias, live from the
                // exchange phase until the compute phase begins.
                added.push_back(Allocation{tensor, shard.tile,
                                           TARN21_EXCHANGE_WINDOW_BASE + r * affine_row_bytes,
                                           affine_row_bytes, exchange_phase, *compute_phase,
                                           AllocationKind::ExchangeStaging{exchange_phase}});
            }
        }
        const TensorId output{output_tensor++};
        appended.output.push_back(RowShardPlacement{shard.tile, shard.row_start, shard.rows,
                                                    shard.columns, output, *output_address});
        added.push_back(Allocation{output, shard.tile, *output_address, *bytes, *compute_phase,
                                   LIVE_FOREVER, AllocationKind::Home{}});
        compute.commands.push_back(normalize_command(shard, output, gain, epsilon_q30));
    }

    // The new staging allocations are checked against the existing ones before anything is
    // committed, so a failure leaves the schedule unchanged.
    if (auto clear = memory_detail::check_staging_clear(schedule.allocations, added, OPERATION);
        !clear) {
        return std::unexpected(clear.error());
    }
    schedule.allocations.insert(schedule.allocations.end(), added.begin(), added.end());
    // The exchange phase is appended even when it has no transfers, so the compute phase keeps the
    // number used in its allocations.
    schedule.phases.emplace_back(std::move(exchange));
    schedule.phases.emplace_back(std::move(compute));
    return appended;
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config, std::span<const MemoryArena> affine_arenas) {
    // The caller's arenas hold the parameters, and the config's data range holds the outputs.
    const MemoryPolicy memory{.resident = {affine_arenas.begin(), affine_arenas.end()},
                              .transient = {MemoryArena{config.data_base, config.data_limit}},
                              .resident_tile_assignment = ResidentTileAssignment::Balanced{}};
    return append_affine_layer_norm_f16_with_memory_policy(schedule, input, config, memory);
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config) {
    // Parameters and outputs share the config's single data range.
    const MemoryArena arena{config.data_base, config.data_limit};
    return append_affine_layer_norm_f16_in_arenas(schedule, input, config,
                                                  std::span<const MemoryArena>(&arena, 1));
}

}  // namespace tarn
