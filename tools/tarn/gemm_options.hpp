// Flags shared by the subcommands built on the blocked GEMM planner (`gemm`, `mlp`): the
// element types, and row block 0 standing for the tuned choice.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "tarn/gemm.hpp"

namespace tarn::tool {

struct DataTypeOptions {
    // "f32", "f16" or "f16-f8".
    std::string name{"f32"};
    // The expansion scale of f16-f8 weights.
    int weight_scale{};

    [[nodiscard]] GemmDataType value() const;
};

// Adds `--data-type` and `--weight-scale`, showing the current values as defaults.
void add_data_type_options(CLI::App& app, DataTypeOptions& options);

// Returns `row_block`, or the tuned row block for the GEMM when it is 0. When there is no
// tuned choice it stays 0, so that the planner says why the configuration cannot be planned.
std::uint16_t row_block_or_tuned(std::uint16_t row_block, std::uint16_t rows,
                                 std::uint16_t inner_block_dimension, std::uint16_t columns,
                                 std::uint16_t block_dimension, std::uint16_t tile_count,
                                 GemmDataType data_type);

}  // namespace tarn::tool
