// plan_flash_attention: geometry, placement, then the phase pipeline.
#include "attention_internal.hpp"

namespace tarn {

// Plans run in a fixed order: geometry, then plan fields, then placement, then phases. An error
// from geometry or placement is returned unchanged, and no partial plan is returned.
Result<FlashAttentionPlan> plan_flash_attention(const FlashAttentionConfig& config) {
    auto geometry = attention_detail::attention_geometry(config);
    if (!geometry) {
        return std::unexpected(std::move(geometry.error()));
    }
    FlashAttentionPlan plan;
    // The dimension fields are copied from the geometry before place_attention runs, which
    // receives both the geometry and this plan.
    plan.schedule.tile_count = config.tile_count;
    plan.head_dimension = geometry->head_dimension;
    plan.padded_head_dimension = geometry->padded_head_dimension;
    plan.query_block_rows = geometry->query_block_rows;
    plan.key_block_rows = geometry->key_block_rows;
    plan.key_block_columns = geometry->key_block_columns;
    if (auto placed = attention_detail::place_attention(config, *geometry, plan); !placed) {
        return std::unexpected(std::move(placed.error()));
    }
    // Appending phases returns nothing, so it runs only after placement has succeeded.
    attention_detail::append_attention_phases(config, *geometry, plan);
    return plan;
}

// data_base and data_limit print in hex; std::dec afterwards puts the stream back to decimal for
// whatever is written to it next.
std::ostream& operator<<(std::ostream& out, const FlashAttentionConfig& c) {
    return out << "FlashAttentionConfig{batch_size: " << c.batch_size
               << ", query_sequence_length: " << c.query_sequence_length
               << ", sequence_length: " << c.sequence_length << ", hidden_size: " << c.hidden_size
               << ", attention_heads: " << c.attention_heads
               << ", query_block_rows: " << c.query_block_rows
               << ", key_block_rows: " << c.key_block_rows << ", tile_count: " << c.tile_count
               << ", data_base: 0x" << std::hex << c.data_base << ", data_limit: 0x" << c.data_limit
               << std::dec << "}";
}

// Tensor identifiers and addresses are listed in the same order: query, accumulator, scores,
// weights, output. Addresses print in hex, and the stream is reset to decimal before returning.
std::ostream& operator<<(std::ostream& out, const AttentionTaskPlacement& t) {
    return out << "AttentionTaskPlacement{batch: " << t.batch << ", head: " << t.head
               << ", queries: " << t.query_row_start << "+" << t.query_rows << ", tile: " << t.tile
               << ", tensors: [" << t.query.value << ", " << t.accumulator.value << ", "
               << t.scores.value << ", " << t.weights.value << ", " << t.output.value
               << "], addresses: [0x" << std::hex << t.query_address << ", 0x"
               << t.accumulator_address << ", 0x" << t.scores_address << ", 0x" << t.weights_address
               << ", 0x" << t.output_address << std::dec << "]}";
}

std::ostream& operator<<(std::ostream& out, const AttentionKeyValuePlacement& b) {
    return out << "AttentionKeyValuePlacement{batch: " << b.batch << ", head: " << b.head
               << ", keys: " << b.key_row_start << "+" << b.key_rows << ", tile: " << b.tile
               << ", key_tensor: " << b.key_tensor.value
               << ", value_tensor: " << b.value_tensor.value << ", key_address: 0x" << std::hex
               << b.key_address << ", value_address: 0x" << b.value_address << std::dec
               << ", matrix_size: " << b.matrix_size << "}";
}

// Prints the tasks and key/value blocks as comma-separated lists using the operators above,
// followed by the schedule through its own operator. An empty list prints as "[]".
std::ostream& operator<<(std::ostream& out, const FlashAttentionPlan& plan) {
    out << "FlashAttentionPlan{head_dimension: " << plan.head_dimension
        << ", padded_head_dimension: " << plan.padded_head_dimension
        << ", query_block_rows: " << plan.query_block_rows
        << ", key_block_rows: " << plan.key_block_rows
        << ", key_block_columns: " << plan.key_block_columns << ", tasks: [";
    for (std::size_t i = 0; i < plan.tasks.size(); ++i) {
        // The first element gets no separator, so the list never starts or ends with a comma.
        out << (i == 0 ? "" : ", ") << plan.tasks[i];
    }
    out << "], key_values: [";
    for (std::size_t i = 0; i < plan.key_values.size(); ++i) {
        out << (i == 0 ? "" : ", ") << plan.key_values[i];
    }
    return out << "], schedule: " << plan.schedule << "}";
}

}  // namespace tarn
