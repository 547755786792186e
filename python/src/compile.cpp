// The graph compiler: CompilerOptions and compile().
#include <tarn/compile.hpp>

#include "bindings.hpp"

namespace tarn::python {

// Registers the compiler's Python surface on `m`. CompilerOptions becomes a keyword-initialised
// record, and its validate() hands the library's result to unwrap, so an unusable set of options
// surfaces as a raised error instead of a returned value.
void bind_compile(py::module_& m) {
    Record<CompilerOptions>(m, "CompilerOptions", "The machine a graph is compiled for.")
        .field("tile_count", &CompilerOptions::tile_count, "Tiles available.")
        .field("exchange_base", &CompilerOptions::exchange_base,
               "First byte of the exchange window used for received shares.")
        .field("exchange_limit", &CompilerOptions::exchange_limit,
               "One past the last byte of that window.")
        .field("data_arenas", &CompilerOptions::data_arenas,
               "Arenas for home storage, tried in order (read and assigned as a whole list).")
        .keyword_init()
        .def(
            "validate", [](const CompilerOptions& o) { unwrap(o.validate()); },
            "Raises CompileError (Graph \"invalid compiler options\") unless the options are "
            "usable.");

    // The lambda captures `graph` and `options` by value before without_gil releases the GIL, so
    // the compiler works on its own copies. Another Python thread that edits either object
    // meanwhile cannot change the compile under way. Leaving `options` out gives a
    // default-constructed CompilerOptions.
    m.def(
        "compile",
        [](const Graph& graph, const CompilerOptions& options) {
            // Copies: the graph and the options stay mutable from other threads.
            return unwrap(without_gil([graph, options] { return compile(graph, options); }));
        },
        py::arg("graph"), py::arg("options") = CompilerOptions{},
        "Returns the Schedule of `graph` for the machine `options` describes: layouts, an\n"
        "optional exchange and one compute phase per operation, and the SRAM plan. Raises\n"
        "CompileError for the first failure. Releases the GIL.");

    // Each of these is bound straight to the library function, with no GIL release and no unwrap,
    // so Python gets whatever the C++ function returns.
    m.def("choose_layout", &choose_layout, py::arg("tensor"), py::arg("tile_count"),
          "Returns the layout compile() gives `tensor` on `tile_count` tiles.");
    m.def("local_bytes", &local_bytes, py::arg("tensor"), py::arg("layout"),
          "Returns the bytes of one tile's share, or None when they overflow.");
    m.def("worker_count", &worker_count, py::arg("tensor"),
          "Returns the worker contexts a kernel producing `tensor` uses.");
    // The kernel name is copied into a std::string, so Python receives a str of its own and does
    // not refer to the storage operation_name returns.
    m.def(
        "operation_name", [](const OpKind& kind) { return std::string(operation_name(kind)); },
        py::arg("kind"), "Returns the kernel name of an operation kind, such as \"matmul\".");
}

}  // namespace tarn::python
