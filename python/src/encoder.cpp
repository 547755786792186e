// The encoder block: its graph, deterministic weights and the FP32 host reference.
//
// Matrices cross the boundary as numpy float32 arrays, copied in and out, so the numbers
// are exactly the C++ library's: no conversion through double ever touches them.
#include <pybind11/numpy.h>

#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <tarn/encoder.hpp>
#include <vector>

#include "bindings.hpp"

namespace tarn::python {

namespace {

using FloatArray = py::array_t<float, py::array::c_style>;

// Returns the elements of `array` in C order. Refuses anything but float32 rather than
// rounding other types silently.
std::vector<float> floats_in(const py::array& array, const char* what) {
    // The same float32-only check as in emulation, so other dtypes raise TypeError instead of
    // being rounded.
    if (!array.dtype().is(py::dtype::of<float>())) {
        throw py::type_error(std::string(what) + " must be a numpy float32 array, not " +
                             std::string(py::str(array.dtype())));
    }
    // Unlike the emulator's operand reader, no element count is checked here. Sizes are left to
    // the library call that receives the vector, which reports mismatches through unwrap.
    const auto contiguous = FloatArray::ensure(array);
    if (!contiguous) {
        throw py::error_already_set();
    }
    const float* data = contiguous.data();
    return std::vector<float>(data, data + contiguous.size());
}

// Returns a new rows x columns float32 array holding `values`.
FloatArray floats_out(const std::vector<float>& values, std::size_t rows, std::size_t columns) {
    // The shape comes from `rows` and `columns`, but memcpy copies values.size() floats. Callers
    // must pass a vector of at most rows x columns elements.
    FloatArray array({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)});
    std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(float));
    return array;
}

// Returns a new one-dimensional float32 array holding `values`.
FloatArray floats_out(const std::vector<float>& values) {
    // The length is values.size(), so the copy always matches the array; an empty vector gives an
    // empty array.
    FloatArray array(static_cast<py::ssize_t>(values.size()));
    std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(float));
    return array;
}

// The pointer-to-member template parameter makes each instantiation bind one matrix field. The
// getter builds a fresh one-dimensional copy, so writing into the returned array leaves the
// weights unchanged. The setter replaces the whole vector from a float32 array and uses the
// captured `name` in its TypeError.
template <std::vector<float> EncoderWeights::*Matrix>
void weight_matrix(Record<EncoderWeights>& weights, const char* name, const char* doc) {
    weights.cls().def_property(
        name, [](const EncoderWeights& w) { return floats_out(w.*Matrix); },
        [name](EncoderWeights& w, const py::array& values) { w.*Matrix = floats_in(values, name); },
        doc);
}

}  // namespace

void bind_encoder(py::module_& m) {
    // Both library constants are exported as module attributes so Python code can read the same
    // values the C++ side uses.
    m.attr("ENCODER_REFERENCE_MAX_ELEMENTS") = ENCODER_REFERENCE_MAX_ELEMENTS;
    m.attr("ENCODER_LAYER_NORM_EPSILON") = ENCODER_LAYER_NORM_EPSILON;

    // keyword_init lets Python build the config by field name.
    Record<EncoderConfig>(m, "EncoderConfig", "The dimensions of one encoder block.")
        .field("sequence", &EncoderConfig::sequence, "Tokens.")
        .field("hidden", &EncoderConfig::hidden, "Model width.")
        .field("heads", &EncoderConfig::heads, "Attention heads; must divide hidden.")
        .field("feed_forward", &EncoderConfig::feed_forward, "Width of the feed-forward layer.")
        .keyword_init();

    m.def(
        "encoder_graph",
        [](const EncoderConfig& config) {
            // The config is captured by value before the GIL is released; a failure comes back
            // through unwrap.
            return unwrap(without_gil([config] { return encoder_graph(config); }));
        },
        py::arg("config") = EncoderConfig{},
        "Returns the encoder block's graph (22 tensors and 15 operations for the default\n"
        "configuration), or raises CompileError (Graph \"invalid encoder dimensions\").");

    // Kept as a named variable because the constructor, the static method and the six matrix
    // properties are added to it in separate statements.
    Record<EncoderWeights> weights_class(m, "EncoderWeights",
                                         "The six weight matrices of a block, as flat row-major "
                                         "float32 arrays (read and assigned as copies).");
    // A default-constructed EncoderWeights, whose matrices are the vectors' defaults.
    weights_class.def(py::init<>(), "Returns empty weights.")
        .def_static(
            "deterministic",
            [](const EncoderConfig& config) {
                // The result is returned as it is, not through unwrap, and is built on a copy of
                // `config` while the GIL is released.
                return without_gil([config] { return EncoderWeights::deterministic(config); });
            },
            py::arg("config") = EncoderConfig{},
            "Returns the deterministic weights of `config`: element i of a rows x columns\n"
            "matrix with salt s is (((17 i + 31 s) mod 101) - 50) / sqrt(50 rows), salts 1 to\n"
            "6 in field order. Releases the GIL.");
    // Each call adds one copy-in, copy-out property. Assigning to, say, wq replaces that whole
    // matrix, while changing an element of a read array has no effect.
    weight_matrix<&EncoderWeights::wq>(weights_class, "wq", "hidden x hidden query projection.");
    weight_matrix<&EncoderWeights::wk>(weights_class, "wk", "hidden x hidden key projection.");
    weight_matrix<&EncoderWeights::wv>(weights_class, "wv", "hidden x hidden value projection.");
    weight_matrix<&EncoderWeights::wo>(weights_class, "wo", "hidden x hidden output projection.");
    weight_matrix<&EncoderWeights::w1>(weights_class, "w1", "hidden x feed_forward first layer.");
    weight_matrix<&EncoderWeights::w2>(weights_class, "w2", "feed_forward x hidden second layer.");

    m.def(
        "encoder_reference",
        [](const EncoderConfig& config, const py::array& input, const EncoderWeights& weights) {
            // The input is converted under the GIL. `weights` is copied into the lambda by its
            // init-capture, so the matrices the reference reads cannot be reassigned from Python
            // during the call.
            std::vector<float> values = floats_in(input, "input");
            std::vector<float> output = unwrap(without_gil([&, weights_copy = weights] {
                return encoder_reference(config, values, weights_copy);
            }));
            // The output is shaped sequence x hidden from the config; a size mismatch has already
            // raised through unwrap.
            return floats_out(output, config.sequence, config.hidden);
        },
        py::arg("config"), py::arg("input"), py::arg("weights"),
        "Returns the block's sequence x hidden float32 output for the float32 `input` (its\n"
        "elements in C order must number sequence x hidden), bit for bit what the C++\n"
        "library computes. Raises CompileError (Graph) for mismatched sizes and TypeError\n"
        "for a non-float32 array. Releases the GIL.");

    m.def(
        "matmul",
        [](const py::array& left, const py::array& right, std::size_t rows, std::size_t inner,
           std::size_t columns) {
            // Neither operand's size is checked here. tarn::matmul receives both vectors with the
            // three dimensions, and any failure it reports is raised by unwrap.
            std::vector<float> a = floats_in(left, "left");
            std::vector<float> b = floats_in(right, "right");
            std::vector<float> product =
                unwrap(without_gil([&] { return tarn::matmul(a, b, rows, inner, columns); }));
            return floats_out(product, rows, columns);
        },
        py::arg("left"), py::arg("right"), py::arg("rows"), py::arg("inner"), py::arg("columns"),
        "Returns left (rows x inner) times right (inner x columns) as a rows x columns float32\n"
        "array, each sum taken in order. Releases the GIL.");

    m.def(
        "layer_norm",
        [](const py::array& input, std::size_t rows, std::size_t columns, float epsilon) {
            std::vector<float> values = floats_in(input, "input");
            // The rows and columns are passed along unchecked; tarn::layer_norm judges them
            // against the vector's size, and unwrap raises any failure.
            std::vector<float> normalised = unwrap(
                without_gil([&] { return tarn::layer_norm(values, rows, columns, epsilon); }));
            return floats_out(normalised, rows, columns);
        },
        py::arg("input"), py::arg("rows"), py::arg("columns"), py::arg("epsilon"),
        "Returns each row of a rows x columns matrix normalised to zero mean and unit "
        "variance.");

    m.def(
        "softmax_rows",
        [](const py::array& input, std::size_t rows, std::size_t columns) {
            std::vector<float> values = floats_in(input, "input");
            // tarn::softmax_rows rewrites `values` in place, and its result is only checked for
            // failure. The numpy input is untouched because `values` is a copy, and the returned
            // array is a second copy.
            unwrap(without_gil([&] { return tarn::softmax_rows(values, rows, columns); }));
            return floats_out(values, rows, columns);
        },
        py::arg("input"), py::arg("rows"), py::arg("columns"),
        "Returns each row of a rows x columns matrix as exp(x - max) / sum, as a new array.");

    // Bound directly with no GIL release. pybind11 converts the Python float argument to float32,
    // so a double input is rounded before GELU runs.
    m.def("gelu", &tarn::gelu, py::arg("value"),
          "Returns the tanh form of GELU of one float32 value.");
}

}  // namespace tarn::python
