/*
 * Streams the encoder block config, parameters and plans as one-line text of the form Type{name:
 * value, ...}. Vectors go through print_list, which writes its own leading ", name: [" and then
 * the elements separated by commas, so it can only follow a field already written. Plans nest: a
 * block plan prints its parameters, and a stack plan prints each of its blocks, each through the
 * matching operator in this file.
 */
#include <ostream>

#include "tarn/encoder_block.hpp"

namespace tarn {

namespace {

// Each element prints with its own operator<<, and an empty vector gives ", name: []". Because of
// the leading separator, it can never write the first field after an opening brace.
template <class T>
void print_list(std::ostream& out, const char* name, const std::vector<T>& items) {
    out << ", " << name << ": [";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out << (i == 0 ? "" : ", ") << items[i];
    }
    out << "]";
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const EncoderBlockConfig& c) {
    out << "EncoderBlockConfig{sequence: " << c.sequence << ", hidden: " << c.hidden
        << ", heads: " << c.heads << ", feed_forward: " << c.feed_forward
        << ", tile_count: " << c.tile_count << ", weights: " << c.weights
        << ", row_block_dimension: " << c.row_block_dimension;
    print_list(out, "resident_arenas", c.resident_arenas);
    // The hex flag covers only the data range and epsilon_bits; std::dec is restored before the
    // flag and the closing brace, or the caller's stream would stay in hex. The bool prints as 0
    // or 1 unless the stream has boolalpha set.
    return out << ", data: 0x" << std::hex << c.data_base << "..0x" << c.data_limit
               << ", epsilon_bits: 0x" << c.epsilon_bits << std::dec
               << ", retain_profile_metadata: " << c.retain_profile_metadata << "}";
}

std::ostream& operator<<(std::ostream& out, const EncoderBlockParameters& p) {
    // norm1 is the first field after the brace, so it is written inline; print_list would put a
    // stray ", " before it.
    out << "EncoderBlockParameters{norm1: [";
    for (std::size_t i = 0; i < p.norm1.size(); ++i) {
        out << (i == 0 ? "" : ", ") << p.norm1[i];
    }
    out << "]";
    print_list(out, "query_weights", p.query_weights);
    print_list(out, "query_bias", p.query_bias);
    print_list(out, "key_weights", p.key_weights);
    print_list(out, "key_bias", p.key_bias);
    print_list(out, "value_weights", p.value_weights);
    print_list(out, "value_bias", p.value_bias);
    print_list(out, "output_weights", p.output_weights);
    print_list(out, "output_bias", p.output_bias);
    print_list(out, "norm2", p.norm2);
    print_list(out, "up_weights", p.up_weights);
    print_list(out, "up_bias", p.up_bias);
    print_list(out, "down_weights", p.down_weights);
    print_list(out, "down_bias", p.down_bias);
    return out << "}";
}

std::ostream& operator<<(std::ostream& out, const EncoderBlockPlan& plan) {
    out << "EncoderBlockPlan{row_block_dimension: " << plan.row_block_dimension;
    print_list(out, "input", plan.input);
    // Nests the full EncoderBlockParameters text, with its own braces, inside the plan.
    out << ", parameters: " << plan.parameters;
    print_list(out, "output", plan.output);
    return out << ", schedule: " << plan.schedule << "}";
}

std::ostream& operator<<(std::ostream& out, const EncoderStackPlan& plan) {
    out << "EncoderStackPlan{row_block_dimension: " << plan.row_block_dimension;
    print_list(out, "input", plan.input);
    // Each block prints through the EncoderBlockPlan operator, so every block's parameters appear
    // in full.
    print_list(out, "blocks", plan.blocks);
    print_list(out, "output", plan.output);
    return out << ", schedule: " << plan.schedule << "}";
}

}  // namespace tarn
