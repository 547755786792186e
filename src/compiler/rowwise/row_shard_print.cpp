/*
 * Stream operators that print the row-wise placement, configuration and plan types as one line of
 * braced text. Addresses, data ranges and epsilon bits are printed in hex, and each operator
 * switches the stream back to decimal before returning. The plan types print each shard list
 * through print_shards, after any other fields.
 */
#include <ostream>

#include "tarn/rowwise.hpp"

namespace tarn {

namespace {

// Writes ", name: [a, b]". The leading comma joins the list to the field before it, and an empty
// list prints as "[]".
void print_shards(std::ostream& out, const char* name,
                  const std::vector<RowShardPlacement>& shards) {
    out << ", " << name << ": [";
    for (std::size_t i = 0; i < shards.size(); ++i) {
        out << (i == 0 ? "" : ", ") << shards[i];
    }
    out << "]";
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const RowShardPlacement& p) {
    // Rows print as start+count, for example "rows: 32+16", and std::dec undoes the hex used for
    // the address.
    return out << "RowShardPlacement{tile: " << p.tile << ", rows: " << p.row_start << "+" << p.rows
               << ", columns: " << p.columns << ", tensor: " << p.tensor.value << ", address: 0x"
               << std::hex << p.address << std::dec << "}";
}

std::ostream& operator<<(std::ostream& out, const AffineLayerNormConfig& c) {
    // The data range prints as base..limit, both ends in hex, and the epsilon is shown as its raw
    // bits.
    return out << "AffineLayerNormConfig{rows: " << c.rows << ", columns: " << c.columns
               << ", row_block_dimension: " << c.row_block_dimension
               << ", tile_count: " << c.tile_count << ", data: 0x" << std::hex << c.data_base
               << "..0x" << c.data_limit << ", epsilon_bits: 0x" << c.epsilon_bits << std::dec
               << "}";
}

std::ostream& operator<<(std::ostream& out, const AffineLayerNormPlan& plan) {
    out << "AffineLayerNormPlan{schedule: " << plan.schedule;
    print_shards(out, "input", plan.input);
    print_shards(out, "affine", plan.affine);
    print_shards(out, "output", plan.output);
    return out << "}";
}

std::ostream& operator<<(std::ostream& out, const AppendAffineLayerNormConfig& c) {
    return out << "AppendAffineLayerNormConfig{data: 0x" << std::hex << c.data_base << "..0x"
               << c.data_limit << ", epsilon_bits: 0x" << c.epsilon_bits << std::dec << "}";
}

std::ostream& operator<<(std::ostream& out, const AppendedAffineLayerNorm& appended) {
    out << "AppendedAffineLayerNorm{";
    print_shards(out, "affine", appended.affine);
    print_shards(out, "output", appended.output);
    return out << "}";
}

}  // namespace tarn
