#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "compiler/memory/occupied.hpp"
#include "compiler/rowwise/rowwise_internal.hpp"
#include "tarn/lowering.hpp"
#include "tarn/rowwise.hpp"

namespace tarn {

namespace {

constexpr std::string_view OPERATION = "blocked C16-to-A16 GeLU";

Result<void> validate(const Schedule& schedule, std::span<const BlockPlacement> source,
                      std::uint32_t data_base, std::uint32_t data_limit) {
    const bool valid_blocks =
        std::all_of(source.begin(), source.end(), [&](const BlockPlacement& block) {
            // The per-tile occupancy exists only for the schedule's tiles.
            return block.columns == 64 && block.tile < schedule.tile_count;
        });
    // Outputs are placed anywhere in [data_base, data_limit): it must be tile SRAM.
    if (source.empty() || data_base % 8 != 0 || data_base >= data_limit ||
        !data_limit_within_sram(data_limit) || !valid_blocks) {
        return graph_error("blocked C16-to-A16 GeLU requires 64-column blocks and aligned SRAM");
    }
    return {};
}

// A source Home allocation whose storage ends before `phase` and which therefore has to stay
// live one phase longer.
struct Extension {
    std::size_t allocation{};
    std::size_t old_until{};
};

// True when `other` is the same buffer as `first` given a fresh allocation when refilled: a
// Home allocation of the same tensor on the same tile over exactly the same bytes. While it
// lives it holds the very data the kernel reads, so it does not overwrite the source.
bool refill_of(const Allocation& first, const Allocation& other) {
    return other.kind.is_home() && other.tensor == first.tensor && other.tile == first.tile &&
           other.address == first.address && other.size == first.size;
}

// Returns the source allocations to keep live through the GELU phase. The kernel reads the
// source where the lowering resolves it: the first Home allocation of the block's tensor on
// its tile, or a later Home allocation at that address which is live in the phase (a buffer
// refilled into a fresh allocation). When one of those is live, the data is there and
// nothing changes. Otherwise the buffer's latest allocation that has ended is kept live one
// phase longer, and the bytes must have stayed untouched since it ended: any other storage
// live there in between, that is not the buffer itself, has overwritten the source before
// it is read, and the source is rejected.
Result<std::vector<Extension>> sources_to_extend(const Schedule& schedule,
                                                 std::span<const BlockPlacement> source,
                                                 std::size_t phase, std::size_t phase_end) {
    // Per source location, the list positions of its Home allocations in list order.
    std::unordered_map<TensorLocation, std::vector<std::size_t>, TensorLocationHash> homes;
    homes.reserve(source.size());
    for (const BlockPlacement& block : source) {
        homes.try_emplace(TensorLocation{block.tensor, block.tile});
    }
    for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
        const Allocation& allocation = schedule.allocations[i];
        if (!allocation.kind.is_home()) {
            continue;
        }
        auto found = homes.find(TensorLocation{allocation.tensor, allocation.tile});
        if (found != homes.end()) {
            found->second.push_back(i);
        }
    }
    std::vector<Extension> extensions;
    std::vector<bool> tiles_with_extension(schedule.tile_count, false);
    for (const BlockPlacement& block : source) {
        auto found = homes.find(TensorLocation{block.tensor, block.tile});
        std::vector<std::size_t>& chain = found->second;
        if (chain.empty()) {
            continue;  // nothing to keep; the lowering reports the missing home
        }
        const Allocation& first = schedule.allocations[chain.front()];
        bool live = false;
        std::size_t latest = NO_ALLOCATION;
        for (std::size_t position : chain) {
            const Allocation& allocation = schedule.allocations[position];
            if (allocation.address != first.address) {
                continue;
            }
            if (allocation.live_from <= phase && phase < allocation.live_until) {
                live = true;
                break;
            }
            // Only the buffer's own allocations that have ended can be kept live; one that
            // starts later is a refill after this read.
            if (refill_of(first, allocation) && allocation.live_until <= phase &&
                (latest == NO_ALLOCATION ||
                 allocation.live_until > schedule.allocations[latest].live_until)) {
                latest = position;
            }
        }
        if (live || latest == NO_ALLOCATION) {
            continue;
        }
        extensions.push_back({latest, schedule.allocations[latest].live_until});
        tiles_with_extension[block.tile] = true;
        chain.clear();  // extend each buffer once
    }
    if (extensions.empty()) {
        return extensions;
    }
    // Only the tiles of extended sources are searched, each once.
    std::vector<std::vector<std::size_t>> by_tile(schedule.tile_count);
    for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
        const std::uint16_t tile = schedule.allocations[i].tile;
        if (tile < schedule.tile_count && tiles_with_extension[tile]) {
            by_tile[tile].push_back(i);
        }
    }
    for (const Extension& extension : extensions) {
        const Allocation& kept = schedule.allocations[extension.allocation];
        for (std::size_t i : by_tile[kept.tile]) {
            const Allocation& other = schedule.allocations[i];
            if (i != extension.allocation && !refill_of(kept, other) &&
                lifetimes_overlap(other.live_from, other.live_until, extension.old_until,
                                  phase_end) &&
                other.address < kept.end() && kept.address < other.end()) {
                return memory_error(
                    fmt::format("{}: source tensor {} on tile {} is overwritten before it is read",
                                OPERATION, kept.tensor.value, kept.tile));
            }
        }
    }
    return extensions;
}

KernelCommand gelu_command(const BlockPlacement& block, TensorId output) {
    return KernelCommand{.tile = block.tile,
                         .output = output,
                         .inputs = {block.tensor, block.tensor},
                         .arguments = {block.rows, block.rows / 6u, block.rows % 6u},
                         .specialization = {.operation = "gelu_f16_c16_to_a16",
                                            .shape = {block.rows, block.columns},
                                            .worker_count = 6,
                                            .role = "blocked-gelu",
                                            .alignment = 8},
                         .metadata = {{"label", "blocked GeLU"},
                                      {"row_start", block.row_start},
                                      {"column_start", block.column_start}}};
}

}  // namespace

Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint32_t data_base,
    std::uint32_t data_limit) {
    if (auto valid = validate(schedule, source, data_base, data_limit); !valid) {
        return std::unexpected(valid.error());
    }
    const std::size_t phase = schedule.phases.size();
    auto phase_end = rowwise_detail::successor(phase, OPERATION, "phase number");
    if (!phase_end) {
        return std::unexpected(phase_end.error());
    }
    auto next_tensor = rowwise_detail::first_fresh_tensor(schedule, OPERATION);
    if (!next_tensor) {
        return std::unexpected(next_tensor.error());
    }
    if (std::numeric_limits<std::size_t>::max() - *next_tensor < source.size() - 1) {
        return graph_error(fmt::format("{}: tensor identifier overflow", OPERATION));
    }
    auto extensions = sources_to_extend(schedule, source, phase, *phase_end);
    if (!extensions) {
        return std::unexpected(extensions.error());
    }

    OccupiedSnapshot occupied = occupied_intervals_by_tile(
        schedule.allocations, schedule.tile_count, phase, LIVE_FOREVER, data_base, data_limit);
    // The kept sources are read in this phase, so no output may take their bytes.
    for (const Extension& extension : *extensions) {
        Allocation kept = schedule.allocations[extension.allocation];
        kept.live_until = *phase_end;
        if (auto part =
                memory_detail::occupied_part(kept, phase, LIVE_FOREVER, data_base, data_limit)) {
            rowwise_detail::occupy(occupied[kept.tile], *part);
        }
    }

    std::vector<BlockPlacement> output;
    output.reserve(source.size());
    std::vector<Allocation> added;
    added.reserve(source.size());
    Phase::Compute compute{OpId{phase}, {}};
    compute.commands.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        const BlockPlacement& block = source[i];
        const std::uint32_t bytes = std::uint32_t{block.rows} * block.columns * 2;
        auto address = allocate_from_occupied(
            occupied[block.tile], bytes,
            MemoryConstraint{data_base, data_limit, 8, MemoryPlacement::Low});
        if (!address) {
            return std::unexpected(address.error());
        }
        const TensorId tensor{*next_tensor + i};
        BlockPlacement converted = block;
        converted.tensor = tensor;
        converted.address = *address;
        output.push_back(converted);
        added.push_back(Allocation{tensor, block.tile, *address, bytes, phase, LIVE_FOREVER,
                                   AllocationKind::Home{}});
        compute.commands.push_back(gelu_command(block, tensor));
    }

    for (const Extension& extension : *extensions) {
        schedule.allocations[extension.allocation].live_until = *phase_end;
    }
    schedule.allocations.insert(schedule.allocations.end(), added.begin(), added.end());
    schedule.phases.emplace_back(std::move(compute));
    return output;
}

}  // namespace tarn
