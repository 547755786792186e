/*
 * Prints the MLP config and plan to a stream. The config goes on one brace-delimited line with its
 * addresses in hexadecimal. The plan prints its schedule, then the input, per-layer weight and
 * output block lists, each as a bracketed, comma-separated list.
 */
#include <ostream>

#include "tarn/mlp.hpp"

namespace tarn {

std::ostream& operator<<(std::ostream& out, const BlockedMlpConfig& c) {
    // The stream is switched back to decimal before data_type, so later numbers on it are not left
    // in hexadecimal.
    return out << "BlockedMlpConfig{batch: " << c.batch << ", width: " << c.width
               << ", layers: " << c.layers << ", block_dimension: " << c.block_dimension
               << ", inner_block_dimension: " << c.inner_block_dimension
               << ", row_block_dimension: " << c.row_block_dimension
               << ", tile_count: " << c.tile_count << ", data_base: 0x" << std::hex << c.data_base
               << ", data_limit: 0x" << c.data_limit << std::dec << ", data_type: " << c.data_type
               << "}";
}

std::ostream& operator<<(std::ostream& out, const BlockedMlpPlan& plan) {
    // Each block is printed with its own operator<<, separated by ", " after the first.
    const auto print_blocks = [&out](const std::vector<BlockPlacement>& blocks) {
        out << '[';
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            out << (i == 0 ? "" : ", ") << blocks[i];
        }
        out << ']';
    };
    out << "BlockedMlpPlan{schedule: " << plan.schedule << ", input: ";
    print_blocks(plan.input);
    out << ", weights: [";
    // Weights nest one bracket list per layer in an outer one, as [[b0], [b1, b2]].
    for (std::size_t layer = 0; layer < plan.weights.size(); ++layer) {
        out << (layer == 0 ? "" : ", ");
        print_blocks(plan.weights[layer]);
    }
    out << "], output: ";
    print_blocks(plan.output);
    return out << "}";
}

}  // namespace tarn
