// The host kernels of the graph compiler's commands: matmul, add, mul, reshape, transpose,
// layer_norm, softmax and gelu on 32-bit floats.
//
// Each computes its tile's output share from the input shares its argument words describe
// (see emulator/graph_shares.hpp), in the order of operations of the encoder's reference
// kernels, so a computed element equals the host evaluation bit for bit. An output element
// whose inputs are not all on the tile is an error naming the element, never a guess.
#pragma once

#include "emulator/kernel_registry.hpp"

namespace tarn::emulator {

// Registers every graph kernel in `registry`; returns false when a name was taken already.
bool register_graph_kernels(KernelRegistry& registry);

}  // namespace tarn::emulator
