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

// A source Home allocation (the one the kernel reads) whose storage ends before `phase`,
// and which therefore has to stay live one phase longer.
struct Extension {
    std::size_t allocation{};
    std::size_t old_until{};
};

// Returns the sources whose read storage (the first Home allocation of the block's tensor
// on its tile, the one the lowering resolves) ends before the GELU phase. Their bytes may
// already have been handed to storage that is live by then; a source overwritten before
// it is read cannot be kept, and is rejected.
Result<std::vector<Extension>> sources_to_extend(const Schedule& schedule,
                                                 std::span<const BlockPlacement> source,
                                                 std::size_t phase, std::size_t phase_end) {
    std::unordered_map<TensorLocation, std::size_t, TensorLocationHash> read_storage;
    read_storage.reserve(source.size());
    for (const BlockPlacement& block : source) {
        read_storage.try_emplace(TensorLocation{block.tensor, block.tile}, NO_ALLOCATION);
    }
    for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
        const Allocation& allocation = schedule.allocations[i];
        if (!allocation.kind.is_home()) {
            continue;
        }
        auto found = read_storage.find(TensorLocation{allocation.tensor, allocation.tile});
        if (found != read_storage.end() && found->second == NO_ALLOCATION) {
            found->second = i;
        }
    }
    std::vector<Extension> extensions;
    std::vector<bool> tiles_with_extension(schedule.tile_count, false);
    for (const BlockPlacement& block : source) {
        std::size_t& position = read_storage.at(TensorLocation{block.tensor, block.tile});
        if (position == NO_ALLOCATION || schedule.allocations[position].live_until > phase) {
            continue;
        }
        extensions.push_back({position, schedule.allocations[position].live_until});
        tiles_with_extension[block.tile] = true;
        position = NO_ALLOCATION;  // extend each allocation once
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
            if (i != extension.allocation &&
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
                                      {"row_start", std::to_string(block.row_start)},
                                      {"column_start", std::to_string(block.column_start)}}};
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
