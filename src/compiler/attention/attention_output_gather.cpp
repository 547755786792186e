// append_flash_attention_to_a16_row_shards: every head of a query block into one row shard.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "attention_internal.hpp"
#include "compiler/memory/gather_storage.hpp"
#include "compiler/memory/occupied.hpp"
#include "compiler/model/schedule_tensors.hpp"
#include "tarn/attention_compose.hpp"
#include "tarn/checked.hpp"

namespace tarn {

namespace {

using attention_detail::ATTENTION_ALIGNMENT;

constexpr std::uint8_t GATHER_WORKERS = 6;
// Each shard's heads are staged back to back from the window base, head h at h × head_bytes, so a
// shard whose heads total at most this many bytes keeps every staged head inside the window.
constexpr std::uint32_t MAX_ROW_SHARD_BYTES =
    TARN21_EXCHANGE_WINDOW_LIMIT - TARN21_EXCHANGE_WINDOW_BASE;

// A query block: (query_row_start, query_rows).
using QueryBlock = std::pair<std::uint16_t, std::uint16_t>;

// Rejects plans and arenas the gather cannot place: no tasks, a misaligned or empty arena, one
// touching the exchange window or ending past tile SRAM, or any task outside batch 0.
Result<void> check_gather(const FlashAttentionPlan& plan, std::uint32_t data_base,
                          std::uint32_t data_limit) {
    if (plan.tasks.empty() || data_base % ATTENTION_ALIGNMENT != 0 || data_base >= data_limit) {
        return graph_error("attention output gather requires tasks and an aligned SRAM arena");
    }
    // The heads are staged there; a shard in the same bytes would be overwritten by them.
    if (data_base < TARN21_EXCHANGE_WINDOW_LIMIT && TARN21_EXCHANGE_WINDOW_BASE < data_limit) {
        return graph_error(fmt::format(
            "attention output gather arena 0x{:x}..0x{:x} overlaps the exchange window "
            "0x{:x}..0x{:x}",
            data_base, data_limit, TARN21_EXCHANGE_WINDOW_BASE, TARN21_EXCHANGE_WINDOW_LIMIT));
    }
    if (!data_limit_within_sram(data_limit)) {
        return graph_error(fmt::format(
            "attention output gather arena 0x{:x}..0x{:x} ends beyond tile SRAM at 0x{:x}",
            data_base, data_limit, TARN21_DATA_LIMIT));
    }
    for (const AttentionTaskPlacement& task : plan.tasks) {
        // Shards are grouped and placed by row start and row count alone, with no batch, so a
        // second batch would fall into the first batch's shards.
        if (task.batch != 0) {
            return graph_error("row-sharded attention output currently requires one batch");
        }
    }
    return {};
}

// Hands out the current ID and then advances `next`; the overflow check runs first, so on failure
// `next` is unchanged and no ID is handed out twice.
Result<TensorId> fresh(std::size_t& next) {
    const TensorId tensor{next};
    if (!checked_add<std::size_t>(next, 1)) {
        return graph_error("attention tensor ID overflow");
    }
    ++next;
    return tensor;
}

// Every head output stays live while the gather reads it: a remote one through the exchange
// phase that sends it, one on its destination tile through the compute phase that reads it
// in place. Applied before any destination is searched, so no shard lands on a head output
// it still has to read.
memory_detail::GatherStorage gather_storage(
    const Schedule& schedule,
    const std::map<std::pair<std::uint16_t, std::uint16_t>,
                   std::vector<const AttentionTaskPlacement*>>& groups,
    std::size_t exchange_phase, std::size_t compute_phase) {
    // Destination numbers follow the map's key order, the same order in which the main loop
    // assigns destination tiles, so each task is matched to the tile its block will go to.
    memory_detail::LastReads last_read;
    std::size_t destination = 0;
    for (const auto& [block, tasks] : groups) {
        for (const AttentionTaskPlacement* task : tasks) {
            // A head already on its destination tile is never sent, so it must last until the
            // unpack in the compute phase; a remote head is needed only through the exchange that
            // sends it.
            last_read[{task->output.value, task->tile}] =
                task->tile == destination ? compute_phase : exchange_phase;
        }
        ++destination;
    }
    return memory_detail::gather_storage(schedule, last_read, groups.size());
}

}  // namespace

Result<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards(
    Schedule& schedule, const FlashAttentionPlan& plan, std::uint32_t data_base,
    std::uint32_t data_limit) {
    if (auto checked = check_gather(plan, data_base, data_limit); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    std::uint16_t largest_head = 0;
    for (const AttentionTaskPlacement& task : plan.tasks) {
        largest_head = std::max(largest_head, task.head);
    }
    // The head count is the largest head index plus one; with heads 0..11 and head dimension 64
    // the hidden size is 12 × 64 = 768, and it must fit 16 bits.
    const std::uint32_t head_count = std::uint32_t{largest_head} + 1;
    const auto hidden_size = narrow<std::uint16_t>(head_count * plan.head_dimension);
    if (!hidden_size) {
        return graph_error("attention hidden size overflow");
    }

    // std::map orders blocks by row start, then row count, so destination tile 0 gets the lowest
    // query rows; tasks with the same start but different row counts fall into different groups.
    std::map<QueryBlock, std::vector<const AttentionTaskPlacement*>> groups;
    for (const AttentionTaskPlacement& task : plan.tasks) {
        groups[{task.query_row_start, task.query_rows}].push_back(&task);
    }
    // New tensor IDs start above every ID already allocated in the schedule.
    auto next_tensor = checked_add<std::size_t>(detail::largest_tensor(schedule.allocations), 1);
    // The gather's exchange phase takes the index just past the schedule's current phases, and its
    // compute phase the one after that.
    const std::size_t exchange_phase = schedule.phases.size();
    const auto compute_phase = checked_add<std::size_t>(exchange_phase, 1);
    if (!next_tensor || !compute_phase) {
        return graph_error("attention tensor ID overflow");
    }

    // Built aside: the caller's schedule changes only once everything has succeeded.
    Phase::Exchange exchange;
    Phase::Compute compute{OpId{*compute_phase}, {}};
    std::vector<RowShardPlacement> destinations;
    destinations.reserve(groups.size());
    std::vector<Allocation> added;
    const memory_detail::GatherStorage storage =
        gather_storage(schedule, groups, exchange_phase, *compute_phase);

    std::size_t destination_index = 0;
    for (auto& [block, tasks] : groups) {
        std::stable_sort(tasks.begin(), tasks.end(),
                         [](const AttentionTaskPlacement* a, const AttentionTaskPlacement* b) {
                             return a->head < b->head;
                         });
        // After sorting by head, head h must sit at index h for every h: with four heads, {0, 1,
        // 1, 3} has the right size but fails at index 2, so duplicates and gaps are both caught.
        bool complete = tasks.size() == head_count;
        for (std::size_t h = 0; complete && h < tasks.size(); ++h) {
            complete = tasks[h]->head == h;
        }
        if (!complete) {
            return graph_error("attention output has incomplete head coverage");
        }
        // Destination tiles are the group ordinals, so the schedule needs at least as many tiles
        // as the plan has query blocks.
        const auto destination_tile = narrow<std::uint16_t>(destination_index);
        if (!destination_tile) {
            return graph_error("attention destination tile overflow");
        }
        if (*destination_tile >= schedule.tile_count) {
            return graph_error("attention output needs more row-shard destination tiles");
        }
        const auto [row_start, rows] = block;
        // FP16 takes two bytes a value: 16 rows of a 768-wide hidden are 24576 bytes of staged
        // heads.
        const std::uint64_t activation_bytes = std::uint64_t{*hidden_size} * rows * 2;
        if (activation_bytes > MAX_ROW_SHARD_BYTES) {
            return graph_error(
                fmt::format("attention row shard is {} bytes, larger than the exchange window",
                            activation_bytes));
        }
        // An A16 shard lays out whole 16-column panels, a partial last one included: the
        // unpack writes it and the next pack views it rows x 32 bytes a panel. Only the
        // heads' staging is activation_bytes long.
        const auto shard_bytes = static_cast<std::uint32_t>(
            std::uint64_t{rows} * 32 * div_ceil<std::uint64_t>(*hidden_size, 16));
        // One head's share of a shard's rows; summed over all heads it equals activation_bytes.
        const std::uint32_t head_bytes = std::uint32_t{rows} * plan.head_dimension * 2;
        // The shard is sized in whole panels: 10 rows of a 72-wide hidden take 10 × 32 × 5 = 1600
        // bytes, against 1440 bytes of heads. It goes as low in the arena as it fits, free from
        // the compute phase on, for good.
        auto address =
            find_free_region(storage.destination_tiles[*destination_tile], *destination_tile,
                             shard_bytes, *compute_phase, LIVE_FOREVER,
                             MemoryConstraint{.base = data_base,
                                              .limit = data_limit,
                                              .alignment = ATTENTION_ALIGNMENT,
                                              .placement = MemoryPlacement::Low});
        if (!address) {
            return std::unexpected(std::move(address.error()));
        }
        auto destination_tensor = fresh(*next_tensor);
        if (!destination_tensor) {
            return std::unexpected(std::move(destination_tensor.error()));
        }
        // Every allocation made by home sits at the shard's address on the destination tile with
        // the shard's full size; only the tensor and the lifetime vary.
        const auto home = [&](TensorId tensor, std::size_t from, std::size_t until) {
            return Allocation{.tensor = tensor,
                              .tile = *destination_tile,
                              .address = *address,
                              .size = shard_bytes,
                              .live_from = from,
                              .live_until = until,
                              .kind = AllocationKind::Home{}};
        };
        // The shard itself, live from the unpack phase on.
        added.push_back(home(*destination_tensor, *compute_phase, LIVE_FOREVER));
        destinations.push_back(RowShardPlacement{.tile = *destination_tile,
                                                 .row_start = row_start,
                                                 .rows = rows,
                                                 .columns = *hidden_size,
                                                 .tensor = *destination_tensor,
                                                 .address = *address});

        // Everything appended to `added` from here belongs to this block, its staged heads and its
        // aliases, which the clearance check below examines.
        const std::size_t first_staged = added.size();
        for (const AttentionTaskPlacement* task : tasks) {
            // A head computed on the destination tile is not transferred; its unpack reads it
            // where it is.
            if (task->tile != *destination_tile) {
                exchange.transfers.push_back(
                    Transfer{task->tile, *destination_tile, task->output, head_bytes});
                // At most 0x8000 bytes of heads from the window base: no address wraps.
                added.push_back(
                    Allocation{.tensor = task->output,
                               .tile = *destination_tile,
                               .address = TARN21_EXCHANGE_WINDOW_BASE + task->head * head_bytes,
                               .size = head_bytes,
                               .live_from = exchange_phase,
                               .live_until = *compute_phase,
                               .kind = AllocationKind::ExchangeStaging{exchange_phase}});
            }
            // Each unpack writes its own alias of the shard, so every head command has a distinct
            // output tensor while all of them write into the same shard.
            auto output_alias = fresh(*next_tensor);
            if (!output_alias) {
                return std::unexpected(std::move(output_alias.error()));
            }
            // A name for the whole shard that holds no lifetime of its own.
            added.push_back(home(*output_alias, *compute_phase, *compute_phase));
            // The second argument is the head's first column in the shard, head × head_dimension,
            // so head 3 of width 64 writes columns 192 to 255 of each row.
            compute.commands.push_back(KernelCommand{
                .tile = *destination_tile,
                .output = *output_alias,
                .inputs = {task->output, task->output},
                .arguments = {rows, std::uint32_t{task->head} * plan.head_dimension},
                .specialization = {.operation = "attention_unpack_head_f16",
                                   .shape = {rows, plan.head_dimension},
                                   .worker_count = GATHER_WORKERS,
                                   .role =
                                       Label(fmt::format("head-{}-rows-{}", task->head, row_start)),
                                   .alignment = ATTENTION_ALIGNMENT},
                .metadata = {{"head", task->head},
                             {"label", "gather attention heads"},
                             {"row_start", row_start},
                             {"rows", rows}}});
        }
        // The heads land at fixed offsets from the window base, over whatever the caller
        // keeps there; this tile's storage is seen with the gather's extensions applied.
        if (auto clear = memory_detail::check_staging_clear(
                storage.destination_tiles[*destination_tile],
                std::span<const Allocation>(added).subspan(first_staged),
                "attention output gather");
            !clear) {
            return std::unexpected(std::move(clear.error()));
        }
        ++destination_index;
    }

    memory_detail::commit_gather(schedule, storage, added, std::move(exchange), std::move(compute));
    // One placement per query block, in destination tile order.
    return destinations;
}

}  // namespace tarn
