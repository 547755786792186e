/*
 * Computes a reference value for every tensor of a graph in plain float arithmetic. evaluate_graph
 * validates the graph, bounds each tensor's size and pairs the caller's arrays with the leaf
 * tensors in tensor order. It then runs the ops in the order graph.ops lists them, visiting each
 * op's kind with a fresh Evaluator. Evaluator checks the op's input and output shapes against its
 * kind before computing, so a mismatch becomes a graph error naming the op instead of an
 * out-of-range read. The result holds one array per tensor, indexed by tensor id.
 */
#include <fmt/format.h>

#include <cstddef>
#include <variant>

#include "compiler/encoder/kernels.hpp"
#include "emulator/graph_numerics.hpp"
#include "tarn/encoder.hpp"
#include "tarn/evaluate_graph.hpp"

namespace tarn {

namespace {

using Values = std::vector<std::vector<float>>;

// A tensor no op produces is a leaf, and only leaves take values from the caller's input arrays.
bool is_leaf(const Tensor& tensor) {
    return !tensor.producer.has_value();
}

// The operation's numbers, once its shapes have been checked against its kind.
struct Evaluator {
    // References only: graph and values must outlive the Evaluator, which std::visit builds anew
    // for each op.
    const Graph& graph;
    const Op& op;
    const Values& values;

    [[nodiscard]] const Tensor& input_tensor(std::size_t operand) const {
        return graph.tensors[op.inputs[operand].value];
    }
    [[nodiscard]] const std::vector<float>& input(std::size_t operand) const {
        return values[op.inputs[operand].value];
    }
    [[nodiscard]] const std::vector<std::size_t>& output_shape() const {
        return graph.tensors[op.output.value].shape;
    }
    // Every shape or arity check below ends here, so a bad op is reported by name, with no detail
    // about which check failed.
    [[nodiscard]] std::unexpected<CompileError> misfit() const {
        return graph_error(
            fmt::format("evaluate_graph: {}: shapes do not fit the operation", op.name));
    }
    [[nodiscard]] bool arity(std::size_t count) const { return op.inputs.size() == count; }

    // Left [m, k] times right [k, n] must give output [m, n]; for example [2, 3] by [3, 4] needs
    // output [2, 4].
    Result<std::vector<float>> operator()(const OpKind::MatMul&) const {
        if (!arity(2)) {
            return misfit();
        }
        const auto& left = input_tensor(0).shape;
        const auto& right = input_tensor(1).shape;
        if (left.size() != 2 || right.size() != 2 || left[1] != right[0] ||
            output_shape() != std::vector<std::size_t>{left[0], right[1]}) {
            return misfit();
        }
        return matmul(input(0), input(1), left[0], left[1], right[1]);
    }

    // Shared by Add and Mul: both inputs and the output must have one shape, and combine is
    // applied index by index.
    template <class Combine>
    Result<std::vector<float>> element_wise(Combine combine) const {
        if (!arity(2) || input_tensor(0).shape != input_tensor(1).shape ||
            output_shape() != input_tensor(0).shape) {
            return misfit();
        }
        const auto& left = input(0);
        const auto& right = input(1);
        std::vector<float> result(left.size());
        for (std::size_t i = 0; i < left.size(); ++i) {
            result[i] = combine(left[i], right[i]);
        }
        return result;
    }
    Result<std::vector<float>> operator()(const OpKind::Add&) const {
        return element_wise([](float a, float b) { return a + b; });
    }
    Result<std::vector<float>> operator()(const OpKind::Mul&) const {
        return element_wise([](float a, float b) { return a * b; });
    }

    // Only the element count has to match, because the row-major data is carried over unchanged
    // and only its shape changes.
    Result<std::vector<float>> operator()(const OpKind::Reshape& reshape) const {
        if (!arity(1) || reshape.shape != output_shape() ||
            input_tensor(0).elements() != graph.tensors[op.output.value].elements()) {
            return misfit();
        }
        return input(0);
    }

    // Output axis i has the size of input axis permutation[i], so shape [2, 3, 5] with permutation
    // {2, 0, 1} needs output [5, 2, 3].
    Result<std::vector<float>> operator()(const OpKind::Transpose& transpose) const {
        if (!arity(1)) {
            return misfit();
        }
        const auto& shape = input_tensor(0).shape;
        if (!emulator::is_permutation(transpose.permutation, shape.size())) {
            return misfit();
        }
        std::vector<std::size_t> permuted;
        for (std::size_t axis : transpose.permutation) {
            permuted.push_back(shape[axis]);
        }
        if (permuted != output_shape()) {
            return misfit();
        }
        // Each output index is mapped back to the input element it came from, using the input's
        // row-major strides.
        const auto strides = emulator::row_major_strides(shape);
        const auto& source = input(0);
        std::vector<float> result(source.size());
        for (std::size_t i = 0; i < result.size(); ++i) {
            result[i] =
                source[emulator::transpose_source(i, permuted, strides, transpose.permutation)];
        }
        return result;
    }

    [[nodiscard]] bool unary_same_shape() const {
        return arity(1) && output_shape() == input_tensor(0).shape;
    }

    Result<std::vector<float>> operator()(const OpKind::LayerNorm& norm) const {
        if (!unary_same_shape()) {
            return misfit();
        }
        // Along the last axis: every leading axis counts rows.
        const std::size_t columns = output_shape().back();
        // Rows are the element count divided by the last axis, so shape [4, 2, 8] normalizes 8
        // rows of 8 elements.
        return layer_norm(input(0), input(0).size() / columns, columns, norm.epsilon);
    }

    Result<std::vector<float>> operator()(const OpKind::Softmax& softmax) const {
        if (!unary_same_shape() || softmax.axis >= output_shape().size()) {
            return misfit();
        }
        std::vector<float> result = input(0);
        const auto lanes = emulator::SoftmaxLanes::of(output_shape(), softmax.axis);
        // An inner size of 1 means each lane is contiguous, so the whole buffer is normalized as
        // rows in place.
        if (lanes.inner_size == 1) {
            detail::softmax_rows_unchecked(result, result.size() / lanes.length, lanes.length);
            return result;
        }
        // A lane across rows is gathered into a row of its own, so that its elements are
        // visited in the same order as a row's.
        std::vector<float> lane(lanes.length);
        // Each lane is read starting only from the positions the lanes helper places at 0, so no
        // lane is normalized twice; with inner_size 4 and length 3, the lane starting at 0 takes
        // elements 0, 4 and 8.
        for (std::size_t start = 0; start < result.size(); ++start) {
            if (lanes.position(start) != 0) {
                continue;
            }
            for (std::size_t k = 0; k < lanes.length; ++k) {
                lane[k] = result[start + k * lanes.inner_size];
            }
            detail::softmax_rows_unchecked(lane, 1, lanes.length);
            for (std::size_t k = 0; k < lanes.length; ++k) {
                result[start + k * lanes.inner_size] = lane[k];
            }
        }
        return result;
    }

    Result<std::vector<float>> operator()(const OpKind::Gelu&) const {
        if (!unary_same_shape()) {
            return misfit();
        }
        std::vector<float> result = input(0);
        for (float& value : result) {
            value = gelu(value);
        }
        return result;
    }
};

}  // namespace

Result<Values> evaluate_graph(const Graph& graph, std::span<const std::vector<float>> inputs) {
    if (auto valid = graph.validate(); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    std::size_t leaves = 0;
    for (const Tensor& tensor : graph.tensors) {
        leaves += is_leaf(tensor) ? std::size_t{1} : std::size_t{0};
        auto elements = tensor.elements();
        // An element count that is missing or above the reference limit rejects the whole graph
        // before any arithmetic runs.
        if (!elements || *elements > ENCODER_REFERENCE_MAX_ELEMENTS) {
            return graph_error(
                fmt::format("evaluate_graph: {} is too large for the reference", tensor.name));
        }
    }
    // The caller passes exactly one array per leaf, in the order the leaves appear among the
    // tensors.
    if (inputs.size() != leaves) {
        return graph_error(
            fmt::format("evaluate_graph: expected {} input arrays, got {}", leaves, inputs.size()));
    }

    Values values(graph.tensors.size());
    std::vector<bool> computed(graph.tensors.size(), false);
    std::size_t next_input = 0;
    for (const Tensor& tensor : graph.tensors) {
        if (!is_leaf(tensor)) {
            continue;
        }
        // next_input only moves on at a leaf, so the i-th input array goes to the i-th leaf
        // tensor.
        const auto& given = inputs[next_input++];
        if (given.size() != *tensor.elements()) {
            return graph_error(fmt::format("evaluate_graph: {} holds {} elements, got {}",
                                           tensor.name, *tensor.elements(), given.size()));
        }
        values[tensor.id.value] = given;
        computed[tensor.id.value] = true;
    }

    for (const Op& op : graph.ops) {
        for (TensorId input : op.inputs) {
            // Ops must already be listed producers first; this check rejects an op whose input is
            // not yet computed instead of reordering the ops.
            if (!computed[input.value]) {
                return graph_error(fmt::format("evaluate_graph: {}: input {} is not computed yet",
                                               op.name, graph.tensors[input.value].name));
            }
        }
        // The variant alternative picks the Evaluator overload, and that overload checks the op's
        // shapes before computing anything.
        auto result = std::visit(Evaluator{graph, op, values}, op.kind.value);
        if (!result) {
            return std::unexpected(std::move(result.error()));
        }
        // The output is marked computed only after success, so later ops can read it and a failure
        // returns with no partial result.
        values[op.output.value] = std::move(*result);
        computed[op.output.value] = true;
    }
    return values;
}

}  // namespace tarn
