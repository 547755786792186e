// plan_blocked_mlp: plan and stack the layers, place the output, then splice the layers
// together through activation transitions.
#include <fmt/format.h>

#include "mlp_internal.hpp"
#include "tarn/checked.hpp"
#include "tarn/compose.hpp"
#include "tarn/memory.hpp"

namespace tarn {

namespace mlp_detail {

std::unexpected<CompileError> oversized_activation_error(std::uint64_t bytes) {
    return graph_error(
        fmt::format("MLP activation blocks of {} bytes exceed one exchange transfer", bytes));
}

Result<void> append_layer_schedule(Schedule& mlp, Schedule& layer) {
    auto appended = append_child_schedule(mlp, layer);
    if (!appended) {
        return graph_error("MLP " + appended.error().message());
    }
    return {};
}

}  // namespace mlp_detail

namespace {

using namespace mlp_detail;

BlockedGemmConfig layer_config(const BlockedMlpConfig& config, std::uint32_t data_base) {
    return BlockedGemmConfig{.rows = config.batch,
                             .inner_dimension = config.width,
                             .columns = config.width,
                             .block_dimension = config.block_dimension,
                             .inner_block_dimension = config.inner_block_dimension,
                             .row_block_dimension = config.row_block_dimension,
                             .tile_count = config.tile_count,
                             .data_base = data_base,
                             .data_limit = config.data_limit,
                             .data_type = config.data_type,
                             .retain_profile_metadata = true};
}

// The layers' GEMM plans, each renumbered and based above the previous one.
struct StackedLayers {
    std::vector<BlockedGemmPlan> plans;
    // The first free resident address and tensor number after the last layer.
    std::uint32_t data_base{};
    std::size_t tensor_base{};
};

Result<StackedLayers> plan_layers(const BlockedMlpConfig& config) {
    const std::uint32_t element_bytes = config.data_type.element_bytes();
    StackedLayers stacked{.plans = {}, .data_base = config.data_base, .tensor_base = 0};
    stacked.plans.reserve(config.layers);
    for (std::size_t layer = 0; layer < config.layers; ++layer) {
        // The GEMM planner would call an empty arena an unsupported block shape.
        if (layer > 0 && stacked.data_base >= config.data_limit) {
            return memory_error(fmt::format(
                "MLP layer {} has no room below the data limit: its data base 0x{:x} reaches "
                "0x{:x}",
                layer, stacked.data_base, config.data_limit));
        }
        auto plan = gemm_detail::plan_blocked_gemm(layer_config(config, stacked.data_base),
                                                   gemm_detail::LayerTag{layer});
        if (!plan) {
            return std::unexpected(std::move(plan.error()));
        }
        const auto end = resident_end(*plan, element_bytes);
        if (!end) {
            return std::unexpected(std::move(end.error()));
        }
        const auto padded = checked_add<std::uint32_t>(*end, 31);
        if (!padded) {
            return memory_error("MLP data arena alignment overflow");
        }
        stacked.data_base = *padded / 32 * 32;
        if (auto remapped = remap_tensors(*plan, stacked.tensor_base); !remapped) {
            return std::unexpected(std::move(remapped.error()));
        }
        const auto next_tensor = checked_add<std::size_t>(maximum_tensor(*plan), 1);
        if (!next_tensor) {
            return graph_error("MLP tensor ID overflow");
        }
        stacked.tensor_base = *next_tensor;
        stacked.plans.push_back(std::move(*plan));
    }
    return stacked;
}

}  // namespace

Result<BlockedMlpPlan> plan_blocked_mlp(const BlockedMlpConfig& config) {
    if (config.layers == 0) {
        return graph_error("blocked MLP requires at least one layer");
    }
    // Every layer and the output are placed against this limit; past tile SRAM it would let
    // them run off the end of the tile.
    if (!data_limit_within_sram(config.data_limit)) {
        return memory_error(
            fmt::format("MLP data arena 0x{:x}..0x{:x} ends beyond tile SRAM at 0x{:x}",
                        config.data_base, config.data_limit, TARN21_DATA_LIMIT));
    }
    // Every layer has the same geometry. Its output blocks are what the transitions move,
    // and the final one sends each block whole to another tile: a block beyond one
    // transfer would give a plan that cannot be lowered.
    const auto geometry = gemm_detail::gemm_geometry(layer_config(config, config.data_base));
    if (!geometry) {
        return std::unexpected(geometry.error());
    }
    if (geometry->max_output_bytes > MAX_TRANSFER_BYTES) {
        return oversized_activation_error(geometry->max_output_bytes);
    }

    auto stacked = plan_layers(config);
    if (!stacked) {
        return std::unexpected(std::move(stacked.error()));
    }
    std::vector<BlockedGemmPlan>& plans = stacked->plans;
    auto output = place_mlp_output(plans.back(), config, stacked->data_base, stacked->tensor_base);
    if (!output) {
        return std::unexpected(std::move(output.error()));
    }

    BlockedMlpPlan mlp;
    Schedule& schedule = mlp.schedule;
    schedule.tile_count = config.tile_count;
    // Sized once: the layers' records are moved in, never regrown around.
    std::size_t phase_count = 2 * plans.size();
    std::size_t allocation_count = 2 * output->size();
    for (const BlockedGemmPlan& plan : plans) {
        phase_count += plan.schedule.phases.size();
        allocation_count += plan.schedule.allocations.size();
    }
    schedule.phases.reserve(phase_count);
    schedule.allocations.reserve(allocation_count);
    mlp.input = std::move(plans.front().left);
    mlp.weights.reserve(plans.size());

    // A transition places its staging around what `schedule.allocations` holds, which
    // lacks the resident blocks of the layers not yet spliced in. Only the final transition
    // stages, though, and it comes after every layer: a fused one is tile-local, since the
    // layers are square with the inner block equal to the column block, so left block
    // (r, k) and output block (r, c = k) share their index and hence their tile.
    std::vector<BlockPlacement> previous_output;
    for (std::size_t layer = 0; layer < plans.size(); ++layer) {
        BlockedGemmPlan& plan = plans[layer];
        std::vector<BlockPlacement> deferred_output;
        const bool fused = layer + 1 < plans.size();
        if (fused) {
            auto deferred = defer_single_wave_output(plan);
            if (!deferred) {
                return std::unexpected(std::move(deferred.error()));
            }
            deferred_output = std::move(*deferred);
        }
        if (layer > 0) {
            // GELU of the previous layer's accumulators into this layer's input blocks.
            if (auto transition = append_activation_transition(
                    schedule.phases, schedule.allocations, previous_output, plan.left, layer - 1,
                    config.data_type);
                !transition) {
                return std::unexpected(std::move(transition.error()));
            }
        }
        if (auto appended = append_layer_schedule(schedule, plan.schedule); !appended) {
            return std::unexpected(std::move(appended.error()));
        }
        // The layer's records now live in the MLP; drop the emptied buffers early.
        plan.schedule = Schedule{};
        mlp.weights.push_back(std::move(plan.right));
        previous_output = fused ? std::move(deferred_output) : std::move(plan.output);
    }

    // Every block is at most one transfer (checked up front), so its size fits 32 bits.
    for (const BlockPlacement& block : *output) {
        schedule.allocations.push_back(Allocation{
            .tensor = block.tensor,
            .tile = block.tile,
            .address = block.address,
            .size = std::uint32_t{block.rows} * block.columns * config.data_type.element_bytes(),
            .live_from = 0,
            .live_until = LIVE_FOREVER,
            .kind = AllocationKind::Home{}});
    }
    if (auto transition =
            append_activation_transition(schedule.phases, schedule.allocations, previous_output,
                                         *output, plans.size() - 1, config.data_type);
        !transition) {
        return std::unexpected(std::move(transition.error()));
    }
    mlp.output = std::move(*output);
    return mlp;
}

}  // namespace tarn
