// Appending an FP16 blocked GEMM whose left operand already lies in the schedule as
// distributed A16 blocks.
#include <fmt/format.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "compiler/gemm/compose/compose_support.hpp"
#include "compiler/memory/occupied.hpp"
#include "tarn/checked.hpp"
#include "tarn/compose.hpp"
#include "tarn/gemm_compose.hpp"

namespace tarn {

namespace {

constexpr std::uint8_t COPY_WORKERS = 6;

// Returns the key under which a block with these bounds is looked up.
std::uint64_t block_bounds(const BlockPlacement& block) {
    return std::uint64_t{block.row_start} << 48 | std::uint64_t{block.rows} << 32 |
           std::uint64_t{block.column_start} << 16 | block.columns;
}

// The two prelude phases and their staging, built aside until the whole append succeeds.
struct Prelude {
    std::vector<Allocation> staging;
    Phase::Exchange exchange;
    Phase::Compute copy;
};

Result<Prelude> build_prelude(const Schedule& schedule, std::span<const BlockPlacement> input,
                              const BlockedGemmPlan& plan, std::size_t exchange_phase,
                              std::size_t compute_phase) {
    std::unordered_map<std::uint64_t, const BlockPlacement*> sources;
    sources.reserve(input.size());
    for (const BlockPlacement& block : input) {
        sources.try_emplace(block_bounds(block), &block);
    }
    gemm_detail::StagingCursors cursors(schedule.tile_count, "A16 staging address overflow",
                                        "distributed A16 GEMM input staging exhausts tile {} "
                                        "exchange window");
    Prelude prelude{.staging = {},
                    .exchange = {},
                    .copy = Phase::Compute{.op = OpId{compute_phase}, .commands = {}}};
    prelude.copy.commands.reserve(plan.left.size());
    for (const BlockPlacement& destination : plan.left) {
        const auto found = sources.find(block_bounds(destination));
        if (found == sources.end()) {
            return graph_error(fmt::format("GEMM input block ({}, {}) is missing",
                                           destination.block_row, destination.block_column));
        }
        const BlockPlacement& source = *found->second;
        // Left blocks of a valid plan fit one exchange transfer, far below 32 bits.
        const std::uint32_t bytes = std::uint32_t{destination.rows} * destination.columns * 2;
        if (source.tile != destination.tile) {
            auto address = cursors.take(destination.tile, bytes);
            if (!address) {
                return std::unexpected(std::move(address.error()));
            }
            prelude.exchange.transfers.push_back(
                Transfer{source.tile, destination.tile, source.tensor, bytes});
            prelude.staging.push_back(
                Allocation{.tensor = source.tensor,
                           .tile = destination.tile,
                           .address = *address,
                           .size = bytes,
                           .live_from = exchange_phase,
                           .live_until = compute_phase,
                           .kind = AllocationKind::ExchangeStaging{exchange_phase}});
        }
        // The copy reads the staged copy when there is one, else the source's own home.
        const std::uint32_t units = bytes / 8;
        prelude.copy.commands.push_back(KernelCommand{
            .tile = destination.tile,
            .output = destination.tensor,
            .inputs = {source.tensor, source.tensor},
            .arguments = {units, units / COPY_WORKERS, units % COPY_WORKERS},
            .specialization = {.operation = "copy_u64",
                               .shape = {units},
                               .worker_count = COPY_WORKERS,
                               .role = "distributed A16 GEMM input placement",
                               .alignment = 8},
            .metadata = {{"label", "place distributed GEMM input"},
                         {"row_start", destination.row_start},
                         {"column_start", destination.column_start}}});
    }
    return prelude;
}

}  // namespace

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory) {
    if (config.data_type.is<GemmDataType::F32>()) {
        return graph_error("A16 block composition requires an FP16 GEMM");
    }
    if (auto valid = memory.validate(); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    // Checked before planning: the composition would refuse it only after the prelude.
    if (config.tile_count != schedule.tile_count) {
        return graph_error("composed schedules have different tile counts");
    }
    // A block beyond the schedule's tiles would index past the staging cursors and send
    // from a tile that does not exist; the exchange moves whole words, so it can send only
    // from a word-aligned address.
    for (const BlockPlacement& block : input) {
        if (block.tile >= schedule.tile_count) {
            return graph_error(
                fmt::format("GEMM input block ({}, {}) is on tile {} of a {}-tile schedule",
                            block.block_row, block.block_column, block.tile, schedule.tile_count));
        }
        if (block.address % 4 != 0) {
            return graph_error(
                fmt::format("GEMM input block ({}, {}) at 0x{:x} is not word-aligned",
                            block.block_row, block.block_column, block.address));
        }
    }
    auto plan = plan_appended_blocked_gemm_with_memory_policy(schedule, config, memory);
    if (!plan) {
        return std::unexpected(std::move(plan.error()));
    }
    const auto tensor_base = gemm_detail::next_tensor_after(schedule);
    if (!tensor_base) {
        return graph_error("GEMM tensor ID overflow");
    }
    if (auto remapped = remap_gemm_tensors(*plan, *tensor_base); !remapped) {
        return std::unexpected(std::move(remapped.error()));
    }

    const std::size_t exchange_phase = schedule.phases.size();
    const auto compute_phase = checked_add(exchange_phase, std::size_t{1});
    if (!compute_phase) {
        return graph_error("operation ID overflow");
    }
    auto prelude = build_prelude(schedule, input, *plan, exchange_phase, *compute_phase);
    if (!prelude) {
        return std::unexpected(std::move(prelude.error()));
    }
    prepare_appended_gemm_lifetimes(*plan);
    // The prelude and the GEMM after it stage in the exchange window while the caller's
    // storage is still live; the GEMM's phases come after the two prelude phases.
    constexpr std::string_view OPERATION = "distributed A16 GEMM";
    const std::size_t gemm_start =
        checked_add(*compute_phase, std::size_t{1}).value_or(static_cast<std::size_t>(-1));
    if (auto clear =
            memory_detail::check_staging_clear(schedule.allocations, prelude->staging, OPERATION);
        !clear) {
        return std::unexpected(std::move(clear.error()));
    }
    if (auto clear = memory_detail::check_staging_clear(
            schedule.allocations, plan->schedule.allocations, OPERATION, gemm_start);
        !clear) {
        return std::unexpected(std::move(clear.error()));
    }
    std::unordered_set<TensorId> left_tensors;
    left_tensors.reserve(plan->left.size());
    for (const BlockPlacement& block : plan->left) {
        left_tensors.insert(block.tensor);
    }
    AppendedBlockedGemm appended{.right = std::move(plan->right),
                                 .output = std::move(plan->output)};

    // Commit. Only the composition can still fail, and it changes nothing when it does,
    // so taking the prelude back off restores the schedule exactly.
    const std::size_t allocations_before = schedule.allocations.size();
    schedule.allocations.insert(schedule.allocations.end(), prelude->staging.begin(),
                                prelude->staging.end());
    schedule.phases.emplace_back(std::move(prelude->exchange));
    schedule.phases.emplace_back(std::move(prelude->copy));
    const std::size_t child_start = schedule.allocations.size();
    if (auto composed = append_child_schedule(schedule, plan->schedule); !composed) {
        schedule.phases.erase(schedule.phases.begin() + static_cast<std::ptrdiff_t>(exchange_phase),
                              schedule.phases.end());
        schedule.allocations.resize(allocations_before);
        return std::unexpected(std::move(composed.error()));
    }
    // The left homes come alive in the copy phase that fills them.
    gemm_detail::set_left_start(std::span<Allocation>(schedule.allocations).subspan(child_start),
                                left_tensors, *compute_phase);
    return appended;
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    std::span<const MemoryArena> arenas) {
    const MemoryPolicy memory{.resident = {arenas.begin(), arenas.end()},
                              .transient = {MemoryArena{config.data_base, config.data_limit}},
                              .resident_tile_assignment = ResidentTileAssignment::Balanced{}};
    return append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule, input, config,
                                                                      memory);
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config) {
    const MemoryArena arena{config.data_base, config.data_limit};
    return append_blocked_gemm_f16_with_a16_blocks_in_arenas(
        schedule, input, config, std::span<const MemoryArena>(&arena, 1));
}

std::ostream& operator<<(std::ostream& out, const AppendedBlockedGemm& appended) {
    out << "AppendedBlockedGemm { right: [";
    for (std::size_t i = 0; i < appended.right.size(); ++i) {
        out << (i == 0 ? "" : ", ") << appended.right[i];
    }
    out << "], output: [";
    for (std::size_t i = 0; i < appended.output.size(); ++i) {
        out << (i == 0 ? "" : ", ") << appended.output[i];
    }
    return out << "] }";
}

}  // namespace tarn
