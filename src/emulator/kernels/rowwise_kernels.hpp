// The row-wise family's host kernels: the FP16 affine layer norm over A16 row shards, the
// in-place FP16 add, and GELU from C16 blocks into A16 blocks.
#pragma once

#include <cstdint>

#include "emulator/kernel_registry.hpp"

namespace tarn::emulator {

// The rows and columns of a GELU conversion: [rows, rows / 6, rows mod 6] arguments, the
// profiled [rows, columns] or else columns from the buffer, equal input and output
// buffers of rows x columns elements of `element_bytes`, whole `panel_columns` panels.
struct GeluShape {
    std::uint32_t rows{};
    std::uint32_t columns{};
};

// Returns the checked shape of a GELU conversion command, or what disagrees.
EmulationResult<GeluShape> gelu_shape(const KernelCall& call, std::uint32_t element_bytes,
                                      std::uint32_t panel_columns);

// Adds every row-wise kernel to `registry`.
void register_rowwise_kernels(KernelRegistry& registry);

}  // namespace tarn::emulator
