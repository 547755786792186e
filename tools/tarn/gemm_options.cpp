/*
 * Maps the shared data-type flags onto a GemmDataType, and fills in the tuned row block when the
 * flag leaves it at 0.
 */
#include "gemm_options.hpp"

namespace tarn::tool {

GemmDataType DataTypeOptions::value() const {
    if (name == "f16") {
        return GemmDataType::F16{};
    }
    if (name == "f16-f8") {
        // The range check on --weight-scale keeps a parsed value within int8, so this narrowing
        // keeps it.
        return GemmDataType::F16F8Weights{static_cast<std::int8_t>(weight_scale)};
    }
    // Any name other than "f16" and "f16-f8" gives F32; the flag's member check limits that to
    // "f32".
    return GemmDataType::F32{};
}

void add_data_type_options(CLI::App& app, DataTypeOptions& options) {
    app.add_option("--data-type", options.name, "element types")
        ->check(CLI::IsMember({"f32", "f16", "f16-f8"}))
        ->capture_default_str();
    app.add_option("--weight-scale", options.weight_scale, "expansion scale of f16-f8 weights")
        ->check(CLI::Range(-128, 127))
        ->capture_default_str();
}

std::uint16_t row_block_or_tuned(std::uint16_t row_block, std::uint16_t rows,
                                 std::uint16_t inner_block_dimension, std::uint16_t columns,
                                 std::uint16_t block_dimension, std::uint16_t tile_count,
                                 GemmDataType data_type) {
    if (row_block != 0) {
        return row_block;
    }
    return choose_gemm_row_block_for(rows, inner_block_dimension, columns, block_dimension,
                                     tile_count, data_type)
        .value_or(0);
}

}  // namespace tarn::tool
