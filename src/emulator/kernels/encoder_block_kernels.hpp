// The encoder block's own host kernel: the copy of a C16 GEMM output block into the panels
// of an A16 row shard that hold its columns.
#pragma once

#include "emulator/kernel_registry.hpp"

namespace tarn::emulator {

// Adds every encoder block kernel to `registry`.
void register_encoder_block_kernels(KernelRegistry& registry);

}  // namespace tarn::emulator
