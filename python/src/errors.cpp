// tarn.CompileError: the one exception the module raises for a library failure.
#include <exception>
#include <string>

#include "bindings.hpp"

namespace tarn::python {

namespace {

// Defines CompileError, the single Python exception type for library failures, and the translator
// that raises it. bind_errors creates the type once, sets kind and message to None on the class so
// they exist before any instance sets them, publishes it on the module and registers a translator
// that captures the static type pointer. kind_name indexes its table by the active alternative of
// the error's value, so the table order must follow that variant.
const char* kind_name(const CompileError& error) {
    constexpr const char* names[] = {"Graph", "Memory", "Exchange"};
    return names[error.value().index()];
}

}  // namespace

void bind_errors(py::module_& m) {
    // Created once and kept for the life of the process, like every module-level type.
    static PyObject* const compile_error = PyErr_NewExceptionWithDoc(
        "tarn.CompileError",
        "A failure reported by the library.\n\n"
        "kind is \"Graph\" (malformed input or configuration, overflowing ids and sizes),\n"
        "\"Memory\" (SRAM exhausted or invalid) or \"Exchange\" (exchange encoding failed);\n"
        "message is the bare message; str() is the library's displayed text, such as\n"
        "\"invalid graph: y: unknown input\".",
        PyExc_Exception, nullptr);
    if (compile_error == nullptr) {
        throw py::error_already_set();
    }
    py::handle type(compile_error);
    type.attr("kind") = py::none();
    type.attr("message") = py::none();
    m.attr("CompileError") = type;

    // Anything other than a RaisedCompileError escapes the catch untouched, so pybind11 hands it
    // on to its other translators.
    py::register_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised) {
                std::rethrow_exception(raised);
            }
        } catch (const RaisedCompileError& raised_error) {
            const CompileError& error = raised_error.error;
            py::object instance = py::handle(compile_error)(error.to_string());
            instance.attr("kind") = kind_name(error);
            instance.attr("message") = error.message();
            PyErr_SetObject(compile_error, instance.ptr());
        }
    });
}

}  // namespace tarn::python
