// The MLP family's host kernels: the FP32 GELU transition from GEMM accumulators or output
// blocks into the next layer's A8 left blocks. The FP16 transitions use the row-wise
// family's "gelu_f16_c16_to_a16".
#pragma once

#include "emulator/kernel_registry.hpp"

namespace tarn::emulator {

// Adds every MLP kernel to `registry`.
void register_mlp_kernels(KernelRegistry& registry);

}  // namespace tarn::emulator
