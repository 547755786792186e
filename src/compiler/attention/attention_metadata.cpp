/*
 * Lets each flash attention command carry its profile entries as two numbers naming its command,
 * task and key block, and rebuilds the entries from the plan's tasks and key blocks when they are
 * read. AttentionMetadata owns an AttentionMetadataSource that holds copies of the few placement
 * fields the entries use. Its entries packs the command and task into one number and the key block
 * into another, and the source's make unpacks them and builds the entries. When the plan has too
 * many tasks or key blocks for that packing, entries builds them at once instead.
 */
#include "attention_metadata.hpp"

#include <memory>
#include <vector>

namespace tarn::attention_detail {

namespace {

// The first number holds the command in its top bits and the task below; the second the
// key block.
constexpr std::uint32_t COMMAND_SHIFT = 29;
// The low 29 bits hold the task index, so at most 2^29 − 1 tasks can be packed; the five commands
// need only the 3 bits above.
constexpr std::uint32_t TASK_MASK = (std::uint32_t{1} << COMMAND_SHIFT) - 1;

// What the entries need of a task and of a key block.
struct Task {
    std::uint16_t batch;
    std::uint16_t head;
    std::uint16_t query_row_start;
    std::uint16_t query_rows;
};
struct KeyBlock {
    std::uint16_t key_row_start;
    std::uint16_t key_rows;
};

class AttentionMetadataSource final : public MetadataSource {
  public:
    AttentionMetadataSource(std::uint16_t head_dimension, std::uint16_t sequence_length,
                            std::span<const AttentionTaskPlacement> tasks,
                            std::span<const AttentionKeyValuePlacement> key_values)
        : head_dimension_(head_dimension), sequence_length_(sequence_length) {
        tasks_.reserve(tasks.size());
        for (const AttentionTaskPlacement& task : tasks) {
            // Only the fields the entries read are kept, copied out of each placement, so the
            // source does not rely on the spans outliving the constructor.
            tasks_.push_back(Task{task.batch, task.head, task.query_row_start, task.query_rows});
        }
        key_blocks_.reserve(key_values.size());
        for (const AttentionKeyValuePlacement& kv : key_values) {
            key_blocks_.push_back(KeyBlock{kv.key_row_start, kv.key_rows});
        }
    }

    [[nodiscard]] CommandMetadata make(const Numbers& numbers) const override {
        // Inverts the packing in AttentionMetadata::entries: the top three bits give the command,
        // the rest of the first number the task, and the second number the key block.
        return entries(static_cast<AttentionCommand>(numbers[0] >> COMMAND_SHIFT),
                       numbers[0] & TASK_MASK, numbers[1]);
    }

    [[nodiscard]] CommandMetadata entries(AttentionCommand command, std::size_t task_index,
                                          std::size_t key_index) const {
        // Only the planner names commands, tasks and key blocks, always of its own plan;
        // anything else has no entries rather than someone else's.
        if (task_index >= tasks_.size() ||
            static_cast<std::uint8_t>(command) >
                static_cast<std::uint8_t>(AttentionCommand::Finalize)) {
            return {};
        }
        const Task& task = tasks_[task_index];
        // Finalize covers the whole task, so it returns before the key block index is checked or
        // read.
        if (command == AttentionCommand::Finalize) {
            return {{"batch", task.batch},
                    {"head", task.head},
                    {"label", "Attention FP16 output"},
                    {"query_row_start", task.query_row_start},
                    {"query_rows", task.query_rows}};
        }
        if (key_index >= key_blocks_.size()) {
            return {};
        }
        const KeyBlock& kv = key_blocks_[key_index];
        // Scores entries name only batch, head and row counts; the other block commands add
        // starts, head dimension and sequence length through task_entries.
        switch (command) {
            case AttentionCommand::Scores:
                return {{"batch", task.batch},
                        {"head", task.head},
                        {"key_rows", kv.key_rows},
                        {"label", "FlashAttention QK AMP"},
                        {"query_rows", task.query_rows}};
            case AttentionCommand::Softmax:
                return task_entries(task, kv, "FlashAttention block softmax");
            case AttentionCommand::ValueProduct:
                return task_entries(task, kv, "FlashAttention PV AMP");
            // Merge leaves the switch for the shared merge entries below; Finalize has already
            // returned above.
            case AttentionCommand::Merge:
            case AttentionCommand::Finalize:
                break;
        }
        return task_entries(task, kv, "FlashAttention FP32 block merge");
    }

  private:
    // The entries the softmax, value product and merge commands share.
    [[nodiscard]] CommandMetadata task_entries(const Task& task, const KeyBlock& kv,
                                               Label label) const {
        return {{"batch", task.batch},
                {"causal", "false"},
                {"head", task.head},
                {"head_dimension", head_dimension_},
                {"key_row_start", kv.key_row_start},
                {"key_rows", kv.key_rows},
                {"label", std::move(label)},
                {"query_row_start", task.query_row_start},
                {"query_rows", task.query_rows},
                {"sequence_length", sequence_length_}};
    }

    std::uint16_t head_dimension_;
    std::uint16_t sequence_length_;
    std::vector<Task> tasks_;
    std::vector<KeyBlock> key_blocks_;
};

}  // namespace

// Deferral needs every task index to fit under TASK_MASK and every key block index in the second
// 32-bit number; otherwise each call to entries builds its entries directly.
AttentionMetadata::AttentionMetadata(std::uint16_t head_dimension, std::uint16_t sequence_length,
                                     std::span<const AttentionTaskPlacement> tasks,
                                     std::span<const AttentionKeyValuePlacement> key_values)
    : source_(std::make_unique<AttentionMetadataSource>(head_dimension, sequence_length, tasks,
                                                        key_values)),
      deferred_(tasks.size() <= TASK_MASK && key_values.size() <= UINT32_MAX) {}

CommandMetadata AttentionMetadata::entries(AttentionCommand command, std::size_t task,
                                           std::size_t key_value) const {
    if (!deferred_) {
        return static_cast<const AttentionMetadataSource*>(source_.get())
            ->entries(command, task, key_value);
    }
    // For example, Merge (3) for task 5 and key block 2 becomes {3 << 29 | 5, 2} = {0x60000005,
    // 2}, which make decodes when the entries are read.
    return {
        source_,
        {(static_cast<std::uint32_t>(command) << COMMAND_SHIFT) | static_cast<std::uint32_t>(task),
         static_cast<std::uint32_t>(key_value)}};
}

}  // namespace tarn::attention_detail
