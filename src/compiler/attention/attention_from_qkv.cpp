// append_flash_attention_from_a16_qkv: plan, relocate, renumber, pack, append.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <unordered_map>
#include <vector>

#include "attention_internal.hpp"
#include "compiler/memory/occupied.hpp"
#include "compiler/model/schedule_tensors.hpp"
#include "tarn/attention_compose.hpp"
#include "tarn/checked.hpp"
#include "tarn/compose.hpp"

namespace tarn {

namespace {

Result<void> check_shapes(std::span<const RowShardPlacement> query,
                          std::span<const RowShardPlacement> key,
                          std::span<const RowShardPlacement> value,
                          const FlashAttentionConfig& config) {
    if (config.batch_size != 1 || query.empty() || key.empty() || key.size() != value.size()) {
        return graph_error(
            "row-sharded FlashAttention composition currently requires one batch and matching "
            "K/V shards");
    }
    const std::uint32_t query_length =
        config.query_sequence_length != 0 ? config.query_sequence_length : config.sequence_length;
    std::uint64_t query_rows = 0;
    bool query_widths = true;
    for (const RowShardPlacement& shard : query) {
        query_rows += shard.rows;
        query_widths = query_widths && shard.columns == config.hidden_size;
    }
    std::uint64_t key_rows = 0;
    for (const RowShardPlacement& shard : key) {
        key_rows += shard.rows;
    }
    if (query_rows != query_length || key_rows != config.sequence_length || !query_widths) {
        return graph_error("row-sharded query layout does not match the attention configuration");
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (key[i].row_start != value[i].row_start || key[i].rows != value[i].rows ||
            key[i].columns != config.hidden_size || value[i].columns != config.hidden_size) {
            return graph_error("row-sharded K/V layouts do not match the attention configuration");
        }
    }
    return {};
}

std::uint16_t largest_rows(std::span<const RowShardPlacement> shards) {
    std::uint16_t largest = 0;
    for (const RowShardPlacement& shard : shards) {
        largest = std::max(largest, shard.rows);
    }
    return largest;
}

// Returns, for every shard whose width ends in a partial panel, the whole-panel extent of
// the shard from `live_from` on, to be counted beside the parent's allocations. A pack view
// covers whole panels and so reads up to one partial panel past its shard; attention storage
// placed in those bytes would be written by one pack while another still reads them.
std::vector<Allocation> panel_extents(
    const Schedule& parent, std::initializer_list<std::span<const RowShardPlacement>> sources) {
    std::vector<Allocation> allocations;
    for (std::span<const RowShardPlacement> shards : sources) {
        for (const RowShardPlacement& shard : shards) {
            const std::uint64_t panels = div_ceil<std::uint64_t>(shard.columns, 16);
            const std::uint64_t extent = std::uint64_t{shard.rows} * 32 * panels;
            const std::uint64_t end = std::min<std::uint64_t>(
                std::uint64_t{shard.address} + extent, std::numeric_limits<std::uint32_t>::max());
            if (extent == std::uint64_t{shard.rows} * shard.columns * 2 || end <= shard.address) {
                continue;
            }
            allocations.push_back(
                Allocation{.tensor = shard.tensor,
                           .tile = shard.tile,
                           .address = shard.address,
                           .size = static_cast<std::uint32_t>(end - shard.address),
                           .live_from = parent.phases.size(),
                           .live_until = LIVE_FOREVER,
                           .kind = AllocationKind::Home{}});
        }
    }
    return allocations;
}

}  // namespace

Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv(
    Schedule& schedule, std::span<const RowShardPlacement> query,
    std::span<const RowShardPlacement> key, std::span<const RowShardPlacement> value,
    const FlashAttentionConfig& config) {
    // Relocation keeps one occupancy list per parent tile: a plan on other tiles could not
    // be placed, and composition would refuse it only after the pack phases.
    if (config.tile_count != schedule.tile_count) {
        return graph_error("composed schedules have different tile counts");
    }
    if (auto shapes = check_shapes(query, key, value, config); !shapes) {
        return std::unexpected(std::move(shapes.error()));
    }
    FlashAttentionConfig blocked = config;
    blocked.query_block_rows = largest_rows(query);
    blocked.key_block_rows = largest_rows(key);
    auto planned = plan_flash_attention(blocked);
    if (!planned) {
        return std::unexpected(std::move(planned.error()));
    }
    FlashAttentionPlan plan = std::move(*planned);
    if (auto relocated = attention_detail::relocate_attention_storage(
            schedule.allocations, panel_extents(schedule, {query, key, value}), schedule.tile_count,
            schedule.phases.size(), plan, config.data_base, config.data_limit);
        !relocated) {
        return std::unexpected(std::move(relocated.error()));
    }
    const auto tensor_base =
        checked_add<std::size_t>(detail::largest_tensor(schedule.allocations), 1);
    if (!tensor_base) {
        return graph_error("attention tensor ID overflow");
    }
    if (auto remapped = remap_attention_tensors(plan, *tensor_base); !remapped) {
        return std::unexpected(std::move(remapped.error()));
    }
    auto next_tensor =
        checked_add<std::size_t>(std::max(detail::largest_tensor(schedule.allocations),
                                          detail::largest_tensor(plan.schedule.allocations)),
                                 1);
    if (!next_tensor) {
        return graph_error("attention tensor ID overflow");
    }

    // The pack phases go straight onto the caller's schedule, which is rolled back to its
    // first phases and allocations on any later failure: everything added is appended and
    // nothing it already held is changed until the last step, which cannot fail.
    const std::size_t parent_phases = schedule.phases.size();
    const std::size_t parent_allocations = schedule.allocations.size();
    const auto roll_back = [&](CompileError error) -> Result<FlashAttentionPlan> {
        schedule.phases.erase(schedule.phases.begin() + static_cast<std::ptrdiff_t>(parent_phases),
                              schedule.phases.end());
        schedule.allocations.erase(
            schedule.allocations.begin() + static_cast<std::ptrdiff_t>(parent_allocations),
            schedule.allocations.end());
        return std::unexpected(std::move(error));
    };
    // The compute phase of each pack, which writes the attention's query, key or value
    // storage: that storage is live from there, not from the first score phase.
    std::array<std::size_t, 3> pack_phase{};
    constexpr std::array<AttentionPackKind, 3> KINDS{
        AttentionPackKind::Query, AttentionPackKind::Key, AttentionPackKind::Value};
    const std::array<std::span<const RowShardPlacement>, 3> sources{query, key, value};
    for (std::size_t k = 0; k < KINDS.size(); ++k) {
        pack_phase[k] = schedule.phases.size() + 1;
        if (auto packed =
                append_attention_pack_phase(schedule, *next_tensor, sources[k], plan, KINDS[k]);
            !packed) {
            return roll_back(std::move(packed.error()));
        }
    }

    std::unordered_map<std::size_t, std::size_t> written_by_pack;
    for (const AttentionTaskPlacement& task : plan.tasks) {
        written_by_pack.emplace(task.query.value, pack_phase[0]);
    }
    for (const AttentionKeyValuePlacement& block : plan.key_values) {
        written_by_pack.emplace(block.key_tensor.value, pack_phase[1]);
        written_by_pack.emplace(block.value_tensor.value, pack_phase[2]);
    }
    for (Allocation& allocation : plan.schedule.allocations) {
        // After the shift, phase 1 is the attention's first score phase.
        if (allocation.kind.is_home() && allocation.live_from == 0) {
            allocation.live_from = 1;
        }
    }
    // The pack views and the attention's key and value blocks are staged in the exchange
    // window while the caller's storage is live; the attention's phases follow the packs.
    const std::span<const Allocation> parent(schedule.allocations.data(), parent_allocations);
    const std::span<const Allocation> packed =
        std::span<const Allocation>(schedule.allocations).subspan(parent_allocations);
    if (auto clear = memory_detail::check_staging_clear(parent, packed, "attention"); !clear) {
        return roll_back(std::move(clear.error()));
    }
    if (auto clear = memory_detail::check_staging_clear(parent, plan.schedule.allocations,
                                                        "attention", schedule.phases.size());
        !clear) {
        return roll_back(std::move(clear.error()));
    }
    const std::size_t first_appended = schedule.allocations.size();
    if (auto appended = append_child_schedule(schedule, plan.schedule); !appended) {
        return roll_back(std::move(appended.error()));
    }
    for (std::size_t i = first_appended; i < schedule.allocations.size(); ++i) {
        Allocation& allocation = schedule.allocations[i];
        if (!allocation.kind.is_home()) {
            continue;
        }
        if (const auto found = written_by_pack.find(allocation.tensor.value);
            found != written_by_pack.end()) {
            allocation.live_from = found->second;
        }
    }
    plan.schedule.peak_sram.clear();
    return plan;
}

}  // namespace tarn
