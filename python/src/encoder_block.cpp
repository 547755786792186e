// Encoder blocks and stacks of them from the composing planners, and the row-shard gather
// and views that join GEMMs to row-wise operations.
#include <tarn/encoder_block.hpp>
#include <tarn/row_shard_gather.hpp>

#include "bindings.hpp"

namespace tarn::python {

namespace {

// Adds one read-only property for a vector member selected by pointer-to-member. The getter takes
// `self` as a py::object and hands it to view together with the selected vector. The Plan template
// parameter lets the same helper serve members whose element types differ.
template <class Plan>
void parameter_list(Record<EncoderBlockParameters>& record, const char* name,
                    std::vector<Plan> EncoderBlockParameters::*member, const char* doc) {
    record.def_property_readonly(
        name,
        [member](py::object self) {
            return view(self, self.cast<const EncoderBlockParameters&>().*member);
        },
        doc);
}

}  // namespace

void bind_encoder_block(py::module_& m) {
    using Config = EncoderBlockConfig;
    // The record exposes every config field for reading and writing by keyword. A
    // row_block_dimension of 0 is resolved by the planner; choose_encoder_row_block reports the
    // value it would use.
    Record<Config>(m, "EncoderBlockConfig",
                   "The configuration of a pre-norm encoder block on FP16 activations.")
        .field("sequence", &Config::sequence, "Rows of the activation.")
        .field("hidden", &Config::hidden, "Model width, a multiple of 64.")
        .field("heads", &Config::heads, "Attention heads, dividing the width.")
        .field("feed_forward", &Config::feed_forward, "Feed-forward width, a multiple of 64.")
        .field("tile_count", &Config::tile_count, "Tiles used.")
        .field("weights", &Config::weights, "GemmDataType.F16() or GemmDataType.F16F8Weights().")
        .field("row_block_dimension", &Config::row_block_dimension,
               "Rows of the longest row shard; 0 lets choose_encoder_row_block pick.")
        .field("resident_arenas", &Config::resident_arenas,
               "Where parameters live, tried in order.")
        .field("data_base", &Config::data_base, "First byte of the activation arena.")
        .field("data_limit", &Config::data_limit, "One past the last byte of that arena.")
        .field("epsilon_bits", &Config::epsilon_bits,
               "Single-precision bits of the layer norms' epsilon.")
        .field("retain_profile_metadata", &Config::retain_profile_metadata,
               "Whether GEMM commands carry shapes, roles and key/value metadata.")
        .keyword_init();

    // Only parameter_list properties are added, so every member of this record is read-only from
    // Python.
    Record<EncoderBlockParameters> parameters(
        m, "EncoderBlockParameters", "Where one block's parameters live (read-only).");
    // Each of the fourteen lists is exposed the same way; the docstrings give the order the blocks
    // are stored in within a list.
    parameter_list(parameters, "norm1", &EncoderBlockParameters::norm1,
                   "The first layer norm's gain row, then its bias row.");
    parameter_list(parameters, "query_weights", &EncoderBlockParameters::query_weights,
                   "The wq blocks.");
    parameter_list(parameters, "query_bias", &EncoderBlockParameters::query_bias,
                   "The query bias, one block per 64 columns.");
    parameter_list(parameters, "key_weights", &EncoderBlockParameters::key_weights,
                   "The wk blocks.");
    parameter_list(parameters, "key_bias", &EncoderBlockParameters::key_bias, "The key bias.");
    parameter_list(parameters, "value_weights", &EncoderBlockParameters::value_weights,
                   "The wv blocks.");
    parameter_list(parameters, "value_bias", &EncoderBlockParameters::value_bias,
                   "The value bias.");
    parameter_list(parameters, "output_weights", &EncoderBlockParameters::output_weights,
                   "The wo blocks.");
    parameter_list(parameters, "output_bias", &EncoderBlockParameters::output_bias,
                   "The output projection's bias.");
    parameter_list(parameters, "norm2", &EncoderBlockParameters::norm2,
                   "The second layer norm's gain row, then its bias row.");
    parameter_list(parameters, "up_weights", &EncoderBlockParameters::up_weights,
                   "The w1 blocks.");
    parameter_list(parameters, "up_bias", &EncoderBlockParameters::up_bias,
                   "The feed-forward up projection's bias.");
    parameter_list(parameters, "down_weights", &EncoderBlockParameters::down_weights,
                   "The w2 blocks.");
    parameter_list(parameters, "down_bias", &EncoderBlockParameters::down_bias,
                   "The feed-forward down projection's bias.");

    // schedule and parameters use reference_internal. Python receives a reference into the plan,
    // and pybind11 keeps the plan alive while that reference exists.
    Record<EncoderBlockPlan>(m, "EncoderBlockPlan", "One planned encoder block (read-only).")
        .def_property_readonly(
            "schedule", [](const EncoderBlockPlan& p) { return &p.schedule; },
            py::return_value_policy::reference_internal, "The schedule.")
        .def_property_readonly(
            "input",
            [](py::object self) { return view(self, self.cast<const EncoderBlockPlan&>().input); },
            "Where the caller puts the input: row shard i on tile i.")
        .def_property_readonly(
            "parameters", [](const EncoderBlockPlan& p) { return &p.parameters; },
            py::return_value_policy::reference_internal, "Where the parameters live.")
        .def_property_readonly(
            "output",
            [](py::object self) { return view(self, self.cast<const EncoderBlockPlan&>().output); },
            "Where the block's output is at the end.")
        .readonly("row_block_dimension", &EncoderBlockPlan::row_block_dimension,
                  "Rows of the longest row shard.");

    Record<EncoderStackPlan>(m, "EncoderStackPlan", "Planned stacked encoder blocks (read-only).")
        .def_property_readonly(
            "schedule", [](const EncoderStackPlan& p) { return &p.schedule; },
            py::return_value_policy::reference_internal, "The schedule.")
        .def_property_readonly(
            "input",
            [](py::object self) { return view(self, self.cast<const EncoderStackPlan&>().input); },
            "Where the caller puts the first block's input.")
        .def_property_readonly(
            "blocks",
            [](py::object self) {
                // A new list is built on every access. Appending to or removing from it does not
                // change the plan.
                py::list blocks;
                for (const auto& block : self.cast<const EncoderStackPlan&>().blocks) {
                    // Each element refers into the stack plan with `self` as its parent, so any
                    // block object Python keeps also keeps the whole plan alive.
                    blocks.append(py::cast(&block, py::return_value_policy::reference_internal,
                                           self));
                }
                return blocks;
            },
            "Per block, in order, where its parameters live.")
        .def_property_readonly(
            "output",
            [](py::object self) { return view(self, self.cast<const EncoderStackPlan&>().output); },
            "Where the last block's output is at the end.")
        .readonly("row_block_dimension", &EncoderStackPlan::row_block_dimension,
                  "Rows of the longest row shard.");

    // The config is copied into the lambda before the GIL is released, and a failure comes back
    // through unwrap.
    m.def(
        "choose_encoder_row_block",
        [](const Config& config) {
            return unwrap(without_gil([config] { return choose_encoder_row_block(config); }));
        },
        py::arg("config"), "Returns the rows of the longest row shard the block planner uses.");
    def_planner(m, "plan_encoder_block_f16", &plan_encoder_block_f16,
                "Returns one pre-norm encoder block planned on a fresh schedule: layer norm,\n"
                "Q/K/V projections, attention, output projection, residual, layer norm,\n"
                "feed-forward with GELU, residual. Raises CompileError naming the block and\n"
                "step that failed. Releases the GIL.");
    m.def(
        "plan_encoder_f16",
        [](const Config& config, std::uint16_t layers) {
            // Both `config` and `layers` are captured by value, so the stacked planning runs on
            // values Python cannot change during the release.
            return unwrap(without_gil([config, layers] { return plan_encoder_f16(config, layers); }));
        },
        py::arg("config"), py::arg("layers"),
        "Returns `layers` encoder blocks stacked in one schedule, each block reading the\n"
        "previous block's output shards. Raises CompileError naming the block and step that\n"
        "failed. Releases the GIL.");

    using Blocks = std::vector<BlockPlacement>;
    using Shards = std::vector<RowShardPlacement>;
    // The gather is applied to the Schedule the lambda receives. `source` and the two data bounds
    // are captured by reference and are only read during the call.
    m.def(
        "append_c16_to_a16_row_shards",
        [](const Schedule& schedule, const Blocks& source, std::uint32_t data_base,
           std::uint32_t data_limit) {
            return edited(schedule, [&](Schedule& s) {
                return append_c16_to_a16_row_shards(s, source, data_base, data_limit);
            });
        },
        py::arg("schedule"), py::arg("source"), py::arg("data_base"), py::arg("data_limit"),
        "Returns (schedule, shards): the C16 blocks gathered into one A16 row shard per row\n"
        "block, shard i on tile i. The argument schedule is unchanged.");
    // The shards returned by append_c16_to_a16_row_shards are the natural input here. Each view
    // becomes a GEMM left block over one shard's panels, split by `inner_block_dimension`.
    m.def(
        "append_a16_row_shard_views",
        [](const Schedule& schedule, const Shards& shards, std::uint16_t inner_block_dimension) {
            return edited(schedule, [&](Schedule& s) {
                return append_a16_row_shard_views(s, shards, inner_block_dimension);
            });
        },
        py::arg("schedule"), py::arg("shards"), py::arg("inner_block_dimension"),
        "Returns (schedule, blocks): GEMM left blocks that are views of the row shards' panels.\n"
        "The argument schedule is unchanged.");
}

}  // namespace tarn::python
