// Pack phases: each head's columns cut out of A16 row shards into attention blocks.
#include <fmt/format.h>

#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "attention_internal.hpp"
#include "tarn/attention_compose.hpp"
#include "tarn/checked.hpp"

namespace tarn {

namespace {

using attention_detail::ATTENTION_ALIGNMENT;
using attention_detail::MAX_TRANSFER_BYTES;

constexpr std::uint8_t PACK_WORKERS = 6;
// Staged views start on this granule, as every other planner's staging cursor does.
constexpr std::uint32_t STAGING_ALIGNMENT = 32;
constexpr std::uint32_t PANEL_COLUMNS = 16;

// One placement to fill: which rows and head it needs, where and into which tensor.
struct PackTarget {
    std::uint16_t row_start{};
    std::uint16_t rows{};
    std::uint16_t head{};
    std::uint16_t tile{};
    TensorId output;
};

std::vector<PackTarget> pack_targets(const FlashAttentionPlan& plan, AttentionPackKind kind) {
    std::vector<PackTarget> targets;
    if (kind == AttentionPackKind::Query) {
        targets.reserve(plan.tasks.size());
        for (const AttentionTaskPlacement& task : plan.tasks) {
            targets.push_back(
                {task.query_row_start, task.query_rows, task.head, task.tile, task.query});
        }
        return targets;
    }
    targets.reserve(plan.key_values.size());
    for (const AttentionKeyValuePlacement& block : plan.key_values) {
        targets.push_back({block.key_row_start, block.key_rows, block.head, block.tile,
                           kind == AttentionPackKind::Key ? block.key_tensor : block.value_tensor});
    }
    return targets;
}

Label pack_operation(AttentionPackKind kind) {
    switch (kind) {
        case AttentionPackKind::Query:
            return "attention_pack_query_f16";
        case AttentionPackKind::Key:
            return "attention_pack_key_f16";
        case AttentionPackKind::Value:
            break;
    }
    return "attention_pack_value_f16";
}

// The whole 16-column panels of a shard that hold one head's columns.
struct HeadWindow {
    std::uint32_t panel{};
    std::uint32_t offset{};
    std::uint32_t columns{};
};

HeadWindow head_window(std::uint16_t head, std::uint16_t head_dimension) {
    const std::uint32_t first_column = std::uint32_t{head} * head_dimension;
    const std::uint32_t offset = first_column % PANEL_COLUMNS;
    return HeadWindow{
        .panel = first_column / PANEL_COLUMNS,
        .offset = offset,
        .columns = div_ceil<std::uint32_t>(offset + head_dimension, PANEL_COLUMNS) * PANEL_COLUMNS};
}

}  // namespace

Result<void> append_attention_pack_phase(Schedule& schedule, std::size_t& next_tensor,
                                         std::span<const RowShardPlacement> source,
                                         const FlashAttentionPlan& plan, AttentionPackKind kind) {
    const std::size_t exchange_phase = schedule.phases.size();
    const auto compute_phase = checked_add<std::size_t>(exchange_phase, 1);
    if (!compute_phase) {
        return graph_error("attention pack phase overflow");
    }
    const Label operation = pack_operation(kind);
    std::size_t next = next_tensor;
    Phase::Exchange exchange;
    Phase::Compute compute{OpId{*compute_phase}, {}};
    std::vector<Allocation> added;
    // Per destination tile, where its next staged view lands.
    std::map<std::uint16_t, std::uint32_t> staging_cursor;

    for (const PackTarget& target : pack_targets(plan, kind)) {
        const RowShardPlacement* shard = nullptr;
        for (const RowShardPlacement& candidate : source) {
            if (candidate.row_start == target.row_start && candidate.rows == target.rows) {
                shard = &candidate;
                break;
            }
        }
        if (shard == nullptr) {
            return graph_error(kind == AttentionPackKind::Query
                                   ? "attention query shard is missing"
                                   : "attention key/value shard is missing");
        }
        // The exchange moves whole words, and the views start a whole number of panels in.
        if (shard->address % 4 != 0) {
            return graph_error(fmt::format("attention source shard at 0x{:x} is not word-aligned",
                                           shard->address));
        }
        const HeadWindow window = head_window(target.head, plan.head_dimension);
        const std::uint64_t bytes = std::uint64_t{window.columns} * shard->rows * 2;
        if (bytes > MAX_TRANSFER_BYTES) {
            return graph_error(fmt::format(
                "attention source shard is {} bytes, larger than one exchange transfer", bytes));
        }
        const auto size = static_cast<std::uint32_t>(bytes);  // at most one transfer
        const std::uint64_t source_address =
            std::uint64_t{shard->address} + std::uint64_t{shard->rows} * window.panel * 32;
        if (source_address > std::numeric_limits<std::uint32_t>::max()) {
            return memory_error("attention source address overflow");
        }
        const TensorId alias{next};
        if (!checked_add<std::size_t>(next, 1)) {
            return graph_error("attention tensor ID overflow");
        }
        ++next;
        // A read-only view of the panels holding the head. When the shard's width is not a
        // multiple of 16 and the head lies in its last, partial panel, the view reaches up
        // to one partial panel past the shard into bytes it reads but never uses: nothing
        // writes the view, so that reach cannot clobber what lies there. The view is live
        // from its first reader on: before the pack the shard's bytes may still be storage
        // an earlier operation of the caller wrote and released.
        added.push_back(Allocation{.tensor = alias,
                                   .tile = shard->tile,
                                   .address = static_cast<std::uint32_t>(source_address),
                                   .size = size,
                                   .live_from = exchange_phase,
                                   .live_until = LIVE_FOREVER,
                                   .kind = AllocationKind::Home{}});
        if (target.tile != shard->tile) {
            auto cursor =
                staging_cursor.try_emplace(target.tile, TARN21_EXCHANGE_WINDOW_BASE).first;
            const std::uint32_t address = cursor->second;
            if (std::uint64_t{address} + size > TARN21_EXCHANGE_WINDOW_LIMIT) {
                return memory_error(
                    fmt::format("attention pack views staged on tile {} pass the exchange window "
                                "end 0x{:x}",
                                target.tile, TARN21_EXCHANGE_WINDOW_LIMIT));
            }
            cursor->second = align_u32(address + size, STAGING_ALIGNMENT);
            exchange.transfers.push_back(Transfer{shard->tile, target.tile, alias, size});
            added.push_back(Allocation{.tensor = alias,
                                       .tile = target.tile,
                                       .address = address,
                                       .size = size,
                                       .live_from = exchange_phase,
                                       .live_until = *compute_phase,
                                       .kind = AllocationKind::ExchangeStaging{exchange_phase}});
        }
        compute.commands.push_back(
            KernelCommand{.tile = target.tile,
                          .output = target.output,
                          .inputs = {alias, alias},
                          .arguments = {shard->rows, window.columns, window.offset},
                          .specialization = {.operation = operation,
                                             .shape = {shard->rows, plan.head_dimension},
                                             .worker_count = PACK_WORKERS,
                                             .role = Label(fmt::format(
                                                 "head-{}-rows-{}", target.head, shard->row_start)),
                                             .alignment = ATTENTION_ALIGNMENT},
                          .metadata = {{"head", target.head},
                                       {"row_start", shard->row_start},
                                       {"rows", shard->rows}}});
    }

    schedule.allocations.insert(schedule.allocations.end(), added.begin(), added.end());
    schedule.phases.emplace_back(std::move(exchange));
    schedule.phases.emplace_back(std::move(compute));
    next_tensor = next;
    return {};
}

std::ostream& operator<<(std::ostream& out, AttentionPackKind kind) {
    switch (kind) {
        case AttentionPackKind::Query:
            return out << "Query";
        case AttentionPackKind::Key:
            return out << "Key";
        case AttentionPackKind::Value:
            break;
    }
    return out << "Value";
}

}  // namespace tarn
