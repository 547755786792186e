// The attention family's host kernels: the flash attention score product, block softmax,
// value product, merge and FP16 finalize, and the packs and unpack that move heads between
// A16 row shards and attention blocks.
#pragma once

#include "emulator/kernel_registry.hpp"

namespace tarn::emulator {

// Adds every attention kernel to `registry`.
void register_attention_kernels(KernelRegistry& registry);

}  // namespace tarn::emulator
