// Attention inside a larger schedule: from row-sharded query, key and value activations to
// per-head outputs and back to row shards. Python schedules and plans are immutable, so
// every function that edits one in C++ returns a new one and leaves its arguments unchanged.
#include <cstddef>
#include <cstdint>
#include <tarn/attention_compose.hpp>
#include <vector>

#include "bindings.hpp"

namespace tarn::python {

namespace {

// Returns `plan` as `edit` changes it, computed on a copy with the GIL released.
template <class Edit>
FlashAttentionPlan edited_plan(const FlashAttentionPlan& plan, Edit&& edit) {
    // The copy is taken inside the lambda, after the GIL is released. This is only sound because a
    // FlashAttentionPlan cannot be changed from Python. On failure the copy is dropped, so the
    // caller's plan stays unchanged either way.
    return unwrap(without_gil([&]() -> Result<FlashAttentionPlan> {
        FlashAttentionPlan copy = plan;
        // Only the edit's success is tested. Any value the edit returns on success is discarded,
        // because the result of this function is the edited plan alone.
        if (auto done = edit(copy); !done) {
            return std::unexpected(std::move(done.error()));
        }
        return copy;
    }));
}

}  // namespace

// Every function here leaves its arguments unchanged and returns new objects. Schedule edits go
// through edited(), which returns a (schedule, value) pair when the edit returns a value. Plan
// edits go through edited_plan(), which returns the plan alone.
void bind_attention_compose(py::module_& m) {
    py::enum_<AttentionPackKind>(m, "AttentionPackKind",
                                 "Which placements of a plan a pack phase fills.")
        .value("Query", AttentionPackKind::Query)
        .value("Key", AttentionPackKind::Key)
        .value("Value", AttentionPackKind::Value);

    using Shards = std::vector<RowShardPlacement>;
    // The library call returns a plan on success, so edited() takes its pair branch. Python
    // receives (new schedule, plan).
    m.def(
        "append_flash_attention_from_a16_qkv",
        [](const Schedule& schedule, const Shards& query, const Shards& key, const Shards& value,
           const FlashAttentionConfig& config) {
            return edited(schedule, [&](Schedule& s) {
                // The shard vectors and the configuration are converted copies owned by this call.
                // Reading them by reference while the GIL is released is therefore unaffected by
                // other Python threads.
                return append_flash_attention_from_a16_qkv(s, query, key, value, config);
            });
        },
        py::arg("schedule"), py::arg("query"), py::arg("key"), py::arg("value"), py::arg("config"),
        "Returns (schedule with the query, key and value pack phases and the attention of\n"
        "`config` appended, the plan with final tensors and addresses). The shards must be\n"
        "the balanced partition of the rows, longer shards first. The argument is unchanged.\n"
        "Raises CompileError. Releases the GIL.");
    m.def(
        "append_flash_attention_to_a16_row_shards",
        [](const Schedule& schedule, const FlashAttentionPlan& plan, std::uint32_t data_base,
           std::uint32_t data_limit) {
            // Same pair shape as above: the library's success value, the row shards, becomes the
            // second element of the returned tuple.
            return edited(schedule, [&](Schedule& s) {
                return append_flash_attention_to_a16_row_shards(s, plan, data_base, data_limit);
            });
        },
        py::arg("schedule"), py::arg("plan"), py::arg("data_base"), py::arg("data_limit"),
        "Returns (schedule with one exchange and one compute phase gathering every query\n"
        "block's head outputs of `plan` into one row shard, the shards, shard i on tile i).\n"
        "The argument is unchanged. Raises CompileError. Releases the GIL.");
    m.def(
        "append_attention_pack_phase",
        [](const Schedule& schedule, std::size_t next_tensor, const Shards& source,
           const FlashAttentionPlan& plan, AttentionPackKind kind) {
            // The explicit Result<std::size_t> return type makes edited() produce a pair. Its
            // second element is the advanced tensor counter, not the value the library call
            // returns on success.
            return edited(schedule, [&](Schedule& s) -> Result<std::size_t> {
                // The library advances the counter through its reference parameter. A local copy
                // keeps next_tensor intact and lets the updated count be returned. For example,
                // next_tensor 40 comes back as 40 plus the tensors the pack phase created.
                std::size_t next = next_tensor;
                // On failure the partly advanced counter is discarded together with the schedule
                // copy.
                if (auto packed = append_attention_pack_phase(s, next, source, plan, kind);
                    !packed) {
                    return std::unexpected(std::move(packed.error()));
                }
                return next;
            });
        },
        py::arg("schedule"), py::arg("next_tensor"), py::arg("source"), py::arg("plan"),
        py::arg("kind"),
        "Returns (schedule with one exchange and one compute phase packing the head columns\n"
        "of `source` into the `kind` placements of `plan`, the next free tensor number). The\n"
        "argument is unchanged. Raises CompileError. Releases the GIL.");
    m.def(
        "relocate_appended_attention",
        [](const Schedule& parent, const FlashAttentionPlan& plan, std::uint32_t data_base,
           std::uint32_t data_limit) {
            // Only the plan is edited and returned. parent is read by reference while the GIL is
            // released, which relies on schedules being immutable from Python.
            return edited_plan(plan, [&](FlashAttentionPlan& p) {
                return relocate_appended_attention(parent, p, data_base, data_limit);
            });
        },
        py::arg("parent"), py::arg("plan"), py::arg("data_base"), py::arg("data_limit"),
        "Returns `plan` with its storage moved to the lowest bytes of [data_base, data_limit)\n"
        "that `parent` leaves free from its current phase count on. The arguments are\n"
        "unchanged. Raises CompileError. Releases the GIL.");
    m.def(
        "remap_attention_tensors",
        [](const FlashAttentionPlan& plan, std::size_t base) {
            // Unlike the other functions, this one reads no schedule. It returns only the
            // renumbered copy, and a base that overflows a tensor number fails with CompileError.
            return edited_plan(
                plan, [&](FlashAttentionPlan& p) { return remap_attention_tensors(p, base); });
        },
        py::arg("plan"), py::arg("base"),
        "Returns `plan` with `base` added to every tensor number. The argument is unchanged.\n"
        "Raises CompileError (Graph \"attention tensor ID overflow\").");
}

}  // namespace tarn::python
