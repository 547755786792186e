// The dataflow graph that compile() turns into a schedule.
//
// Tensors and operations are numbered by position from 0 and never removed, so ids stay
// valid for the life of the graph. Builders check their inputs' shapes, append exactly one
// tensor and one operation on success and nothing on failure. The fields are open so that
// callers and tests can assemble graphs by hand; validate() re-checks what the builders
// guarantee, and compile() calls it before anything else.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarn/error.hpp"

namespace tarn {

enum class DType { F32 };

// Returns the bytes per element of `dtype` (4 for F32).
constexpr std::size_t size(DType) noexcept { return 4; }

struct TensorId {
    std::size_t value{};
    bool operator==(const TensorId&) const = default;
};

struct OpId {
    std::size_t value{};
    bool operator==(const OpId&) const = default;
};

enum class TensorKind { Input, Weight, Intermediate, Output };

struct Tensor {
    TensorId id;
    std::string name;
    DType dtype{DType::F32};
    std::vector<std::size_t> shape;
    TensorKind kind{TensorKind::Input};
    std::optional<OpId> producer;

    // Returns the product of the extents, or nullopt when it overflows a machine word.
    [[nodiscard]] std::optional<std::size_t> elements() const;
    bool operator==(const Tensor&) const = default;
};

struct OpKind {
    struct MatMul {
        bool operator==(const MatMul&) const = default;
    };
    struct Add {
        bool operator==(const Add&) const = default;
    };
    struct Mul {
        bool operator==(const Mul&) const = default;
    };
    struct Reshape {
        std::vector<std::size_t> shape;
        bool operator==(const Reshape&) const = default;
    };
    struct Transpose {
        std::vector<std::size_t> permutation;
        bool operator==(const Transpose&) const = default;
    };
    struct LayerNorm {
        float epsilon{};
        bool operator==(const LayerNorm&) const = default;
    };
    struct Softmax {
        std::size_t axis{};
        bool operator==(const Softmax&) const = default;
    };
    struct Gelu {
        bool operator==(const Gelu&) const = default;
    };
    using Variant = std::variant<MatMul, Add, Mul, Reshape, Transpose, LayerNorm, Softmax, Gelu>;

    Variant value;

    template <class V>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<V>(value);
    }
    bool operator==(const OpKind&) const = default;
};

struct Op {
    OpId id;
    std::string name;
    OpKind kind;
    std::vector<TensorId> inputs;
    TensorId output;
    bool operator==(const Op&) const = default;
};

class Graph {
public:
    std::vector<Tensor> tensors;
    std::vector<Op> ops;
    std::vector<TensorId> outputs;

    // Returns the id of a new Input tensor; never fails (zero extents are caught by validate).
    TensorId input(std::string_view name, std::vector<std::size_t> shape);
    // Returns the id of a new Weight tensor; never fails.
    TensorId weight(std::string_view name, std::vector<std::size_t> shape);
    // Returns the product of two rank-2 tensors whose inner extents agree.
    Result<TensorId> matmul(std::string_view name, TensorId left, TensorId right);
    // Returns the element-wise sum of two tensors of equal shape.
    Result<TensorId> add(std::string_view name, TensorId left, TensorId right);
    // Returns the input with its axes permuted: extent i is the input extent permutation[i].
    Result<TensorId> transpose(std::string_view name, TensorId input,
                               std::vector<std::size_t> permutation);
    // Returns a layer normalisation of the input; epsilon is carried, not checked.
    Result<TensorId> layer_norm(std::string_view name, TensorId input, float epsilon);
    // Returns a softmax of the input along `axis`, which must be below the input's rank.
    Result<TensorId> softmax(std::string_view name, TensorId input, std::size_t axis);
    // Returns the GELU of the input.
    Result<TensorId> gelu(std::string_view name, TensorId input);
    // Marks `tensor` as a graph output (again if already marked). Rejects an id that names
    // no tensor with "mark_output: unknown tensor {id}" and leaves the graph unchanged.
    Result<void> mark_output(TensorId tensor);

    // Checks ids, shapes, operation wiring and that there is an output; returns the first
    // failure. Output ids are range-checked too ("output {id} is not a tensor").
    [[nodiscard]] Result<void> validate() const;

    bool operator==(const Graph&) const = default;

private:
    TensorId tensor(std::string_view name, std::vector<std::size_t> shape, TensorKind kind,
                    std::optional<OpId> producer);
    Result<TensorId> op(std::string_view name, OpKind kind, std::vector<TensorId> inputs,
                        std::vector<std::size_t> shape);
    Result<TensorId> binary(std::string_view name, OpKind kind, TensorId left, TensorId right);
    // Fails with "{name}: unknown input" unless every id names a tensor; builders check
    // this before their shape rule reads the inputs.
    [[nodiscard]] Result<void> require_inputs(std::string_view name,
                                              std::span<const TensorId> inputs) const;
    [[nodiscard]] bool has_tensor(TensorId id) const { return id.value < tensors.size(); }
};

// Returns a shape as "[2, 3]".
std::string format_shape(std::span<const std::size_t> shape);

std::ostream& operator<<(std::ostream& out, DType dtype);
std::ostream& operator<<(std::ostream& out, TensorId id);
std::ostream& operator<<(std::ostream& out, OpId id);
std::ostream& operator<<(std::ostream& out, TensorKind kind);
std::ostream& operator<<(std::ostream& out, const Tensor& tensor);
std::ostream& operator<<(std::ostream& out, const OpKind& kind);
std::ostream& operator<<(std::ostream& out, const Op& op);
std::ostream& operator<<(std::ostream& out, const Graph& graph);

}  // namespace tarn

template <>
struct std::hash<tarn::TensorId> {
    std::size_t operator()(tarn::TensorId id) const noexcept {
        return std::hash<std::size_t>{}(id.value);
    }
};
