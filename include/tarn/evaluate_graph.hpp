// A graph evaluated on the host in plain single precision: the numbers a compiled graph must
// reproduce.
//
// evaluate_graph() runs the operations in graph order with the encoder's reference kernels
// (matmul, layer_norm, softmax_rows, gelu) and element-wise add, mul, transpose and reshape,
// so every sum is accumulated in the reference's order and two runs give the same bits. It
// returns every tensor's value, not only the outputs: a compiled program is compared
// operation by operation, and the first tensor that differs is what a caller wants to see.
//
// Tensors are dense row-major float arrays. Layer norm normalises along the last axis;
// softmax normalises along its axis, each lane in the order softmax_rows walks a row.
// Failures are Graph errors naming the operation; nothing is thrown.
#pragma once

#include <span>
#include <vector>

#include "tarn/error.hpp"
#include "tarn/graph.hpp"

namespace tarn {

// Returns the value of every tensor of `graph`, indexed by TensorId. `inputs` holds one
// array per Input or Weight tensor, in tensor order (for the encoder graph: input, wq, wk,
// wv, wo, w1, w2), each with the tensor's element count.
//
// Fails with the graph's validate() error; "evaluate_graph: expected {n} input arrays, got
// {m}"; "evaluate_graph: {tensor} holds {n} elements, got {m}"; "evaluate_graph: {tensor}
// is too large for the reference" (above ENCODER_REFERENCE_MAX_ELEMENTS); "evaluate_graph:
// {op}: input {tensor} is not computed yet" when an operation reads a tensor that a later
// operation produces; "evaluate_graph: {op}: shapes do not fit the operation" when a
// hand-built operation's shapes break the rule its builder enforces.
Result<std::vector<std::vector<float>>> evaluate_graph(const Graph& graph,
                                                       std::span<const std::vector<float>> inputs);

}  // namespace tarn
