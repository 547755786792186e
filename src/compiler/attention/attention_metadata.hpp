// The profile metadata of flash attention commands, made when it is first read.
//
// Every task command carries about ten entries, all following from the task, its key
// block and the plan's sizes; an encoder stack has millions of such commands, so each
// keeps only which task and key block it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tarn/attention.hpp"
#include "tarn/command_metadata.hpp"

namespace tarn::attention_detail {

enum class AttentionCommand : std::uint8_t { Scores, Softmax, ValueProduct, Merge, Finalize };

class AttentionMetadata {
  public:
    AttentionMetadata(std::uint16_t head_dimension, std::uint16_t sequence_length,
                      std::span<const AttentionTaskPlacement> tasks,
                      std::span<const AttentionKeyValuePlacement> key_values);

    // The entries of `command` for task `task` with key block `key_value` (unused by
    // Finalize).
    [[nodiscard]] CommandMetadata entries(AttentionCommand command, std::size_t task,
                                          std::size_t key_value) const;

  private:
    MetadataSourceHandle source_;
    // Whether commands can name every task and key block in their two numbers; when not,
    // entries are made at once.
    bool deferred_;
};

}  // namespace tarn::attention_detail
