// Blocked GEMM planning: data types, row-block tuning and plan_blocked_gemm().
#include <cstdint>
#include <tarn/gemm.hpp>
#include <vector>

#include "bindings.hpp"

namespace tarn::python {

// Exposes blocked GEMM planning to Python: element formats, the configuration, the plan records,
// the planner and the row-block tuning helpers. A BlockedGemmConfig, whose row_block_dimension can
// come from choose_gemm_row_block_for, goes into plan_blocked_gemm, which returns a
// BlockedGemmPlan holding a schedule and three lists of BlockPlacement. GemmDataType wraps a
// variant: its static constructors choose the alternative and name maps the active alternative
// back to a string. Plan records are built whole by keyword and then read only, while the config
// stays field by field.
void bind_gemm(py::module_& m) {
    // Copied into a Python int at import, so rebinding tarn.MIN_GEMM_SHARD_ROWS from Python
    // changes nothing the C++ planner reads.
    m.attr("MIN_GEMM_SHARD_ROWS") = MIN_GEMM_SHARD_ROWS;

    Record<GemmDataType>(m, "GemmDataType",
                         "Element formats of a GEMM: F32(), F16() or F16F8Weights(scale).")
        .def(py::init<>(), "Returns F32.")
        .def_static(
            "F32", [] { return GemmDataType{GemmDataType::F32{}}; },
            "Every element a 32-bit float.")
        .def_static(
            "F16", [] { return GemmDataType{GemmDataType::F16{}}; },
            "Every element a 16-bit float.")
        .def_static(
            "F16F8Weights",
            [](std::int8_t scale) { return GemmDataType{GemmDataType::F16F8Weights{scale}}; },
            py::arg("scale"),
            "16-bit floats with right (weight) elements stored as 8-bit floats, expanded with "
            "`scale`.")
        .def_property_readonly(
            "name",
            [](const GemmDataType& t) {
                // Indexed by the active alternative of value, so this order must track the
                // variant's declared alternatives; it differs from the order of the static
                // constructors above, and a reordered variant would silently report the wrong
                // name.
                constexpr const char* names[] = {"F16", "F16F8Weights", "F32"};
                return names[t.value.index()];
            },
            "F16, F16F8Weights or F32.")
        .def("element_bytes", &GemmDataType::element_bytes,
             "Returns the bytes of a left, output or expanded right element.")
        .def("weight_element_bytes", &GemmDataType::weight_element_bytes,
             "Returns the bytes of a right element as stored and exchanged.")
        .def("expands_weights", &GemmDataType::expands_weights, "Returns True for F16F8Weights.")
        .def("weight_scale", &GemmDataType::weight_scale,
             "Returns the expansion scale of F16F8Weights, 0 otherwise.")
        .def(
            "kernel_operation",
            [](const GemmDataType& t, bool initialize, bool small_rows) {
                // Copies the returned view into a std::string within the same full expression, so
                // Python receives an owned str and nothing keeps pointing into the temporary that
                // kernel_operation returned.
                return std::string(t.kernel_operation(initialize, small_rows).view());
            },
            py::arg("initialize"), py::arg("small_rows"),
            "Returns the GEMM kernel name for the first (initialize) or a later inner block.");

    // Bound with settable fields, unlike the plan records below, so a caller can build one by
    // keyword and then adjust it, for example setting row_block_dimension from
    // choose_gemm_row_block_for, before planning.
    Record<BlockedGemmConfig>(m, "BlockedGemmConfig", "The configuration of a blocked GEMM.")
        .field("rows", &BlockedGemmConfig::rows, "Rows of left and output.")
        .field("inner_dimension", &BlockedGemmConfig::inner_dimension,
               "Columns of left, rows of right.")
        .field("columns", &BlockedGemmConfig::columns, "Columns of right and output.")
        .field("block_dimension", &BlockedGemmConfig::block_dimension,
               "Columns of an output block.")
        .field("inner_block_dimension", &BlockedGemmConfig::inner_block_dimension,
               "Inner extent of one accumulation step.")
        .field("row_block_dimension", &BlockedGemmConfig::row_block_dimension,
               "Target rows of one row block (see choose_gemm_row_block_for).")
        .field("tile_count", &BlockedGemmConfig::tile_count, "Tiles used.")
        .field("data_base", &BlockedGemmConfig::data_base, "First byte of resident data.")
        .field("data_limit", &BlockedGemmConfig::data_limit,
               "One past the last byte of resident data.")
        .field("data_type", &BlockedGemmConfig::data_type, "The element formats.")
        .field("retain_profile_metadata", &BlockedGemmConfig::retain_profile_metadata,
               "Whether commands carry shapes, roles and metadata.")
        .keyword_init();

    // Read-only like every record inside a plan (a block may be one); built whole instead.
    Record<BlockPlacement>(m, "BlockPlacement", "One matrix block on its home tile.")
        .def(py::init([](TensorId tensor, std::uint16_t tile, std::uint32_t address,
                         std::uint16_t block_row, std::uint16_t block_column,
                         std::uint16_t row_start, std::uint16_t rows, std::uint16_t column_start,
                         std::uint16_t columns) {
                 // Aggregate initialisation is positional, so the lambda's parameter order must
                 // match BlockPlacement's member order; swapping two of the uint16 parameters
                 // would still compile and silently store rows as columns. The TensorId{} default
                 // is converted to a Python object when this def runs, so TensorId must already be
                 // bound by then or module import fails.
                 return BlockPlacement{tensor,    tile, address,      block_row, block_column,
                                       row_start, rows, column_start, columns};
             }),
             py::kw_only(), py::arg("tensor") = TensorId{}, py::arg("tile") = 0,
             py::arg("address") = 0, py::arg("block_row") = 0, py::arg("block_column") = 0,
             py::arg("row_start") = 0, py::arg("rows") = 0, py::arg("column_start") = 0,
             py::arg("columns") = 0, "Takes fields as keyword arguments; defaults: 0 each.")
        .readonly("tensor", &BlockPlacement::tensor, "The block's tensor.")
        .readonly("tile", &BlockPlacement::tile, "Its home tile.")
        .readonly("address", &BlockPlacement::address, "Its address there.")
        .readonly("block_row", &BlockPlacement::block_row, "Its row in the block grid.")
        .readonly("block_column", &BlockPlacement::block_column, "Its column in the grid.")
        .readonly("row_start", &BlockPlacement::row_start, "Its first matrix row.")
        .readonly("rows", &BlockPlacement::rows, "Its rows.")
        .readonly("column_start", &BlockPlacement::column_start, "Its first matrix column.")
        .readonly("columns", &BlockPlacement::columns, "Its columns.");
    // Gives Python a type for the view(self, ...) values that the left, right and output
    // properties below return.
    bind_list_view<BlockPlacement>(m, "BlockPlacementList");

    using Blocks = std::vector<BlockPlacement>;
    // The schedule is returned with reference_internal, so the Python object refers into this plan
    // and keeps the plan alive instead of copying the schedule; the block lists are handed to view
    // together with self, the owning Python object.
    Record<BlockedGemmPlan>(m, "BlockedGemmPlan", "A blocked GEMM plan (read-only).")
        .def(py::init([](Schedule schedule, Blocks left, Blocks right, Blocks output) {
                 // The by-value arguments are moved in, so each Python list is converted once into
                 // a vector and then not copied again; the Schedule{} default is converted at def
                 // time like TensorId{} above.
                 return BlockedGemmPlan{std::move(schedule), std::move(left), std::move(right),
                                        std::move(output)};
             }),
             py::kw_only(), py::arg("schedule") = Schedule{}, py::arg("left") = Blocks{},
             py::arg("right") = Blocks{}, py::arg("output") = Blocks{},
             "Takes fields as keyword arguments; defaults: an empty schedule and no blocks.")
        .def_property_readonly(
            "schedule", [](const BlockedGemmPlan& p) { return &p.schedule; },
            py::return_value_policy::reference_internal, "The schedule.")
        .def_property_readonly(
            "left",
            [](py::object self) { return view(self, self.cast<const BlockedGemmPlan&>().left); },
            "Left blocks, by (block_row, block_column).")
        .def_property_readonly(
            "right",
            [](py::object self) { return view(self, self.cast<const BlockedGemmPlan&>().right); },
            "Right blocks, by (block_row, block_column).")
        .def_property_readonly(
            "output",
            [](py::object self) { return view(self, self.cast<const BlockedGemmPlan&>().output); },
            "Output blocks, by (block_row, block_column).");

    // Goes through def_planner rather than m.def, unlike the four tuning functions below, which
    // are bound directly and so run while holding the GIL.
    def_planner(m, "plan_blocked_gemm", &plan_blocked_gemm,
                "Returns the blocked GEMM plan of `config`: resident placement of every block,\n"
                "then per wave the exchange, expansion and GEMM phases of every inner block,\n"
                "the evacuation exchange and the output copy. Raises CompileError (Graph for\n"
                "malformed configurations, Memory when blocks do not fit). Releases the GIL.");

    // Returns a Python list that may be empty; an empty list is what choose_gemm_row_block_for
    // turns into None.
    m.def("gemm_row_block_candidates_for", &gemm_row_block_candidates_for, py::arg("rows"),
          py::arg("inner_block_dimension"), py::arg("columns"), py::arg("block_dimension"),
          py::arg("tile_count"), py::arg("data_type"),
          "Returns the usable row-block sizes, ascending; empty for degenerate inputs.");
    // A separate library function rather than a Python-side default, so F32 is fixed in C++ and no
    // GemmDataType is converted.
    m.def("gemm_row_block_candidates", &gemm_row_block_candidates, py::arg("rows"),
          py::arg("inner_block_dimension"), py::arg("columns"), py::arg("block_dimension"),
          py::arg("tile_count"), "Returns gemm_row_block_candidates_for with F32.");
    // The three costs are compared in order: with candidates scoring (64, 2, 3) and (64, 3, 0),
    // the first wins because fewer waves outrank fewer idle slots, even though it leaves more
    // slots idle in its last wave.
    m.def("choose_gemm_row_block_for", &choose_gemm_row_block_for, py::arg("rows"),
          py::arg("inner_block_dimension"), py::arg("columns"), py::arg("block_dimension"),
          py::arg("tile_count"), py::arg("data_type"),
          "Returns the candidate that minimises (busiest tile's rows, waves, idle tile slots\n"
          "of the last wave), or None when there is none.");
    // Matches choose_gemm_row_block_for called with GemmDataType.F32(), so both give the same row
    // block for the same shape.
    m.def("choose_gemm_row_block", &choose_gemm_row_block, py::arg("rows"),
          py::arg("inner_block_dimension"), py::arg("columns"), py::arg("block_dimension"),
          py::arg("tile_count"), "Returns choose_gemm_row_block_for with F32.");
}

}  // namespace tarn::python
