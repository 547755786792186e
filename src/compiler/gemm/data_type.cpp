/*
 * Answers what a GEMM data type implies for planning: the byte size of activation and weight
 * elements, whether weights are stored narrower and expanded, their scale, and which kernel label
 * a command runs. Stream printers render the data type, a configuration, a block placement and a
 * whole plan with its left, right and output blocks for diagnostics.
 */
#include "tarn/gemm.hpp"

namespace tarn {

// F32 elements take 4 bytes; every other variant takes 2.
std::uint32_t GemmDataType::element_bytes() const noexcept { return is<F32>() ? 4 : 2; }

std::uint32_t GemmDataType::weight_element_bytes() const noexcept {
    // Only F16F8Weights stores weights narrower than activations, at 1 byte: a 64 by 128 weight
    // block then stores 8192 bytes instead of 16384.
    if (is<F16F8Weights>()) {
        return 1;
    }
    return element_bytes();
}

bool GemmDataType::expands_weights() const noexcept { return is<F16F8Weights>(); }

std::int8_t GemmDataType::weight_scale() const noexcept {
    const auto* weights = std::get_if<F16F8Weights>(&value);
    // Types without F16F8Weights report a scale of 0.
    return weights == nullptr ? std::int8_t{0} : weights->scale;
}

Label GemmDataType::kernel_operation(bool initialize, bool small_rows) const noexcept {
    // Expanded FP8 weights are plain FP16 by the time the GEMM kernel reads them.
    if (is<F32>()) {
        if (initialize) {
            return small_rows ? Label("gemm_f32_init_small_rows") : Label("gemm_f32_init_large_rows");
        }
        return small_rows ? Label("gemm_f32_accumulate_small_rows")
                          : Label("gemm_f32_accumulate_large_rows");
    }
    // The label is chosen by element width first, then by initialize, then by small_rows; F16 and
    // F16F8Weights share these labels.
    if (initialize) {
        return small_rows ? Label("gemm_f16_init_small_rows") : Label("gemm_f16_init_large_rows");
    }
    return small_rows ? Label("gemm_f16_accumulate_small_rows")
                      : Label("gemm_f16_accumulate_large_rows");
}

std::ostream& operator<<(std::ostream& out, const GemmDataType& data_type) {
    if (data_type.is<GemmDataType::F16>()) {
        return out << "F16";
    }
    if (data_type.is<GemmDataType::F32>()) {
        return out << "F32";
    }
    // Any type that is neither F16 nor F32 prints here; the scale is widened to int so it prints
    // as a number rather than a character.
    return out << "F16F8Weights{scale: " << int{data_type.weight_scale()} << "}";
}

std::ostream& operator<<(std::ostream& out, const BlockedGemmConfig& c) {
    // Addresses print in hex, and std::dec restores decimal before the fields after them and for
    // later output on the stream.
    return out << "BlockedGemmConfig{rows: " << c.rows << ", inner_dimension: " << c.inner_dimension
               << ", columns: " << c.columns << ", block_dimension: " << c.block_dimension
               << ", inner_block_dimension: " << c.inner_block_dimension
               << ", row_block_dimension: " << c.row_block_dimension
               << ", tile_count: " << c.tile_count << ", data_base: 0x" << std::hex << c.data_base
               << ", data_limit: 0x" << c.data_limit << std::dec << ", data_type: " << c.data_type
               << ", retain_profile_metadata: " << (c.retain_profile_metadata ? "true" : "false")
               << "}";
}

std::ostream& operator<<(std::ostream& out, const BlockPlacement& p) {
    // Row and column ranges print as start+count, e.g. rows 32+16 cover rows 32 to 47.
    return out << "BlockPlacement{tensor: " << p.tensor.value << ", tile: " << p.tile
               << ", address: 0x" << std::hex << p.address << std::dec
               << ", block: (" << p.block_row << ", " << p.block_column << "), rows: "
               << p.row_start << "+" << p.rows << ", columns: " << p.column_start << "+"
               << p.columns << "}";
}

std::ostream& operator<<(std::ostream& out, const BlockedGemmPlan& plan) {
    out << "BlockedGemmPlan{schedule: " << plan.schedule;
    const auto print_blocks = [&out](const char* name, const std::vector<BlockPlacement>& blocks) {
        out << ", " << name << ": [";
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            // A separator precedes every block but the first, so an empty list prints as [].
            out << (i == 0 ? "" : ", ") << blocks[i];
        }
        out << ']';
    };
    print_blocks("left", plan.left);
    print_blocks("right", plan.right);
    print_blocks("output", plan.output);
    return out << "}";
}

}  // namespace tarn
