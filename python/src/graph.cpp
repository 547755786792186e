// The dataflow graph: ids, tensors, operations and the Graph builders.
//
// A Graph is mutable from Python, so everything read from it is a copy: holding a tensor
// while adding operations never leaves a reference into storage the graph has moved.
#include <cstddef>
#include <functional>
#include <string>
#include <tarn/graph.hpp>
#include <vector>

#include "bindings.hpp"

namespace tarn::python {

namespace {

// Binds a numbered id (TensorId, OpId): immutable, hashable, usable wherever an int is.
template <class Id>
void bind_id(py::module_& m, const char* name, const char* doc) {
    // Exposes the dataflow graph to Python: numbered ids, the element-type and role enums, tensor
    // and operation records, the operation-kind variant and Graph with its builders. bind_graph
    // binds ids, enums and OpKind first, then Tensor and Op, which hold them, then Graph. The
    // Graph builders take a name and TensorIds, append to the graph and return the new tensor's
    // TensorId. OpKind wraps a variant whose static constructors choose the alternative; name
    // reads it back, and each parameter property returns None unless its own alternative is
    // active.
    Record<Id>(m, name, doc)
        .def(py::init([](std::size_t value) { return Id{value}; }), py::arg("value"))
        .readonly("value", &Id::value, "The position in the graph's or plan's numbering.")
        .def("__int__", [](const Id& id) { return id.value; })
        .def("__index__", [](const Id& id) { return id.value; })
        .def("__hash__", [](const Id& id) { return std::hash<std::size_t>{}(id.value); })
        .def(
            "__eq__", [](const Id& id, std::size_t value) { return id.value == value; },
            py::is_operator());
    // Lets plain Python ints stand in for ids, so g.add("s", 0, 1) works without building TensorId
    // objects; __eq__ likewise compares an id against an integer value.
    py::implicitly_convertible<py::int_, Id>();
}

void bind_op_kind(py::module_& m) {
    using V = OpKind::Variant;
    Record<OpKind>(m, "OpKind", "What an operation computes, with its parameters.")
        .def_property_readonly(
            "name",
            [](const OpKind& kind) {
                // Indexed by the active alternative of the variant, so this order must match
                // OpKind::Variant's declared order.
                constexpr const char* names[] = {"MatMul",    "Add",       "Mul",     "Reshape",
                                                 "Transpose", "LayerNorm", "Softmax", "Gelu"};
                // Fails the build when an alternative is added or removed without updating the
                // table; it checks only the count, not the order.
                static_assert(std::variant_size_v<V> == std::size(names));
                return names[kind.value.index()];
            },
            "The variant name: MatMul, Add, Mul, Reshape, Transpose, LayerNorm, Softmax or Gelu.")
        .def_property_readonly(
            "shape",
            [](const OpKind& kind) -> py::object {
                // std::get_if yields null for every other alternative, which becomes None; a
                // Reshape's shape is converted to a new Python list on each read.
                const auto* reshape = std::get_if<OpKind::Reshape>(&kind.value);
                return reshape ? py::cast(reshape->shape) : py::none();
            },
            "The target shape of a Reshape, else None.")
        .def_property_readonly(
            "permutation",
            [](const OpKind& kind) -> py::object {
                const auto* transpose = std::get_if<OpKind::Transpose>(&kind.value);
                return transpose ? py::cast(transpose->permutation) : py::none();
            },
            "The axis permutation of a Transpose, else None.")
        .def_property_readonly(
            "epsilon",
            [](const OpKind& kind) -> py::object {
                // The value is stored as a float, so an epsilon of 1e-5 given from Python reads
                // back as 9.999999747378752e-06 rather than 1e-05.
                const auto* norm = std::get_if<OpKind::LayerNorm>(&kind.value);
                return norm ? py::cast(norm->epsilon) : py::none();
            },
            "The epsilon of a LayerNorm, else None.")
        .def_property_readonly(
            "axis",
            [](const OpKind& kind) -> py::object {
                const auto* softmax = std::get_if<OpKind::Softmax>(&kind.value);
                return softmax ? py::cast(softmax->axis) : py::none();
            },
            "The axis of a Softmax, else None.")
        .def_static(
            "MatMul", [] { return OpKind{OpKind::MatMul{}}; }, "Returns a MatMul kind.")
        .def_static(
            "Add", [] { return OpKind{OpKind::Add{}}; }, "Returns an Add kind.")
        .def_static(
            "Mul", [] { return OpKind{OpKind::Mul{}}; }, "Returns a Mul kind.")
        .def_static(
            "Reshape",
            [](std::vector<std::size_t> shape) { return OpKind{OpKind::Reshape{shape}}; },
            py::arg("shape"), "Returns a Reshape kind to `shape`.")
        .def_static(
            "Transpose",
            [](std::vector<std::size_t> permutation) {
                return OpKind{OpKind::Transpose{permutation}};
            },
            py::arg("permutation"), "Returns a Transpose kind with `permutation`.")
        .def_static(
            "LayerNorm", [](float epsilon) { return OpKind{OpKind::LayerNorm{epsilon}}; },
            py::arg("epsilon"), "Returns a LayerNorm kind with `epsilon`.")
        .def_static(
            "Softmax", [](std::size_t axis) { return OpKind{OpKind::Softmax{axis}}; },
            py::arg("axis"), "Returns a Softmax kind along `axis`.")
        .def_static(
            "Gelu", [] { return OpKind{OpKind::Gelu{}}; }, "Returns a Gelu kind.");
}

}  // namespace

// Ids, enums and OpKind are bound before the records and Graph that carry them as fields and
// arguments.
void bind_graph(py::module_& m) {
    bind_id<TensorId>(m, "TensorId", "The number of a tensor in a graph or a plan.");
    bind_id<OpId>(m, "OpId", "The number of an operation in a graph or a plan.");

    // F32 is the only element type bound, in keeping with a graph of 32-bit tensors.
    py::enum_<DType>(m, "DType", "Element type of a graph tensor.").value("F32", DType::F32);
    py::enum_<TensorKind>(m, "TensorKind", "The role of a graph tensor.")
        .value("Input", TensorKind::Input)
        .value("Weight", TensorKind::Weight)
        .value("Intermediate", TensorKind::Intermediate)
        .value("Output", TensorKind::Output);
    bind_op_kind(m);

    // producer converts to None when a tensor has no writer. elements returns None rather than a
    // wrapped value: with a 64-bit word, a shape of [2**32, 2**32] gives 2**64, which does not
    // fit.
    Record<Tensor>(m, "Tensor", "A tensor of a graph (a copy: changing it changes no graph).")
        .field("id", &Tensor::id, "Its number in the graph.")
        .field("name", &Tensor::name, "Its name.")
        .field("dtype", &Tensor::dtype, "Its element type.")
        .field("shape", &Tensor::shape, "Its extents.")
        .field("kind", &Tensor::kind, "Input, Weight, Intermediate or Output.")
        .field("producer", &Tensor::producer, "The operation that writes it, or None.")
        .keyword_init()
        .def("elements", &Tensor::elements,
             "Returns the product of the extents, or None when it overflows a machine word.");

    // Tensors and ops reach Python only as copies: Graph's list getters return the whole vector by
    // value, so g.ops.append(op) changes a temporary list and leaves the graph as it was; assign a
    // whole new list to g.ops instead.
    Record<Op>(m, "Op", "An operation of a graph (a copy: changing it changes no graph).")
        .field("id", &Op::id, "Its number in the graph.")
        .field("name", &Op::name, "Its name.")
        .field("kind", &Op::kind, "What it computes.")
        .field("inputs", &Op::inputs, "The tensors it reads.")
        .field("output", &Op::output, "The tensor it writes.")
        .keyword_init();

    // Builders that can fail share one shape: (name, inputs...) -> TensorId or CompileError.
    Record<Graph>(m, "Graph",
                  "A dataflow graph of 32-bit tensors, built operation by operation.\n\n"
                  "Builders append one tensor and one operation on success and nothing on\n"
                  "failure, raising CompileError (kind \"Graph\") for bad inputs.")
        .def(py::init<>(), "Returns an empty graph.")
        .def_property(
            "tensors", [](const Graph& g) { return g.tensors; },
            [](Graph& g, std::vector<Tensor> tensors) { g.tensors = std::move(tensors); },
            "The tensors, in id order (read and assigned as a whole list).")
        .def_property(
            "ops", [](const Graph& g) { return g.ops; },
            [](Graph& g, std::vector<Op> ops) { g.ops = std::move(ops); },
            "The operations, in id order (read and assigned as a whole list).")
        .def_property(
            "outputs", [](const Graph& g) { return g.outputs; },
            [](Graph& g, std::vector<TensorId> outputs) { g.outputs = std::move(outputs); },
            "The output tensors (read and assigned as a whole list).")
        .def(
            "input",
            [](Graph& g, std::string_view name, std::vector<std::size_t> shape) {
                // input and weight return their id without unwrap, unlike the builders below, so
                // as bound here they raise no CompileError.
                return g.input(name, std::move(shape));
            },
            py::arg("name"), py::arg("shape"), "Returns the id of a new Input tensor.")
        .def(
            "weight",
            [](Graph& g, std::string_view name, std::vector<std::size_t> shape) {
                return g.weight(name, std::move(shape));
            },
            py::arg("name"), py::arg("shape"), "Returns the id of a new Weight tensor.")
        .def(
            "matmul",
            [](Graph& g, std::string_view name, TensorId left, TensorId right) {
                // unwrap turns a failed result into CompileError; per the Graph contract, a
                // failure leaves the tensors and ops unchanged.
                return unwrap(g.matmul(name, left, right));
            },
            py::arg("name"), py::arg("left"), py::arg("right"),
            "Returns the product of two rank-2 tensors whose inner extents agree.")
        .def(
            "add",
            [](Graph& g, std::string_view name, TensorId left, TensorId right) {
                // Shapes must be equal, with no broadcasting: [2, 3] plus [1, 3] is rejected.
                return unwrap(g.add(name, left, right));
            },
            py::arg("name"), py::arg("left"), py::arg("right"),
            "Returns the element-wise sum of two tensors of equal shape.")
        .def(
            "transpose",
            [](Graph& g, std::string_view name, TensorId input,
               std::vector<std::size_t> permutation) {
                // Worked example: an input of shape [2, 3, 4] with permutation [2, 0, 1] gives
                // shape [4, 2, 3], since extent i is taken from input extent permutation[i].
                return unwrap(g.transpose(name, input, std::move(permutation)));
            },
            py::arg("name"), py::arg("input"), py::arg("permutation"),
            "Returns the input with its axes permuted: extent i is input extent permutation[i].")
        .def(
            "layer_norm",
            [](Graph& g, std::string_view name, TensorId input, float epsilon) {
                return unwrap(g.layer_norm(name, input, epsilon));
            },
            py::arg("name"), py::arg("input"), py::arg("epsilon"),
            "Returns a layer normalisation of the input.")
        .def(
            "softmax",
            [](Graph& g, std::string_view name, TensorId input, std::size_t axis) {
                // For a rank-2 input, only axis 0 or 1 is accepted; axis 2 raises CompileError.
                return unwrap(g.softmax(name, input, axis));
            },
            py::arg("name"), py::arg("input"), py::arg("axis"),
            "Returns a softmax of the input along `axis`, which must be below its rank.")
        .def(
            "gelu",
            [](Graph& g, std::string_view name, TensorId input) {
                // Takes no parameters, so its OpKind is Gelu with no fields; all four parameter
                // properties read None.
                return unwrap(g.gelu(name, input));
            },
            py::arg("name"), py::arg("input"), "Returns the GELU of the input.")
        .def(
            "mark_output", [](Graph& g, TensorId tensor) { unwrap(g.mark_output(tensor)); },
            py::arg("tensor"), "Marks `tensor` as a graph output; unknown ids raise CompileError.")
        .def(
            "validate", [](const Graph& g) { unwrap(g.validate()); },
            "Checks ids, shapes, wiring and outputs; raises CompileError for the first failure.");
}

}  // namespace tarn::python
