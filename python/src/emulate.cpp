// tarn.emulate: a planned GEMM run on the host emulator, numpy arrays in and out.
//
// Emulation failures are a kind of their own (tarn.EmulationError): they describe what a
// program did on the card, not a planning failure.
#include "tarn/emulate.hpp"

#include <pybind11/numpy.h>

#include <cstring>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/gemm.hpp"

namespace tarn::python {

namespace {

using FloatArray = py::array_t<float, py::array::c_style>;

// Carries an EmulationError to the translator that raises tarn.EmulationError.
struct RaisedEmulationError {
    // The carried library error; the translator raises tarn.EmulationError with its to_string()
    // text.
    EmulationError error;
};

// Yields the value of a successful EmulationResult or throws RaisedEmulationError. Emulation
// failures are routed to the EmulationError translator this way rather than through unwrap, which
// handles the planning results.
template <class T>
T unwrap_emulation(EmulationResult<T>&& result) {
    if (!result) {
        throw RaisedEmulationError{std::move(result.error())};
    }
    return std::move(*result);
}

// Overload for steps that only succeed or fail and carry no value.
void unwrap_emulation(EmulationResult<void>&& result) {
    if (!result) {
        throw RaisedEmulationError{std::move(result.error())};
    }
}

// Returns the float32 elements of `array`, which must hold rows x columns of them.
std::vector<float> matrix_in(const py::array& array, std::size_t rows, std::size_t columns,
                             const char* what) {
    // The dtype is checked before ensure, so a float64 or integer array is refused with TypeError
    // instead of being converted and rounded.
    if (!array.dtype().is(py::dtype::of<float>())) {
        throw py::type_error(std::string(what) + " must be a numpy float32 array, not " +
                             std::string(py::str(array.dtype())));
    }
    // ensure gives a C-contiguous float32 array, copying a strided input. A null result means
    // Python already holds an error, which error_already_set rethrows.
    const auto contiguous = FloatArray::ensure(array);
    if (!contiguous) {
        throw py::error_already_set();
    }
    // Only the element count is compared, not the shape. For rows 2 and columns 3, arrays shaped
    // (2, 3), (3, 2) and (6,) all pass and are read in C order.
    if (static_cast<std::size_t>(contiguous.size()) != rows * columns) {
        throw py::value_error(std::string(what) + " must hold " + std::to_string(rows) + " x " +
                              std::to_string(columns) + " elements");
    }
    const float* data = contiguous.data();
    return std::vector<float>(data, data + contiguous.size());
}

// Drives one emulated run in a fixed order: load left, load right, lower, run, read back. Each
// step throws at its first failure, so later steps never see a half-loaded card.
std::vector<float> emulate_plan(const BlockedGemmPlan& plan, const BlockedGemmConfig& config,
                                const std::vector<float>& left, const std::vector<float>& right,
                                bool strict_exchange) {
    // The operand formats come from the config's data type; only the right operand's load also
    // takes formats.weight_scale.
    const GemmOperandFormats formats = gemm_operand_formats(config.data_type);
    EmulatedCard card(config.tile_count);
    unwrap_emulation(
        load_blocks(card, left, config.rows, config.inner_dimension, plan.left, formats.left));
    unwrap_emulation(load_blocks(card, right, config.inner_dimension, config.columns, plan.right,
                                 formats.right, formats.weight_scale));
    // Lowering goes through unwrap rather than unwrap_emulation, so a plan that does not lower
    // raises the planning error type, not EmulationError.
    const exchange::Topology& topology = exchange::Topology::brisa();
    const LoweredSchedule lowered = unwrap(plan.schedule.lower(topology));
    // With strict_exchange false (the Python default) the run uses ExchangeMode::Transfer.
    unwrap_emulation(
        run_lowered_schedule(card, plan.schedule, lowered, topology,
                             strict_exchange ? ExchangeMode::Strict : ExchangeMode::Transfer));
    return unwrap_emulation(
        read_blocks(card, config.rows, config.columns, plan.output, formats.output));
}

}  // namespace

void bind_emulate(py::module_& m) {
    // The function-local static creates the exception type once per process, derived from
    // Exception, even if bind_emulate is called again.
    static PyObject* const emulation_error = PyErr_NewExceptionWithDoc(
        "tarn.EmulationError",
        "A failure of the host emulator: a kernel whose arguments disagree with its buffers,\n"
        "an unknown kernel, an access past a tile's SRAM or a fabric fault. str() is the\n"
        "library's displayed text, \"emulation failed: ...\".",
        PyExc_Exception, nullptr);
    if (emulation_error == nullptr) {
        throw py::error_already_set();
    }
    m.attr("EmulationError") = py::handle(emulation_error);
    // The translator handles only RaisedEmulationError. Any other exception escapes the catch, so
    // pybind11 passes it on to its other translators.
    py::register_exception_translator([](std::exception_ptr raised) {
        try {
            // A null exception_ptr rethrows nothing, and the translator returns without setting a
            // Python error.
            if (raised) {
                std::rethrow_exception(raised);
            }
        } catch (const RaisedEmulationError& raised_error) {
            PyErr_SetString(emulation_error, raised_error.error.to_string().c_str());
        }
    });

    m.def(
        "emulate",
        [](const BlockedGemmPlan& plan, const BlockedGemmConfig& config, const py::array& left,
           const py::array& right, bool strict_exchange) {
            // Both operands are converted while the GIL is still held, because reading numpy
            // arrays needs it.
            const std::vector<float> a =
                matrix_in(left, config.rows, config.inner_dimension, "left");
            const std::vector<float> b =
                matrix_in(right, config.inner_dimension, config.columns, "right");
            // The config is copied so the work done without the GIL reads a value that Python
            // cannot change meanwhile.
            const BlockedGemmConfig copied = config;
            std::vector<float> output =
                without_gil([&] { return emulate_plan(plan, copied, a, b, strict_exchange); });
            // The array is shaped rows x columns, and memcpy copies output.size() floats into it.
            // The vector from read_blocks must therefore hold exactly rows x columns values.
            FloatArray array(
                {static_cast<py::ssize_t>(config.rows), static_cast<py::ssize_t>(config.columns)});
            std::memcpy(array.mutable_data(), output.data(), output.size() * sizeof(float));
            return array;
        },
        py::arg("plan"), py::arg("config"), py::arg("left"), py::arg("right"),
        py::arg("strict_exchange") = false,
        "Runs `plan` (from plan_blocked_gemm(config)) on the host emulator with the float32\n"
        "operands left (rows x inner) and right (inner x columns), stored in the plan's\n"
        "formats (FP16 and FP8 operands rounded as docs/formats.md says), and returns the\n"
        "rows x columns float32 output read back from the card. Raises EmulationError when\n"
        "the emulation fails, CompileError when the plan does not lower, ValueError or\n"
        "TypeError for operands of the wrong size or type. Releases the GIL.");
}

}  // namespace tarn::python
