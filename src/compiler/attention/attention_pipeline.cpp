// The phase pipeline: per key block exchange, scores, block softmax, value product and
// merge; then the finalize phase.
#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "attention_internal.hpp"
#include "attention_metadata.hpp"
#include "compiler/model/format_label.hpp"
#include "compiler/model/fresh_memory.hpp"

namespace tarn::attention_detail {

namespace {

// Every command built by `command()` runs with this worker count, whichever of the five operations
// it is.
constexpr std::uint8_t ATTENTION_WORKERS = 6;

// The enumerator order is the column order of each MERGE_OPERATIONS row, because `key_block`
// indexes that table with the role cast to an integer.
enum class MergeRole : std::uint8_t { Single, Initial, Middle, Final };

// Gives the merge role of a key block from its position among the blocks. With 1 block, block 0 is
// Single. With 3 blocks, block 0 is Initial, block 1 is Middle and block 2 is Final.
MergeRole merge_role(std::size_t block, std::size_t blocks) {
    const bool first = block == 0;
    const bool last = block + 1 == blocks;
    if (first) {
        return last ? MergeRole::Single : MergeRole::Initial;
    }
    return last ? MergeRole::Final : MergeRole::Middle;
}

// Every operation name is one of a few literals, shared by all commands without copying.
// Index 0 is a "large" size, 1 a "small" one.
constexpr std::array<std::string_view, 2> QK_OPERATIONS{"attention_qk_init_large_rows",
                                                        "attention_qk_init_small_rows"};
// Indexed as [query size][key size], each 0 for a full block and 1 otherwise. A full query block
// against a short key block therefore picks the large-query, small-key softmax.
constexpr std::array<std::array<std::string_view, 2>, 2> SOFTMAX_OPERATIONS{{
    {"attention_softmax_large_query_large_key_f16", "attention_softmax_large_query_small_key_f16"},
    {"attention_softmax_small_query_large_key_f16", "attention_softmax_small_query_small_key_f16"},
}};
constexpr std::array<std::string_view, 2> PV_OPERATIONS{"attention_pv_init_large_rows",
                                                        "attention_pv_init_small_rows"};
// Indexed as [query size][merge role], so the role enum's order must match these columns.
constexpr std::array<std::array<std::string_view, 4>, 2> MERGE_OPERATIONS{{
    {"attention_merge_large_query_single_block_f16",
     "attention_merge_large_query_initial_block_f16",
     "attention_merge_large_query_middle_block_f16", "attention_merge_large_query_final_block_f16"},
    {"attention_merge_small_query_single_block_f16",
     "attention_merge_small_query_initial_block_f16",
     "attention_merge_small_query_middle_block_f16", "attention_merge_small_query_final_block_f16"},
}};

// Appends every per-key-block phase and then the finalize phase to the plan's schedule. It only
// holds references, so the config, geometry and plan must outlive it.
class PipelineEmitter {
  public:
    PipelineEmitter(const FlashAttentionConfig& config, const AttentionGeometry& geometry,
                    FlashAttentionPlan& plan)
        : config_(config),
          g_(geometry),
          plan_(plan),
          schedule_(plan.schedule),
          metadata_(geometry.head_dimension, config.sequence_length, plan.tasks, plan.key_values) {}

    // The roles are built before the parallel loop because `key_block` reads them from several
    // threads and must find them complete. They are indexed by global head, batch × heads + head,
    // which is the same order as these nested loops.
    void emit() {
        schedule_.phases.reserve(g_.phase_count());
        // The value product and merge roles name only the head: one shared text per head.
        pv_roles_.reserve(g_.head_count);
        merge_roles_.reserve(g_.head_count);
        for (std::uint16_t batch = 0; batch < config_.batch_size; ++batch) {
            for (std::uint16_t head = 0; head < config_.attention_heads; ++head) {
                pv_roles_.emplace_back(fmt::format("attention-pv-batch-{}-head-{}", batch, head));
                merge_roles_.emplace_back(
                    fmt::format("attention-merge-batch-{}-head-{}", batch, head));
            }
        }
        // Key blocks depend on nothing but their number and the placement, so they are
        // built side by side and appended in order: the schedule is the same as if they
        // were built one after another.
        const std::size_t first_phase = schedule_.phases.size();
        // The vector is sized up front, so each parallel iteration writes only its own slot and
        // nothing reallocates while the workers run.
        std::vector<KeyBlockPhases> blocks(g_.key_blocks);
        tbb::parallel_for(std::size_t{0}, g_.key_blocks, [&](std::size_t block) {
            // Each key block takes five consecutive phases: one exchange and four computes. With
            // first_phase 0, block 2 gets exchange 10, scores 11, softmax 12, value product 13 and
            // merge 14. The append loop below must push them in that same order for these OpIds to
            // match positions.
            blocks[block] = key_block(block, first_phase + 5 * block);
        });
        for (KeyBlockPhases& block : blocks) {
            schedule_.phases.emplace_back(std::move(block.exchange));
            for (Phase::Compute& phase : block.compute) {
                schedule_.phases.emplace_back(std::move(phase));
            }
            schedule_.allocations.insert(schedule_.allocations.end(), block.staged.begin(),
                                         block.staged.end());
            block = {};  // frees the block's staging list early
        }
        // Runs after every block is appended, so the finalize phase lands at first_phase + 5 ×
        // key_blocks.
        emit_finalize();
    }

  private:
    // One key block's exchange and four compute phases (scores, softmax, value product,
    // merge), with the staging allocations its exchange adds.
    struct KeyBlockPhases {
        Phase::Exchange exchange;
        std::array<Phase::Compute, 4> compute;
        std::vector<Allocation> staged;
    };

    // Reads only the plan and the emitter's shared roles, so blocks may be built at once.
    [[nodiscard]] KeyBlockPhases key_block(std::size_t block, std::size_t exchange_phase) const {
        // Softmax and merge fall at +2 and +4 through the compute loop below. These two are named
        // because staging needs them as the read phases.
        const std::size_t qk_phase = exchange_phase + 1;
        const std::size_t pv_phase = exchange_phase + 3;
        const auto role = static_cast<std::size_t>(merge_role(block, g_.key_blocks));
        const std::size_t tasks = plan_.tasks.size();

        KeyBlockPhases phases;
        Phase::Exchange& exchange = phases.exchange;
        // A task stages at most a key and a value, so two transfers and two allocations per task
        // is an upper bound.
        exchange.transfers.reserve(2 * tasks);
        phases.staged.reserve(2 * tasks);
        std::array<Phase::Compute, 4>& compute = phases.compute;
        // The four computes take the consecutive OpIds exchange + 1 through exchange + 4, in the
        // order scores, softmax, value product, merge.
        for (std::size_t i = 0; i < compute.size(); ++i) {
            compute[i].op = OpId{qk_phase + i};
            detail::reserve_for_writing(compute[i].commands, tasks);
        }
        auto& [qk, softmax, pv, merge] = compute;

        for (std::size_t t = 0; t < tasks; ++t) {
            const AttentionTaskPlacement& task = plan_.tasks[t];
            // Assumes the tasks are ordered by global head with query_blocks consecutive tasks
            // each, as placement builds them. With 4 query blocks, task 9 belongs to global head
            // 2.
            const std::size_t global_head = t / g_.query_blocks;
            // The key/value list is head-major with key_blocks entries per head, so global head 2,
            // block 1 with 3 key blocks is entry 7.
            const AttentionKeyValuePlacement& kv =
                plan_.key_values[global_head * g_.key_blocks + block];
            // 0 when the block has exactly the geometry's block row count, 1 otherwise. These two
            // values select the operation variant in the tables above.
            const std::size_t query_size = task.query_rows == g_.query_block_rows ? 0 : 1;
            const std::size_t key_size = kv.key_rows == g_.key_block_rows ? 0 : 1;

            // Key and value are copied only when another tile owns them. The key lands at
            // KEY_STAGING_ADDRESS and lives until the scores phase. The value lands one matrix
            // after it and lives until the value product phase.
            if (kv.tile != task.tile) {
                stage(kv.key_tensor, kv.tile, task.tile, KEY_STAGING_ADDRESS, exchange_phase,
                      qk_phase, phases);
                stage(kv.value_tensor, kv.tile, task.tile, KEY_STAGING_ADDRESS + kv.matrix_size,
                      exchange_phase, pv_phase, phases);
            }

            const std::size_t query_end = std::size_t{task.query_row_start} + task.query_rows;
            const std::size_t key_end = std::size_t{kv.key_row_start} + kv.key_rows;

            // Scores are written into the task's score buffer from its query and the staged or
            // local key.
            KernelCommand& qk_command = qk.commands.emplace_back(command(
                task, task.scores, {task.query, kv.key_tensor}, QK_OPERATIONS[query_size],
                {task.query_rows, g_.padded_head_dimension, g_.key_block_columns},
                detail::format_label("attention-qk-batch-{}-head-{}-queries-{}-{}-keys-{}-{}",
                                     task.batch, task.head, task.query_row_start, query_end,
                                     kv.key_row_start, key_end)));
            const std::size_t kv_index = global_head * g_.key_blocks + block;
            qk_command.metadata = metadata_.entries(AttentionCommand::Scores, t, kv_index);

            // Softmax turns the scores into the weights buffer; the scores fill both input slots.
            softmax.commands.emplace_back(command(
                task, task.weights, {task.scores, task.scores},
                SOFTMAX_OPERATIONS[query_size][key_size], {task.query_rows, kv.key_rows},
                detail::format_label("attention-softmax-batch-{}-head-{}-queries-{}-{}-keys-{}-{}",
                                     task.batch, task.head, task.query_row_start, query_end,
                                     kv.key_row_start, key_end)));
            softmax.commands.back().metadata =
                metadata_.entries(AttentionCommand::Softmax, t, kv_index);

            // The value product writes into the score buffer, which the scores no longer need once
            // softmax has read them. The merge then reads that product as its first input.
            pv.commands.emplace_back(command(
                task, task.scores, {task.weights, kv.value_tensor}, PV_OPERATIONS[query_size],
                {task.query_rows, g_.key_block_columns, g_.padded_head_dimension},
                pv_roles_[global_head]));
            pv.commands.back().metadata =
                metadata_.entries(AttentionCommand::ValueProduct, t, kv_index);

            // The merge folds this block's product and weights into the accumulator. The role
            // picks whether it starts, continues or ends the running result.
            merge.commands.emplace_back(command(task, task.accumulator, {task.scores, task.weights},
                                                MERGE_OPERATIONS[query_size][role],
                                                {task.query_rows, g_.head_dimension},
                                                merge_roles_[global_head]));
            merge.commands.back().metadata =
                metadata_.entries(AttentionCommand::Merge, t, kv_index);
        }
        return phases;
    }

    // Placed at the schedule's current end, after every key block's phases.
    void emit_finalize() {
        const std::size_t final_phase = schedule_.phases.size();
        Phase::Compute finalize{.op = OpId{final_phase}, .commands = {}};
        detail::reserve_for_writing(finalize.commands, plan_.tasks.size());
        for (std::size_t t = 0; t < plan_.tasks.size(); ++t) {
            const AttentionTaskPlacement& task = plan_.tasks[t];
            const std::size_t query_end = std::size_t{task.query_row_start} + task.query_rows;
            // Converts the accumulator to FP16 output; the query is its second input.
            KernelCommand& command = finalize.commands.emplace_back(
                this->command(task, task.output, {task.accumulator, task.query},
                              "attention_f32_to_f16", {task.query_rows, g_.head_dimension},
                              detail::format_label("batch-{}-head-{}-queries-{}-{}", task.batch,
                                                   task.head, task.query_row_start, query_end)));
            // The head dimension is even, so the FP16 pairs are exact.
            command.arguments = {
                static_cast<std::uint32_t>(std::uint32_t{task.query_rows} * g_.head_dimension / 2)};
            // Finalize has no key block, so 0 stands in the key/value index slot.
            command.metadata = metadata_.entries(AttentionCommand::Finalize, t, 0);
        }
        schedule_.phases.emplace_back(std::move(finalize));
    }

    // Returns a command of the task's tile with the shared worker count and alignment.
    static KernelCommand command(const AttentionTaskPlacement& task, TensorId output,
                                 InlineVector<TensorId, 2> inputs, std::string_view operation,
                                 std::vector<std::size_t> shape, Label role) {
        // The arguments and metadata start empty; each caller fills them in when a command needs
        // them.
        return KernelCommand{.tile = task.tile,
                             .output = output,
                             .inputs = std::move(inputs),
                             .arguments = {},
                             .specialization = {.operation = Label::from_static(operation),
                                                .shape = std::move(shape),
                                                .worker_count = ATTENTION_WORKERS,
                                                .role = std::move(role),
                                                .alignment = ATTENTION_ALIGNMENT},
                             .metadata = {}};
    }

    // Copies `tensor` from its owner to `tile` into a landing buffer that the compute
    // phase `read_phase` reads.
    void stage(TensorId tensor, std::uint16_t owner, std::uint16_t tile, std::uint32_t address,
               std::size_t exchange_phase, std::size_t read_phase, KeyBlockPhases& phases) const {
        // The transfer and the landing allocation are both one full matrix. The allocation lives
        // from the exchange until its reader phase, so the same landing address can be reused by
        // the next key block.
        phases.exchange.transfers.push_back(Transfer{owner, tile, tensor, g_.matrix_size});
        phases.staged.push_back(
            Allocation{.tensor = tensor,
                       .tile = tile,
                       .address = address,
                       .size = g_.matrix_size,
                       .live_from = exchange_phase,
                       .live_until = read_phase,
                       .kind = AllocationKind::ExchangeStaging{exchange_phase}});
    }

    const FlashAttentionConfig& config_;
    const AttentionGeometry& g_;
    FlashAttentionPlan& plan_;
    Schedule& schedule_;
    // One shared label per global head, read by every task and key block of that head.
    std::vector<Label> pv_roles_;
    std::vector<Label> merge_roles_;
    AttentionMetadata metadata_;
};

}  // namespace

void append_attention_phases(const FlashAttentionConfig& config, const AttentionGeometry& geometry,
                             FlashAttentionPlan& plan) {
    PipelineEmitter(config, geometry, plan).emit();
}

}  // namespace tarn::attention_detail
