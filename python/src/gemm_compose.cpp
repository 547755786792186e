// Adding a blocked GEMM, and a bias add on its output, to an existing schedule. Every
// append_* returns (new schedule, result) and leaves its schedule argument unchanged.
#include <cstddef>
#include <cstdint>
#include <tarn/gemm_compose.hpp>
#include <vector>

#include "bindings.hpp"

namespace tarn::python {

// Binds the calls that plan or append work against an existing schedule: planning a blocked GEMM
// in the parent's memory, choosing a tile rotation for resident blocks, and appending an FP16 GEMM
// or a bias add. Each append_* lambda passes a mutable Schedule to a library call through edited,
// which pairs the edited schedule with that call's result. AppendedBlockedGemm records where the
// GEMM's weight and output blocks were placed; its output list has the same element type that
// append_bias_f16_c16 takes.
void bind_gemm_compose(py::module_& m) {
    // Read-only from Python like the plan records in gemm.cpp: fields are set only through the
    // keyword constructor.
    Record<AppendedBlockedGemm>(m, "AppendedBlockedGemm",
                                "Where an appended GEMM's weight and output blocks ended up.")
        .def(py::init([](std::vector<BlockPlacement> right, std::vector<BlockPlacement> output) {
                 // Moves the converted vectors in, so each Python list is copied once during
                 // argument conversion.
                 return AppendedBlockedGemm{std::move(right), std::move(output)};
             }),
             py::kw_only(), py::arg("right") = std::vector<BlockPlacement>{},
             py::arg("output") = std::vector<BlockPlacement>{},
             "Takes fields as keyword arguments; defaults: no blocks.")
        .def_property_readonly(
            "right",
            [](py::object self) {
                // Passes self along with the vector, so view receives the Python object that owns
                // these blocks.
                return view(self, self.cast<const AppendedBlockedGemm&>().right);
            },
            "The weight blocks, in the schedule's numbering.")
        .def_property_readonly(
            "output",
            [](py::object self) {
                return view(self, self.cast<const AppendedBlockedGemm&>().output);
            },
            "The output blocks, in the schedule's numbering.");

    using Blocks = std::vector<BlockPlacement>;
    using Arenas = std::vector<MemoryArena>;
    // Takes the parent as a const reference and returns only the plan, so the parent is not
    // extended; the append_* forms below do that.
    m.def(
        "plan_appended_blocked_gemm_with_memory_policy",
        [](const Schedule& parent, const BlockedGemmConfig& config, const MemoryPolicy& memory) {
            // The library call runs inside without_gil and unwrap checks its result only after
            // without_gil has returned.
            return unwrap(without_gil([&] {
                return plan_appended_blocked_gemm_with_memory_policy(parent, config, memory);
            }));
        },
        py::arg("parent"), py::arg("config"), py::arg("memory"),
        "Returns the plan of `config` with its tiles rotated by the policy's resident tile\n"
        "assignment and every block moved to an address free in the combined schedule; the\n"
        "plan keeps its own numbering. Raises CompileError. Releases the GIL.");
    // Takes the child's resident blocks and their element size directly rather than a config, and
    // passes allocation_start through unchanged.
    m.def(
        "choose_resident_tile_rotation_in_arenas",
        [](const Schedule& parent, const Blocks& child_resident, std::uint32_t element_bytes,
           const Arenas& arenas, std::size_t allocation_start) {
            // Released from the GIL like the planner above, but the result goes back as is,
            // without unwrap.
            return without_gil([&] {
                return choose_resident_tile_rotation_in_arenas(
                    parent, child_resident, element_bytes, arenas, allocation_start);
            });
        },
        py::arg("parent"), py::arg("child_resident"), py::arg("element_bytes"), py::arg("arenas"),
        py::arg("allocation_start"),
        "Returns the tile rotation that spreads the child's resident blocks over the tiles\n"
        "where the parent holds the fewest bytes inside `arenas` (0 for no tiles).");

    // The three append_blocked_gemm_f16 bindings differ only in how memory is described: a
    // config's data range, a list of arenas, or a full MemoryPolicy.
    m.def(
        "append_blocked_gemm_f16_with_a16_blocks",
        [](const Schedule& schedule, const Blocks& input, const BlockedGemmConfig& config) {
            // The library call takes a mutable Schedule&, so the const argument cannot be handed
            // to it directly; edited supplies the schedule the lambda edits and returns it with
            // the call's result.
            return edited(schedule, [&](Schedule& s) {
                return append_blocked_gemm_f16_with_a16_blocks(s, input, config);
            });
        },
        py::arg("schedule"), py::arg("input"), py::arg("config"),
        "As append_blocked_gemm_f16_with_a16_blocks_in_arenas with the single arena\n"
        "[config.data_base, config.data_limit).");
    m.def(
        "append_blocked_gemm_f16_with_a16_blocks_in_arenas",
        [](const Schedule& schedule, const Blocks& input, const BlockedGemmConfig& config,
           const Arenas& arenas) {
            return edited(schedule, [&](Schedule& s) {
                return append_blocked_gemm_f16_with_a16_blocks_in_arenas(s, input, config, arenas);
            });
        },
        py::arg("schedule"), py::arg("input"), py::arg("config"), py::arg("arenas"),
        "As the _with_memory_policy form with resident `arenas`, the transient arena\n"
        "[config.data_base, config.data_limit) and Balanced tile assignment.");
    // The most general of the three forms: the memory policy decides where resident data goes.
    m.def(
        "append_blocked_gemm_f16_with_a16_blocks_with_memory_policy",
        [](const Schedule& schedule, const Blocks& input, const BlockedGemmConfig& config,
           const MemoryPolicy& memory) {
            return edited(schedule, [&](Schedule& s) {
                return append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(s, input, config,
                                                                                  memory);
            });
        },
        py::arg("schedule"), py::arg("input"), py::arg("config"), py::arg("memory"),
        "Returns (schedule with an FP16 blocked GEMM over the `input` blocks appended,\n"
        "AppendedBlockedGemm): the input is moved into the left homes, then the GEMM runs,\n"
        "re-planned against the schedule's memory. The argument is unchanged. Raises\n"
        "CompileError. Releases the GIL.");
    // The arena is half-open: data_base 4096 with data_limit 8192 offers the 4096 bytes from 4096
    // up to 8191.
    m.def(
        "append_bias_f16_c16",
        [](const Schedule& schedule, const Blocks& output, std::uint32_t data_base,
           std::uint32_t data_limit) {
            return edited(schedule, [&](Schedule& s) {
                return append_bias_f16_c16(s, output, data_base, data_limit);
            });
        },
        py::arg("schedule"), py::arg("output"), py::arg("data_base"), py::arg("data_limit"),
        "As append_bias_f16_c16_in_arenas with the single arena [data_base, data_limit).");
    // Same editing pattern as the GEMM appends; only the arenas bound where the bias blocks may be
    // placed.
    m.def(
        "append_bias_f16_c16_in_arenas",
        [](const Schedule& schedule, const Blocks& output, const Arenas& arenas) {
            return edited(schedule, [&](Schedule& s) {
                return append_bias_f16_c16_in_arenas(s, output, arenas);
            });
        },
        py::arg("schedule"), py::arg("output"), py::arg("arenas"),
        "Returns (schedule with one FP16 bias row added in place to every row of the\n"
        "64-column `output` blocks, the bias blocks in column order). The argument is\n"
        "unchanged. Raises CompileError. Releases the GIL.");
}

}  // namespace tarn::python
