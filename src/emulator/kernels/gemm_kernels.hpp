// The GEMM family's host kernels: the blocked products, the FP8 weight expansion, the
// 64-bit copy of evacuations and input placement, and the C16 bias add.
#pragma once

#include "emulator/kernel_registry.hpp"

namespace tarn::emulator {

// Adds every GEMM-family kernel to `registry`.
void register_gemm_kernels(KernelRegistry& registry);

}  // namespace tarn::emulator
