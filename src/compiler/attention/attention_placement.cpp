// Placement: query tasks on tiles, key/value blocks on owner tiles, and their storage.
#include <fmt/format.h>

#include <vector>

#include "attention_internal.hpp"
#include "tarn/checked.hpp"

namespace tarn::attention_detail {

namespace {

// Hands out 8-byte aligned addresses from one bump cursor per tile.
class BumpAllocator {
  public:
    // Every tile starts with its cursor at `base`. A tile passed to `allocate` must be below
    // `tiles`, since it indexes this vector directly.
    BumpAllocator(std::uint16_t tiles, std::uint32_t base) : cursors_(tiles, base) {}

    // Returns the address of `size` bytes on `tile`, or Memory when the end wraps 32 bits.
    Result<std::uint32_t> allocate(std::uint16_t tile, std::uint64_t size) {
        std::uint32_t& cursor = cursors_[tile];
        const std::uint32_t address = align_u32(cursor, ATTENTION_ALIGNMENT);
        // Fails when `size` does not fit 32 bits, and that case takes the same overflow error as a
        // sum that wraps.
        const auto bytes = narrow<std::uint32_t>(size);
        // align_u32 saturates, so a cursor that cannot be aligned fails the sum too.
        const auto end = bytes ? checked_add(address, *bytes) : std::nullopt;
        if (!end) {
            return memory_error("attention allocation overflow");
        }
        cursor = *end;
        return address;
    }

    // `place_attention` reads these ends to check the data limit and to record peak usage per
    // tile.
    [[nodiscard]] const std::vector<std::uint32_t>& cursors() const { return cursors_; }

  private:
    std::vector<std::uint32_t> cursors_;
};

// Post-increment returns the current number and then advances it, so consecutive calls hand out
// consecutive IDs.
TensorId fresh_tensor(std::size_t& next) {
    return TensorId{next++};
}

Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::size_t live_from, std::size_t live_until) {
    return Allocation{.tensor = tensor,
                      .tile = tile,
                      .address = address,
                      .size = size,
                      .live_from = live_from,
                      .live_until = live_until,
                      .kind = AllocationKind::Home{}};
}

// Per-row bytes of the task tensors that live in the arena.
struct TaskRowBytes {
    // Padded head dimension × 2 bytes per FP16 element.
    std::uint64_t query;
    // Head dimension × 4 bytes of FP32, plus 8 extra bytes per row. A head dimension of 64 gives
    // 264 bytes.
    std::uint64_t accumulator;
    // One FP16 per key-block column, plus 8 extra bytes per row.
    std::uint64_t weights;
    // Unpadded head dimension × 2 bytes of FP16.
    std::uint64_t output;
};

TaskRowBytes task_row_bytes(const AttentionGeometry& g) {
    return TaskRowBytes{.query = std::uint64_t{g.padded_head_dimension} * 2,
                        .accumulator = std::uint64_t{g.head_dimension} * 4 + 8,
                        .weights = std::uint64_t{g.key_block_columns} * 2 + 8,
                        .output = std::uint64_t{g.head_dimension} * 2};
}

// Creates one task per batch, head and query block, in that nesting order. Each task's tile is its
// position in `tasks`, so tasks and tiles correspond one to one. On each tile the allocator hands
// out query, accumulator, weights and output, in that order.
Result<void> place_tasks(const FlashAttentionConfig& c, const AttentionGeometry& g,
                         BumpAllocator& allocator, std::size_t& next_tensor,
                         std::vector<AttentionTaskPlacement>& tasks) {
    const TaskRowBytes per_row = task_row_bytes(g);
    for (std::uint16_t batch = 0; batch < c.batch_size; ++batch) {
        for (std::uint16_t head = 0; head < c.attention_heads; ++head) {
            for (std::size_t block = 0; block < g.query_blocks; ++block) {
                // Splits the query length into query_blocks ranges and returns this block's start
                // and row count.
                const RowRange range = balanced_partition(g.query_length, g.query_blocks, block);
                // Fails once there are more tasks than a 16-bit tile index can hold.
                const auto tile = narrow<std::uint16_t>(tasks.size());
                if (!tile) {
                    return graph_error("attention tile index overflow");
                }
                auto query = allocator.allocate(*tile, per_row.query * range.rows);
                if (!query) {
                    return std::unexpected(std::move(query.error()));
                }
                auto accumulator = allocator.allocate(*tile, per_row.accumulator * range.rows);
                if (!accumulator) {
                    return std::unexpected(std::move(accumulator.error()));
                }
                // Scores are not bump-allocated; every task uses the fixed SCORES_ADDRESS. This
                // checks only that the block's end stays within interleaved SRAM. The sum is done
                // in 64 bits so it cannot wrap.
                if (std::uint64_t{SCORES_ADDRESS} + std::uint64_t{g.score_row_bytes} * range.rows >
                    TARN21_INTERLEAVED_MEMORY_LIMIT) {
                    return memory_error(fmt::format(
                        "attention score block for tile {} exceeds interleaved SRAM", *tile));
                }
                auto weights = allocator.allocate(*tile, per_row.weights * range.rows);
                if (!weights) {
                    return std::unexpected(std::move(weights.error()));
                }
                auto output = allocator.allocate(*tile, per_row.output * range.rows);
                if (!output) {
                    return std::unexpected(std::move(output.error()));
                }
                // Braced initializers evaluate in order: the tensors are numbered query,
                // accumulator, scores, weights, output.
                tasks.push_back(AttentionTaskPlacement{.batch = batch,
                                                       .head = head,
                                                       .query_row_start = range.start,
                                                       .query_rows = range.rows,
                                                       .tile = *tile,
                                                       .query = fresh_tensor(next_tensor),
                                                       .accumulator = fresh_tensor(next_tensor),
                                                       .scores = fresh_tensor(next_tensor),
                                                       .weights = fresh_tensor(next_tensor),
                                                       .output = fresh_tensor(next_tensor),
                                                       .query_address = *query,
                                                       .accumulator_address = *accumulator,
                                                       .scores_address = SCORES_ADDRESS,
                                                       .weights_address = *weights,
                                                       .output_address = *output});
            }
        }
    }
    return {};
}

// Pushes blocks in batch, head, key-block order. The pipeline finds a block at global_head ×
// key_blocks + block, so this order must be kept. Tensor IDs continue after all task tensors.
Result<void> place_key_values(const FlashAttentionConfig& c, const AttentionGeometry& g,
                              BumpAllocator& allocator, std::size_t& next_tensor,
                              FlashAttentionPlan& plan) {
    for (std::uint16_t batch = 0; batch < c.batch_size; ++batch) {
        for (std::uint16_t head = 0; head < c.attention_heads; ++head) {
            const std::size_t global_head = std::size_t{batch} * c.attention_heads + head;
            // A head's tasks are consecutive, so its task tiles are too.
            const std::size_t first_task = global_head * g.query_blocks;
            for (std::size_t block = 0; block < g.key_blocks; ++block) {
                std::uint16_t owner = 0;
                // With 1 key block per head, global head 1 and 6 tiles, the head's block goes to
                // tile (1 + 0) % 6 = 1. With 4 key blocks, global head 1, block 3 goes to (4 + 3)
                // % 6 = 1.
                if (g.query_blocks == 1) {
                    // A single task would hold the whole key sequence: stripe the blocks
                    // over the card instead, each head from its own offset.
                    const auto striped =
                        narrow<std::uint16_t>((global_head * g.key_blocks + block) % c.tile_count);
                    if (!striped) {
                        return graph_error("attention owner tile overflow");
                    }
                    owner = *striped;
                } else {
                    // Otherwise the blocks go round-robin over the head's own task tiles. With 3
                    // query blocks, block 4 goes to the head's second task tile.
                    owner = plan.tasks[first_task + block % g.query_blocks].tile;
                }
                const RowRange range = balanced_partition(c.sequence_length, g.key_blocks, block);
                // Key and value each take a full matrix_size on the owner, however many rows this
                // block actually has.
                auto key = allocator.allocate(owner, g.matrix_size);
                if (!key) {
                    return std::unexpected(std::move(key.error()));
                }
                auto value = allocator.allocate(owner, g.matrix_size);
                if (!value) {
                    return std::unexpected(std::move(value.error()));
                }
                plan.key_values.push_back(
                    AttentionKeyValuePlacement{.batch = batch,
                                               .head = head,
                                               .key_row_start = range.start,
                                               .key_rows = range.rows,
                                               .tile = owner,
                                               .key_tensor = fresh_tensor(next_tensor),
                                               .value_tensor = fresh_tensor(next_tensor),
                                               .key_address = *key,
                                               .value_address = *value,
                                               .matrix_size = g.matrix_size});
            }
        }
    }
    return {};
}

// Records home allocations; each lives until phase_count, one past the last phase index. Only the
// output starts late, at the finalize phase, because nothing writes it before then. This assumes
// at least one phase.
void record_home_allocations(const AttentionGeometry& g, FlashAttentionPlan& plan) {
    const std::size_t phases = g.phase_count();
    const std::size_t final_phase = phases - 1;
    const TaskRowBytes per_row = task_row_bytes(g);
    std::vector<Allocation>& allocations = plan.schedule.allocations;
    // The sizes below fitted the bump allocator's 32-bit checks.
    const auto bytes = [](std::uint64_t row_bytes, std::uint16_t rows) {
        return static_cast<std::uint32_t>(row_bytes * rows);
    };
    for (const AttentionTaskPlacement& task : plan.tasks) {
        const std::uint16_t rows = task.query_rows;
        allocations.push_back(
            home(task.query, task.tile, task.query_address, bytes(per_row.query, rows), 0, phases));
        allocations.push_back(home(task.accumulator, task.tile, task.accumulator_address,
                                   bytes(per_row.accumulator, rows), 0, phases));
        allocations.push_back(home(task.scores, task.tile, task.scores_address,
                                   bytes(g.score_row_bytes, rows), 0, phases));
        allocations.push_back(home(task.weights, task.tile, task.weights_address,
                                   bytes(per_row.weights, rows), 0, phases));
        allocations.push_back(home(task.output, task.tile, task.output_address,
                                   bytes(per_row.output, rows), final_phase, phases));
    }
    // Key and value homes stay live for the whole schedule, since every key block phase may read
    // them.
    for (const AttentionKeyValuePlacement& block : plan.key_values) {
        allocations.push_back(
            home(block.key_tensor, block.tile, block.key_address, block.matrix_size, 0, phases));
        allocations.push_back(home(block.value_tensor, block.tile, block.value_address,
                                   block.matrix_size, 0, phases));
    }
}

}  // namespace

// Tasks are placed first, so each task tile's storage starts at data_base. Key/value storage is
// then appended on the owner tiles behind it. Limits are checked only after both passes, since
// owners share tiles with tasks.
Result<void> place_attention(const FlashAttentionConfig& c, const AttentionGeometry& g,
                             FlashAttentionPlan& plan) {
    // One cursor per card tile. Task tiles index these cursors, so the task count must not exceed
    // tile_count.
    BumpAllocator allocator(c.tile_count, c.data_base);
    std::size_t next_tensor = 0;
    plan.tasks.reserve(g.task_count);
    plan.key_values.reserve(g.head_count * g.key_blocks);
    if (auto placed = place_tasks(c, g, allocator, next_tensor, plan.tasks); !placed) {
        return placed;
    }
    if (auto placed = place_key_values(c, g, allocator, next_tensor, plan); !placed) {
        return placed;
    }

    const std::vector<std::uint32_t>& cursors = allocator.cursors();
    for (std::size_t tile = 0; tile < cursors.size(); ++tile) {
        // The cursor is the exclusive end of the last allocation. Any tile whose end passes
        // data_limit fails the whole placement.
        if (cursors[tile] > c.data_limit) {
            return memory_error(
                fmt::format("attention data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile,
                            cursors[tile], c.data_limit));
        }
    }

    // Staging: at most one key and one value block per task and key block.
    plan.schedule.allocations.reserve(5 * plan.tasks.size() + 2 * plan.key_values.size() +
                                      2 * plan.tasks.size() * g.key_blocks);
    // Home allocations are recorded here; the pipeline later appends staging allocations behind
    // them.
    record_home_allocations(g, plan);
    for (std::size_t tile = 0; tile < cursors.size(); ++tile) {
        // Only tiles that received data are recorded. With a base of 0x1000 and an end of 0x1800,
        // the peak is 0x800.
        if (cursors[tile] > c.data_base) {
            plan.schedule.peak_sram.emplace(static_cast<std::uint16_t>(tile),
                                            cursors[tile] - c.data_base);
        }
    }
    return {};
}

}  // namespace tarn::attention_detail
