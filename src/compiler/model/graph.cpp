/*
 * Builds a dataflow graph of F32 tensors and the operations that produce them, checking shapes as
 * each op is added, and prints every part for diagnostics. Each builder first confirms through
 * require_inputs that its inputs exist, then hands a derived output shape to op. op appends the
 * output tensor, with the new op's id as its producer, and then appends the op. When the graph is
 * built through these methods, a tensor's index and an op's index equal their ids. mark_output
 * records results, and validate re-checks the id, wiring and shape rules for graphs that may have
 * been assembled by hand.
 */
#include "tarn/graph.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <unordered_set>

#include "tarn/checked.hpp"

namespace tarn {

// Multiplies the extents with an overflow check, so a shape whose product exceeds size_t yields
// nullopt rather than a wrapped count. An empty shape yields 1.
std::optional<std::size_t> Tensor::elements() const {
    std::size_t product = 1;
    for (std::size_t extent : shape) {
        auto next = checked_mul(product, extent);
        if (!next) {
            return std::nullopt;
        }
        product = *next;
    }
    return product;
}

// For example, the shape {2, 3} formats as "[2, 3]".
std::string format_shape(std::span<const std::size_t> shape) {
    return fmt::format("[{}]", fmt::join(shape, ", "));
}

// The id is the tensor count taken before the push, so it always equals the new tensor's index.
TensorId Graph::tensor(std::string_view name, std::vector<std::size_t> shape, TensorKind kind,
                       std::optional<OpId> producer) {
    TensorId id{tensors.size()};
    tensors.push_back(Tensor{id, std::string(name), DType::F32, std::move(shape), kind, producer});
    return id;
}

// Stops at the first unknown input. The error names the op being built, not the id that was
// missing.
Result<void> Graph::require_inputs(std::string_view name,
                                   std::span<const TensorId> inputs) const {
    for (TensorId input : inputs) {
        if (!has_tensor(input)) {
            return graph_error(fmt::format("{}: unknown input", name));
        }
    }
    return {};
}

TensorId Graph::input(std::string_view name, std::vector<std::size_t> shape) {
    return tensor(name, std::move(shape), TensorKind::Input, std::nullopt);
}

TensorId Graph::weight(std::string_view name, std::vector<std::size_t> shape) {
    return tensor(name, std::move(shape), TensorKind::Weight, std::nullopt);
}

// Inputs are checked before anything is appended, so a failed call leaves the graph unchanged. The
// op id is reserved as ops.size() before the output tensor is created, so the tensor's producer
// matches the op pushed on the next line. The shape is taken as given; callers derive it.
Result<TensorId> Graph::op(std::string_view name, OpKind kind, std::vector<TensorId> inputs,
                           std::vector<std::size_t> shape) {
    if (auto known = require_inputs(name, inputs); !known) {
        return std::unexpected(known.error());
    }
    OpId id{ops.size()};
    TensorId output = tensor(name, std::move(shape), TensorKind::Intermediate, id);
    ops.push_back(Op{id, std::string(name), std::move(kind), std::move(inputs), output});
    return output;
}

Result<TensorId> Graph::binary(std::string_view name, OpKind kind, TensorId left,
                               TensorId right) {
    if (auto known = require_inputs(name, std::array{left, right}); !known) {
        return std::unexpected(known.error());
    }
    // Shapes must match exactly, with no broadcasting: [4, 8] plus [8] is refused.
    if (tensors[left.value].shape != tensors[right.value].shape) {
        return graph_error(fmt::format("{}: binary shapes differ", name));
    }
    std::vector<std::size_t> shape = tensors[left.value].shape;
    return op(name, std::move(kind), {left, right}, std::move(shape));
}

Result<TensorId> Graph::matmul(std::string_view name, TensorId left, TensorId right) {
    if (auto known = require_inputs(name, std::array{left, right}); !known) {
        return std::unexpected(known.error());
    }
    const auto& a = tensors[left.value].shape;
    const auto& b = tensors[right.value].shape;
    // Both operands must be rank 2 with equal inner extents: [4, 8] x [8, 16] gives [4, 16], while
    // [4, 8] x [16, 8] is refused.
    if (a.size() != 2 || b.size() != 2 || a[1] != b[0]) {
        return graph_error(fmt::format("{}: incompatible matmul {} x {}", name, format_shape(a),
                                       format_shape(b)));
    }
    std::vector<std::size_t> shape{a[0], b[1]};
    return op(name, OpKind{OpKind::MatMul{}}, {left, right}, std::move(shape));
}

Result<TensorId> Graph::add(std::string_view name, TensorId left, TensorId right) {
    return binary(name, OpKind{OpKind::Add{}}, left, right);
}

Result<TensorId> Graph::transpose(std::string_view name, TensorId input,
                                  std::vector<std::size_t> permutation) {
    if (auto known = require_inputs(name, std::array{input}); !known) {
        return std::unexpected(known.error());
    }
    const auto& in = tensors[input.value].shape;
    // The set catches repeats, and the loop below catches axes beyond the rank. For rank 3, {0, 0,
    // 2} fails because only two entries are distinct, and {0, 1, 3} fails on range.
    std::unordered_set<std::size_t> distinct(permutation.begin(), permutation.end());
    bool in_range = true;
    for (std::size_t axis : permutation) {
        in_range = in_range && axis < in.size();
    }
    if (permutation.size() != in.size() || distinct.size() != in.size() || !in_range) {
        return graph_error(fmt::format("{}: invalid transpose permutation", name));
    }
    std::vector<std::size_t> shape;
    shape.reserve(in.size());
    // Output axis i takes the extent of input axis permutation[i]: shape [2, 3, 4] with {2, 0, 1}
    // gives [4, 2, 3].
    for (std::size_t axis : permutation) {
        shape.push_back(in[axis]);
    }
    return op(name, OpKind{OpKind::Transpose{std::move(permutation)}}, {input}, std::move(shape));
}

Result<TensorId> Graph::layer_norm(std::string_view name, TensorId input, float epsilon) {
    if (auto known = require_inputs(name, std::array{input}); !known) {
        return std::unexpected(known.error());
    }
    // Epsilon is stored as given, and the output keeps the input's shape.
    std::vector<std::size_t> shape = tensors[input.value].shape;
    return op(name, OpKind{OpKind::LayerNorm{epsilon}}, {input}, std::move(shape));
}

Result<TensorId> Graph::softmax(std::string_view name, TensorId input, std::size_t axis) {
    if (auto known = require_inputs(name, std::array{input}); !known) {
        return std::unexpected(known.error());
    }
    // The axis must name an existing dimension. The output keeps the input's shape.
    if (axis >= tensors[input.value].shape.size()) {
        return graph_error(fmt::format("{}: softmax axis out of range", name));
    }
    std::vector<std::size_t> shape = tensors[input.value].shape;
    return op(name, OpKind{OpKind::Softmax{axis}}, {input}, std::move(shape));
}

Result<TensorId> Graph::gelu(std::string_view name, TensorId input) {
    if (auto known = require_inputs(name, std::array{input}); !known) {
        return std::unexpected(known.error());
    }
    std::vector<std::size_t> shape = tensors[input.value].shape;
    return op(name, OpKind{OpKind::Gelu{}}, {input}, std::move(shape));
}

// Marking one tensor twice lists it twice in outputs.
Result<void> Graph::mark_output(TensorId tensor_id) {
    if (!has_tensor(tensor_id)) {
        return graph_error(fmt::format("mark_output: unknown tensor {}", tensor_id.value));
    }
    // Replaces whatever kind the tensor had, Input and Weight included.
    tensors[tensor_id.value].kind = TensorKind::Output;
    outputs.push_back(tensor_id);
    return {};
}

// Returns on the first failure, checking tensors, then ops, then outputs. Each tensor's id must
// equal its index, and its shape must be non-empty with no zero extent. Each op's id must equal
// its index, its output and inputs must exist, and its output must name it as producer.
Result<void> Graph::validate() const {
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        const Tensor& t = tensors[i];
        bool has_zero = false;
        for (std::size_t extent : t.shape) {
            has_zero = has_zero || extent == 0;
        }
        if (t.id.value != i || t.shape.empty() || has_zero) {
            return graph_error(fmt::format("invalid tensor {}", t.name));
        }
    }
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const Op& o = ops[i];
        bool wired = o.id.value == i && has_tensor(o.output);
        for (TensorId input : o.inputs) {
            wired = wired && has_tensor(input);
        }
        // wired is already false when the output is missing, so the || stops before tensors is
        // indexed with it.
        if (!wired || tensors[o.output.value].producer != std::optional<OpId>(o.id)) {
            return graph_error(fmt::format("invalid op {}", o.name));
        }
    }
    if (outputs.empty()) {
        return graph_error("graph has no outputs");
    }
    // A hand-built graph may name outputs that do not exist; refusing them here is what
    // keeps every later step from reading past the tensor list.
    for (TensorId output : outputs) {
        if (!has_tensor(output)) {
            return graph_error(fmt::format("output {} is not a tensor", output.value));
        }
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, DType) { return out << "F32"; }
std::ostream& operator<<(std::ostream& out, TensorId id) { return out << "TensorId(" << id.value << ")"; }
std::ostream& operator<<(std::ostream& out, OpId id) { return out << "OpId(" << id.value << ")"; }

std::ostream& operator<<(std::ostream& out, TensorKind kind) {
    // Indexed by the enum's underlying value, so this array's order must follow TensorKind's
    // enumerator values.
    constexpr const char* names[] = {"Input", "Weight", "Intermediate", "Output"};
    return out << names[static_cast<std::size_t>(kind)];
}

std::ostream& operator<<(std::ostream& out, const Tensor& t) {
    out << "Tensor{id: " << t.id.value << ", name: \"" << t.name << "\", dtype: " << t.dtype
        << ", shape: " << format_shape(t.shape) << ", kind: " << t.kind << ", producer: ";
    if (t.producer) {
        out << t.producer->value;
    } else {
        out << "none";
    }
    return out << "}";
}

std::ostream& operator<<(std::ostream& out, const OpKind& kind) {
    // std::visit needs an overload here for every alternative of OpKind's variant, or the call
    // does not compile.
    struct Printer {
        std::ostream& out;
        void operator()(const OpKind::MatMul&) const { out << "MatMul"; }
        void operator()(const OpKind::Add&) const { out << "Add"; }
        void operator()(const OpKind::Mul&) const { out << "Mul"; }
        void operator()(const OpKind::Reshape& r) const { out << "Reshape" << format_shape(r.shape); }
        void operator()(const OpKind::Transpose& t) const {
            out << "Transpose" << format_shape(t.permutation);
        }
        void operator()(const OpKind::LayerNorm& l) const { out << "LayerNorm(" << l.epsilon << ")"; }
        void operator()(const OpKind::Softmax& s) const { out << "Softmax(" << s.axis << ")"; }
        void operator()(const OpKind::Gelu&) const { out << "Gelu"; }
    };
    std::visit(Printer{out}, kind.value);
    return out;
}

std::ostream& operator<<(std::ostream& out, const Op& o) {
    // Inputs and output are printed as bare ids, not as full tensors.
    out << "Op{id: " << o.id.value << ", name: \"" << o.name << "\", kind: " << o.kind
        << ", inputs: [";
    for (std::size_t i = 0; i < o.inputs.size(); ++i) {
        out << (i == 0 ? "" : ", ") << o.inputs[i].value;
    }
    return out << "], output: " << o.output.value << "}";
}

std::ostream& operator<<(std::ostream& out, const Graph& graph) {
    out << "Graph{tensors: [";
    // Each tensor and op goes on its own indented line; outputs are listed as bare ids.
    for (const Tensor& t : graph.tensors) {
        out << "\n  " << t;
    }
    out << "], ops: [";
    for (const Op& o : graph.ops) {
        out << "\n  " << o;
    }
    out << "], outputs: [";
    for (std::size_t i = 0; i < graph.outputs.size(); ++i) {
        out << (i == 0 ? "" : ", ") << graph.outputs[i].value;
    }
    return out << "]}";
}

}  // namespace tarn
