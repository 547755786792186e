#include <algorithm>

#include <fmt/format.h>

#include "compiler/compile/share_bytes.hpp"
#include "tarn/checked.hpp"
#include "tarn/compile.hpp"
#include "tarn/log.hpp"

namespace tarn {

namespace {

// Returns the transfers that bring every input share onto the output's tiles: the output
// tile at position i receives the share of the input tile at position i modulo the input's
// tile count, unless that is the same tile. Layouts equal in tiles and sharding move
// nothing.
Result<std::vector<Transfer>> input_transfers(const Graph& graph, const Op& op,
                                              std::span<const Layout> layouts) {
    const Layout& output_layout = layouts[op.output.value];
    std::vector<Transfer> transfers;
    for (TensorId input : op.inputs) {
        const Layout& input_layout = layouts[input.value];
        if (input_layout.tiles == output_layout.tiles &&
            input_layout.sharding == output_layout.sharding) {
            continue;
        }
        auto share = detail::share_bytes(graph.tensors[input.value], input_layout);
        if (!share) {
            return std::unexpected(std::move(share.error()));
        }
        // The fabric moves whole 32-bit words, but a share split by bytes can end inside
        // one (1028 bytes over two tiles is 514 each). Sending the share rounded up to whole
        // words stays inside the sender's home copy, which is aligned to 16 bytes.
        auto bytes = checked_add(*share, std::uint32_t{3});
        if (!bytes) {
            return graph_error(
                fmt::format("tensor {} size overflow", graph.tensors[input.value].name));
        }
        *bytes &= ~std::uint32_t{3};
        const std::size_t input_tiles = input_layout.tiles.size();
        for (std::size_t index = 0; index < output_layout.tiles.size(); ++index) {
            std::uint16_t destination = output_layout.tiles[index];
            std::uint16_t source = input_layout.tiles[index % input_tiles];
            if (source != destination) {
                transfers.push_back(Transfer{source, destination, input, *bytes});
            }
        }
    }
    return transfers;
}

// Returns the compute phase of `op`: one command per output tile, the last one the "tail".
Phase compute_phase(const Graph& graph, const Op& op, const Layout& output_layout) {
    const Tensor& output = graph.tensors[op.output.value];
    SpecializationKey key{
        .operation = Label::from_static(operation_name(op.kind)),
        .shape = output.shape,
        .worker_count = worker_count(output),
        .role = "body",
        .alignment = output_layout.alignment,
    };
    Phase::Compute compute{op.id, {}};
    compute.commands.reserve(output_layout.tiles.size());
    for (std::uint16_t tile : output_layout.tiles) {
        compute.commands.push_back(KernelCommand{tile, op.output, {op.inputs.begin(), op.inputs.end()}, {}, key, {}});
    }
    if (!compute.commands.empty()) {
        compute.commands.back().specialization.role = "tail";
    }
    return compute;
}

// Returns each tile's end of its highest allocation, measured from the lowest byte the
// options let the compiler use.
std::map<std::uint16_t, std::uint32_t> peak_sram(std::span<const Allocation> allocations,
                                                 const CompilerOptions& options) {
    std::uint32_t memory_base = options.exchange_base;
    if (!options.data_arenas.empty()) {
        memory_base = std::min(memory_base, options.data_arenas.front().base);
    }
    std::map<std::uint16_t, std::uint32_t> peaks;
    for (const Allocation& allocation : allocations) {
        // Every allocation lies inside an arena at or above memory_base and ends within
        // 32 bits, so the difference fits.
        auto value = static_cast<std::uint32_t>(allocation.end() - memory_base);
        auto [entry, inserted] = peaks.try_emplace(allocation.tile, value);
        if (!inserted) {
            entry->second = std::max(entry->second, value);
        }
    }
    return peaks;
}

}  // namespace

Result<Schedule> compile(const Graph& graph, const CompilerOptions& options) {
    log::info(log::COMPILER_TARGET, "compiling graph", "operations", graph.ops.size(), "tensors",
              graph.tensors.size(), "tiles", options.tile_count);
    if (auto valid = graph.validate(); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    if (auto valid = options.validate(); !valid) {
        return std::unexpected(std::move(valid.error()));
    }

    Schedule schedule;
    schedule.tile_count = options.tile_count;
    schedule.layouts.reserve(graph.tensors.size());
    for (const Tensor& tensor : graph.tensors) {
        schedule.layouts.push_back(choose_layout(tensor, options.tile_count));
    }

    for (const Op& op : graph.ops) {
        auto transfers = input_transfers(graph, op, schedule.layouts);
        if (!transfers) {
            return std::unexpected(std::move(transfers.error()));
        }
        if (!transfers->empty()) {
            if (auto valid = validate_transfers(*transfers); !valid) {
                return std::unexpected(std::move(valid.error()));
            }
            schedule.phases.push_back(Phase::Exchange{std::move(*transfers)});
        }
        schedule.phases.push_back(compute_phase(graph, op, schedule.layouts[op.output.value]));
    }

    auto allocations = plan_memory(graph, schedule.layouts, schedule.phases, options);
    if (!allocations) {
        return std::unexpected(std::move(allocations.error()));
    }
    schedule.allocations = std::move(*allocations);
    schedule.peak_sram = peak_sram(schedule.allocations, options);

    std::uint32_t peak_bytes = 0;
    for (const auto& [tile, bytes] : schedule.peak_sram) {
        peak_bytes = std::max(peak_bytes, bytes);
    }
    log::debug(log::COMPILER_TARGET, "planned tile SRAM", "peak_bytes", peak_bytes);
    log::info(log::COMPILER_TARGET, "graph compilation completed", "phases",
              schedule.phases.size(), "allocations", schedule.allocations.size(), "peak_bytes",
              peak_bytes);
    return schedule;
}

}  // namespace tarn
