// Row-wise FP16 operations: affine layer norm, residual add, blocked GELU, and the lifetime
// edits between appended plans. Every append_* returns (new schedule, result) and leaves
// its schedule argument unchanged, as Python schedules are immutable.
#include <cstdint>
#include <tarn/rowwise.hpp>
#include <vector>

#include "bindings.hpp"

namespace tarn::python {

// Exposes row-wise FP16 planning to Python. Activations are described by RowShardPlacement
// records, each a row range on one tile. plan_affine_layer_norm_f16 builds a standalone plan from
// AffineLayerNormConfig, while the append_* functions extend an existing schedule with a layer
// norm, a residual add or a GELU conversion and return the placements they created. Every
// schedule-editing binding goes through edited, which hands its lambda a mutable Schedule, so a
// sequence of edits passes each returned schedule into the next call. end_tensor_lifetimes and
// make_tensors_resident change only allocation lifetimes between such appends.
void bind_rowwise(py::module_& m) {
    // Read-only like every record inside a plan (a shard may be one); built whole instead.
    Record<RowShardPlacement>(m, "RowShardPlacement",
                              "Rows [row_start, row_start + rows) of an FP16 activation at "
                              "full width on one tile.")
        .def(py::init([](std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows,
                         std::uint16_t columns, TensorId tensor, std::uint32_t address) {
                 // Every argument defaults to 0 and tensor to a default TensorId, so
                 // RowShardPlacement(tile=2, rows=16, columns=64) covers rows [0, 16) at full
                 // width 64 on tile 2 at address 0.
                 return RowShardPlacement{tile, row_start, rows, columns, tensor, address};
             }),
             py::kw_only(), py::arg("tile") = 0, py::arg("row_start") = 0, py::arg("rows") = 0,
             py::arg("columns") = 0, py::arg("tensor") = TensorId{}, py::arg("address") = 0,
             "Takes fields as keyword arguments; defaults: 0 each.")
        .readonly("tile", &RowShardPlacement::tile, "Its tile.")
        .readonly("row_start", &RowShardPlacement::row_start, "Its first row.")
        .readonly("rows", &RowShardPlacement::rows, "Its rows.")
        .readonly("columns", &RowShardPlacement::columns, "The activation's width.")
        .readonly("tensor", &RowShardPlacement::tensor, "The shard's tensor.")
        .readonly("address", &RowShardPlacement::address, "Its address on the tile.");
    bind_list_view<RowShardPlacement>(m, "RowShardPlacementList");

    using Config = AffineLayerNormConfig;
    // epsilon_bits holds epsilon as raw single-precision bits rather than a Python float, so
    // callers must pack the value themselves; layer_norm_epsilon_q30 shows how those bits are
    // scaled.
    Record<Config>(m, "AffineLayerNormConfig", "The configuration of a standalone layer norm.")
        .field("rows", &Config::rows, "Activation rows.")
        .field("columns", &Config::columns, "Activation columns.")
        .field("row_block_dimension", &Config::row_block_dimension, "Rows of one input shard.")
        .field("tile_count", &Config::tile_count, "Tiles used.")
        .field("data_base", &Config::data_base, "First byte of the data arena.")
        .field("data_limit", &Config::data_limit, "One past the last byte of the data arena.")
        .field("epsilon_bits", &Config::epsilon_bits,
               "The IEEE-754 single-precision bits of epsilon.")
        .keyword_init();

    using Plan = AffineLayerNormPlan;
    using Shards = std::vector<RowShardPlacement>;
    Record<Plan>(m, "AffineLayerNormPlan", "A standalone layer norm plan (read-only).")
        .def(py::init([](Schedule schedule, Shards input, Shards affine, Shards output) {
                 // The arguments are already converted copies, so each is moved into the plan
                 // instead of being copied again.
                 return Plan{std::move(schedule), std::move(input), std::move(affine),
                             std::move(output)};
             }),
             py::kw_only(), py::arg("schedule") = Schedule{}, py::arg("input") = Shards{},
             py::arg("affine") = Shards{}, py::arg("output") = Shards{},
             "Takes fields as keyword arguments; defaults: an empty schedule and no shards.")
        .def_property_readonly(
            "schedule", [](const Plan& p) { return &p.schedule; },
            py::return_value_policy::reference_internal, "The schedule.")
        .def_property_readonly(
            "input", [](py::object self) { return view(self, self.cast<const Plan&>().input); },
            "The input shards, shard s on tile s.")
        .def_property_readonly(
            "affine", [](py::object self) { return view(self, self.cast<const Plan&>().affine); },
            "The gain row, then the bias row.")
        .def_property_readonly(
            "output", [](py::object self) { return view(self, self.cast<const Plan&>().output); },
            "One output shard per input shard, same order.");

    using AppendConfig = AppendAffineLayerNormConfig;
    // Only the arena and epsilon are configured here, so the append functions take the
    // activation's rows, columns and tiles from the input shards passed alongside this config.
    Record<AppendConfig>(m, "AppendAffineLayerNormConfig",
                         "The arena and epsilon of an appended layer norm.")
        .field("data_base", &AppendConfig::data_base, "First byte of the data arena.")
        .field("data_limit", &AppendConfig::data_limit, "One past the last byte of the data arena.")
        .field("epsilon_bits", &AppendConfig::epsilon_bits,
               "The IEEE-754 single-precision bits of epsilon.")
        .keyword_init();

    using Appended = AppendedAffineLayerNorm;
    // Built whole like RowShardPlacement; its two shard lists are exposed as views given the
    // record's own Python object.
    Record<Appended>(m, "AppendedAffineLayerNorm", "What an appended layer norm placed.")
        .def(py::init([](Shards affine, Shards output) {
                 return Appended{std::move(affine), std::move(output)};
             }),
             py::kw_only(), py::arg("affine") = Shards{}, py::arg("output") = Shards{},
             "Takes fields as keyword arguments; defaults: no shards.")
        .def_property_readonly(
            "affine",
            [](py::object self) { return view(self, self.cast<const Appended&>().affine); },
            "The gain row, then the bias row, contiguous on the owner tile.")
        .def_property_readonly(
            "output",
            [](py::object self) { return view(self, self.cast<const Appended&>().output); },
            "One output shard per input shard, same order.");

    // Worked example: epsilon 2^-20 times 2^30 is 2^10, giving 1024. Epsilon 1e-5 gives 10737.418,
    // which rounds to 10737.
    m.def("layer_norm_epsilon_q30", &layer_norm_epsilon_q30, py::arg("epsilon_bits"),
          "Returns epsilon (single-precision bits) times 2^30, rounded half away from zero and\n"
          "saturated to 32 bits; negative values and NaN give 0.");

    // Shard s sits on tile s, so tile_count bounds the number of row blocks; a configuration
    // needing five shards with four tiles is rejected as a Graph error.
    def_planner(m, "plan_affine_layer_norm_f16", &plan_affine_layer_norm_f16,
                "Returns a standalone layer norm plan: one input shard per row block, shard s\n"
                "on tile s at data_base, then the appended norm. Raises CompileError (Graph for\n"
                "malformed configurations or more shards than tiles, Memory when a shard does\n"
                "not fit). Releases the GIL.");

    using Shards = std::vector<RowShardPlacement>;
    m.def(
        "append_affine_layer_norm_f16",
        [](const Schedule& schedule, const Shards& input, const AppendConfig& config) {
            // The lambda captures input and config by reference; edited runs it before returning,
            // and the Schedule& it receives is the schedule that edited returns with the result.
            return edited(schedule, [&](Schedule& s) {
                return append_affine_layer_norm_f16(s, input, config);
            });
        },
        py::arg("schedule"), py::arg("input"), py::arg("config"),
        "Returns (schedule with a layer norm of `input` appended, AppendedAffineLayerNorm),\n"
        "parameters and outputs in the single arena of `config`. The argument is unchanged.\n"
        "Raises CompileError. Releases the GIL.");
    m.def(
        "append_affine_layer_norm_f16_in_arenas",
        [](const Schedule& schedule, const Shards& input, const AppendConfig& config,
           const std::vector<MemoryArena>& affine_arenas) {
            // Same shape as the single-arena version, with one more captured argument:
            // affine_arenas replaces the config's arena for the gain and bias rows.
            return edited(schedule, [&](Schedule& s) {
                return append_affine_layer_norm_f16_in_arenas(s, input, config, affine_arenas);
            });
        },
        py::arg("schedule"), py::arg("input"), py::arg("config"), py::arg("affine_arenas"),
        "As append_affine_layer_norm_f16 with the parameters resident in `affine_arenas`.");
    m.def(
        "append_affine_layer_norm_f16_with_memory_policy",
        [](const Schedule& schedule, const Shards& input, const AppendConfig& config,
           const MemoryPolicy& memory) {
            // The epsilon range is open at both ends: 1e-5 passes, while zero and 2^-10 itself,
            // about 0.000977, are rejected.
            return edited(schedule, [&](Schedule& s) {
                return append_affine_layer_norm_f16_with_memory_policy(s, input, config, memory);
            });
        },
        py::arg("schedule"), py::arg("input"), py::arg("config"), py::arg("memory"),
        "Returns (schedule with one exchange and one compute phase normalising every shard,\n"
        "AppendedAffineLayerNorm): parameters resident in `memory.resident` on the least\n"
        "loaded shard tile, outputs in `memory.transient`. The argument is unchanged. Raises\n"
        "CompileError (the policy's error; Graph for incompatible shards, an epsilon outside\n"
        "(0, 2^-10) or parameter rows too wide to send; Memory when SRAM runs out). Releases\n"
        "the GIL.");

    m.def(
        "end_tensor_lifetimes",
        [](const Schedule& schedule, const std::vector<TensorId>& tensors) {
            // The lifetimes end at the phase count the schedule has at this call, so calling it
            // right after an append ends the tensors after that append's phases.
            return edited(schedule, [&](Schedule& s) { return end_tensor_lifetimes(s, tensors); });
        },
        py::arg("schedule"), py::arg("tensors"),
        "Returns `schedule` with the resident storage of `tensors` (and resident storage\n"
        "inside it) ended at its current phase count. The argument is unchanged. Raises\n"
        "CompileError (Graph) for an unknown tensor or an alias that becomes live later.");
    m.def(
        "make_tensors_resident",
        [](const Schedule& schedule, const std::vector<TensorId>& tensors) {
            // This is the opposite lifetime edit to end_tensor_lifetimes: every Home allocation of
            // each listed tensor is stretched to span the whole program instead of ending early.
            return edited(schedule, [&](Schedule& s) { return make_tensors_resident(s, tensors); });
        },
        py::arg("schedule"), py::arg("tensors"),
        "Returns `schedule` with every Home allocation of `tensors` live for the whole\n"
        "program. The argument is unchanged. Raises CompileError (Graph) for a tensor without\n"
        "a Home allocation.");
    m.def(
        "append_add_f16_row_shards_in_place",
        [](const Schedule& schedule, const Shards& destination, const Shards& source) {
            return edited(schedule, [&](Schedule& s) {
                // The destination shards are updated in place and returned as the result, so the
                // sum occupies the destination's addresses. Each source shard is paired with the
                // destination shard that covers the same rows.
                return append_add_f16_row_shards_in_place(s, destination, source);
            });
        },
        py::arg("schedule"), py::arg("destination"), py::arg("source"),
        "Returns (schedule with one exchange and one compute phase adding every source shard\n"
        "into the destination shard with the same rows, the destination shards). The argument\n"
        "is unchanged. Raises CompileError. Releases the GIL.");
    m.def(
        "append_c16_to_a16_blocks_gelu_f16",
        [](const Schedule& schedule, const std::vector<BlockPlacement>& source,
           std::uint32_t data_base, std::uint32_t data_limit) {
            return edited(schedule, [&](Schedule& s) {
                // New blocks start at the lowest free address of [data_base, data_limit), so this
                // range can overlap storage already placed there. Each 64-column C16 source block
                // yields exactly one new A16 block.
                return append_c16_to_a16_blocks_gelu_f16(s, source, data_base, data_limit);
            });
        },
        py::arg("schedule"), py::arg("source"), py::arg("data_base"), py::arg("data_limit"),
        "Returns (schedule with one compute phase converting every 64-column C16 block into a\n"
        "new A16 block with GELU applied, the new blocks), placed at the lowest free address\n"
        "of [data_base, data_limit). The argument is unchanged. Raises CompileError. Releases\n"
        "the GIL.");
}

}  // namespace tarn::python
