// Host kernels of the MLP transitions.
#include "emulator/kernels/mlp_kernels.hpp"

#include "emulator/kernels/kernel_support.hpp"
#include "emulator/kernels/rowwise_kernels.hpp"
#include "tarn/encoder.hpp"

namespace tarn::emulator {

namespace {

// GELU of an FP32 block stored row by row (an F32 accumulator or output block) into an A8
// block, in FP32 throughout: the reference's gelu, value for value.
EmulationResult<void> gelu_c16_to_a8(const KernelCall& call) {
    auto shape = gelu_shape(call, 4, 8);
    if (!shape) {
        return std::unexpected(shape.error());
    }
    const std::uint8_t* input = input_span(call, 0).data();
    std::uint8_t* output = output_span(call).data();
    for (std::size_t r = 0; r < shape->rows; ++r) {
        for (std::size_t c = 0; c < shape->columns; ++c) {
            const float value = load_f32(input + 4 * (r * shape->columns + c));
            store_f32(output + panel_offset(r, c, shape->rows, 8, 4), gelu(value));
        }
    }
    return {};
}

}  // namespace

void register_mlp_kernels(KernelRegistry& registry) {
    registry.add("gelu_c16_to_a8", &gelu_c16_to_a8);
}

}  // namespace tarn::emulator
