// Blocked MLP planning: a chain of square blocked GEMMs with GELU after every layer.
#include <tarn/mlp.hpp>
#include <vector>

#include "bindings.hpp"

namespace tarn::python {

// Exposes blocked MLP planning. BlockedMlpConfig is filled in by keyword, and plan_blocked_mlp,
// bound through def_planner, turns it into a BlockedMlpPlan. The plan hands back its schedule and
// the block placements where the caller writes the input and weights and reads the output. The
// plan's fields are read-only from Python, but its constructor takes them by value and moves them
// in, so a plan can also be assembled by hand.
void bind_mlp(py::module_& m) {
    Record<BlockedMlpConfig>(m, "BlockedMlpConfig", "The configuration of a blocked MLP.")
        .field("batch", &BlockedMlpConfig::batch, "Activation rows.")
        .field("width", &BlockedMlpConfig::width,
               "Activation columns; every layer is width x width.")
        .field("layers", &BlockedMlpConfig::layers, "Layers, at least 1.")
        .field("block_dimension", &BlockedMlpConfig::block_dimension,
               "Columns of an output block of every layer.")
        .field("inner_block_dimension", &BlockedMlpConfig::inner_block_dimension,
               "Inner extent of one accumulation step; equal to block_dimension with two or "
               "more layers.")
        .field("row_block_dimension", &BlockedMlpConfig::row_block_dimension,
               "Target rows of one row block (see choose_gemm_row_block_for).")
        .field("tile_count", &BlockedMlpConfig::tile_count, "Tiles used.")
        .field("data_base", &BlockedMlpConfig::data_base,
               "First byte of the resident range all layers share.")
        .field("data_limit", &BlockedMlpConfig::data_limit,
               "One past the last byte of the resident range.")
        .field("data_type", &BlockedMlpConfig::data_type, "The element formats.")
        .keyword_init();

    using Blocks = std::vector<BlockPlacement>;
    // schedule is returned as a pointer under reference_internal, so Python sees the plan's own
    // schedule, kept alive by the plan, rather than a copy.
    Record<BlockedMlpPlan>(m, "BlockedMlpPlan", "A blocked MLP plan (read-only).")
        .def(py::init(
                 [](Schedule schedule, Blocks input, std::vector<Blocks> weights, Blocks output) {
                     // The arguments arrive as copies already converted from Python, so moving
                     // them into the plan avoids a second copy of the schedule and of each vector.
                     return BlockedMlpPlan{std::move(schedule), std::move(input),
                                           std::move(weights), std::move(output)};
                 }),
             py::kw_only(), py::arg("schedule") = Schedule{}, py::arg("input") = Blocks{},
             py::arg("weights") = std::vector<Blocks>{}, py::arg("output") = Blocks{},
             "Takes fields as keyword arguments; defaults: an empty schedule and no blocks.")
        .def_property_readonly(
            "schedule", [](const BlockedMlpPlan& p) { return &p.schedule; },
            py::return_value_policy::reference_internal, "The schedule.")
        .def_property_readonly(
            "input",
            [](py::object self) { return view(self, self.cast<const BlockedMlpPlan&>().input); },
            "The first layer's left blocks: where the caller puts the MLP input.")
        .def_property_readonly(
            "weights",
            [](py::object self) {
                // weights is a vector of block vectors, so each access builds a new Python list
                // holding one view per layer, each given the plan object. The list is not stored,
                // so appending to it does not change the plan.
                py::list layers;
                for (const auto& right : self.cast<const BlockedMlpPlan&>().weights) {
                    layers.append(view(self, right));
                }
                return layers;
            },
            "Per layer, in layer order, that layer's right blocks.")
        .def_property_readonly(
            "output",
            [](py::object self) { return view(self, self.cast<const BlockedMlpPlan&>().output); },
            "The activated MLP output, one block per output block of the last GEMM.");

    def_planner(m, "plan_blocked_mlp", &plan_blocked_mlp,
                "Returns the blocked MLP plan of `config`: per layer its GEMM phases, each\n"
                "followed by a GELU transition into the next layer's input blocks, the last one\n"
                "into the output blocks. Raises CompileError (Graph for malformed\n"
                "configurations or multi-wave non-last layers, Memory when layers or the output\n"
                "do not fit). Releases the GIL.");
}

}  // namespace tarn::python
