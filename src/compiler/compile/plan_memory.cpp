#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "compiler/compile/share_bytes.hpp"
#include "tarn/compile.hpp"

namespace tarn {

namespace {

constexpr std::uint32_t STAGING_ALIGNMENT = 16;

struct Lifetime {
    std::size_t produced = 0;
    std::size_t consumed = 0;
};

bool has_tensor(const Graph& graph, TensorId id) { return id.value < graph.tensors.size(); }

// Returns every tensor's lifetime as read off the phase list, after checking that every
// phase names operations and tensors of `graph`, so the rest of the plan cannot index out
// of range even for phase lists that compile() did not build.
Result<std::vector<Lifetime>> lifetimes(const Graph& graph, std::span<const Phase> phases) {
    std::vector<Lifetime> result(graph.tensors.size());
    for (std::size_t i = 0; i < phases.size(); ++i) {
        if (const auto* compute = phases[i].compute()) {
            if (compute->op.value >= graph.ops.size()) {
                return graph_error(fmt::format("phase {} names an unknown operation", i));
            }
            const Op& op = graph.ops[compute->op.value];
            bool known = has_tensor(graph, op.output) &&
                         std::ranges::all_of(op.inputs, [&](TensorId id) {
                             return has_tensor(graph, id);
                         });
            if (!known) {
                return graph_error(fmt::format("invalid op {}", op.name));
            }
            result[op.output.value].produced = i;
            for (TensorId input : op.inputs) {
                result[input.value].consumed = std::max(result[input.value].consumed, i + 1);
            }
        } else {
            for (const Transfer& transfer : phases[i].exchange()->transfers) {
                if (!has_tensor(graph, transfer.tensor)) {
                    return graph_error(fmt::format("phase {} transfers an unknown tensor", i));
                }
                auto& consumed = result[transfer.tensor.value].consumed;
                consumed = std::max(consumed, i + 1);
            }
        }
    }
    for (TensorId output : graph.outputs) {
        if (!has_tensor(graph, output)) {
            return graph_error(fmt::format("output {} is not a tensor", output.value));
        }
        result[output.value].consumed = phases.size();
    }
    // A share is written by its producer (or loaded before the program, for inputs and
    // weights) even when nothing reads it afterwards. Giving it an empty lifetime would let
    // another tensor live in that phase take the same bytes and be overwritten by that
    // write, so every home allocation lives for at least the phase that fills it.
    for (Lifetime& lifetime : result) {
        lifetime.consumed = std::max(lifetime.consumed, lifetime.produced + 1);
    }
    return result;
}

struct StagedShare {
    std::uint16_t tile;
    std::size_t tensor;
    bool operator==(const StagedShare&) const = default;
};

struct StagedShareHash {
    std::size_t operator()(const StagedShare& share) const noexcept {
        return std::hash<std::size_t>{}(share.tensor) * 1000003u ^ share.tile;
    }
};

}  // namespace

Result<std::vector<Allocation>> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                            std::span<const Phase> phases,
                                            const CompilerOptions& options) {
    if (layouts.size() != graph.tensors.size()) {
        return graph_error("layouts do not match the graph's tensors");
    }
    auto lifetime = lifetimes(graph, phases);
    if (!lifetime) {
        return std::unexpected(std::move(lifetime.error()));
    }

    std::vector<Allocation> allocations;
    TileAllocations by_tile;

    for (std::size_t t = 0; t < graph.tensors.size(); ++t) {
        const Tensor& tensor = graph.tensors[t];
        const Layout& layout = layouts[t];
        auto bytes = detail::share_bytes(tensor, layout);
        if (!bytes) {
            return std::unexpected(std::move(bytes.error()));
        }
        std::uint32_t size = align_u32(*bytes, layout.alignment);
        for (std::uint16_t tile : layout.tiles) {
            auto placed = allocate_region(allocations, by_tile, TensorId{t}, tile, size,
                                          (*lifetime)[t].produced, (*lifetime)[t].consumed,
                                          layout.alignment, AllocationKind::Home{},
                                          options.data_arenas, tensor.name);
            if (!placed) {
                return std::unexpected(std::move(placed.error()));
            }
        }
    }

    const MemoryArena window{options.exchange_base, options.exchange_limit};
    for (std::size_t i = 0; i < phases.size(); ++i) {
        const auto* exchange = phases[i].exchange();
        if (exchange == nullptr) {
            continue;
        }
        // One landing buffer per (tile, tensor) and phase: a second send of the same share
        // in one phase would land in the same bytes.
        std::unordered_set<StagedShare, StagedShareHash> staged;
        for (const Transfer& transfer : exchange->transfers) {
            if (!staged.insert({transfer.destination_tile, transfer.tensor.value}).second) {
                continue;
            }
            auto placed = allocate_region(
                allocations, by_tile, transfer.tensor, transfer.destination_tile,
                align_u32(transfer.bytes, STAGING_ALIGNMENT), i, i + 1, STAGING_ALIGNMENT,
                AllocationKind::ExchangeStaging{i}, std::span(&window, 1),
                fmt::format("tensor {} exchange staging", transfer.tensor.value));
            if (!placed) {
                return std::unexpected(std::move(placed.error()));
            }
        }
    }
    return allocations;
}

}  // namespace tarn
