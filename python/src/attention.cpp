// Blockwise ("flash") multi-head attention planning. Plans and their placements are
// read-only and built whole from keyword arguments (each defaulting to the C++ field), so a
// plan laid out by hand can be gathered like a planned one.
#include <cstdint>
#include <tarn/attention.hpp>
#include <vector>

#include "bindings.hpp"

namespace tarn::python {

// Registers the records in the order the plan needs them: AttentionTaskPlacement and
// AttentionKeyValuePlacement, each followed by its list view, come before FlashAttentionPlan,
// whose tasks and key_values properties return those views, and the planner comes last.
void bind_attention(py::module_& m) {
    using Config = FlashAttentionConfig;
    // The configuration is the only mutable record here: each field() call both binds a read-write
    // attribute and appends "name=default" to the text that keyword_init() puts in its docstring.
    // keyword_init() must therefore come after the last field(), or that field is left out of the
    // listed defaults. FlashAttentionConfig(tile_count=8) starts from the value-initialised C++
    // record, sets tile_count through its setter, and leaves every other field at its C++ default.
    // An unknown keyword raises TypeError.
    Record<Config>(m, "FlashAttentionConfig", "The configuration of blockwise attention.")
        .field("batch_size", &Config::batch_size, "Sequences.")
        .field("query_sequence_length", &Config::query_sequence_length,
               "Query rows per sequence; 0 means sequence_length, otherwise at least 6.")
        .field("sequence_length", &Config::sequence_length, "Key/value rows per sequence.")
        .field("hidden_size", &Config::hidden_size, "Model width.")
        .field("attention_heads", &Config::attention_heads, "Heads; they divide hidden_size.")
        .field("query_block_rows", &Config::query_block_rows,
               "Query rows per task; 0 chooses the smallest block that gives every task a tile.")
        .field("key_block_rows", &Config::key_block_rows,
               "Key rows per key block; 0 chooses by padding and block count.")
        .field("tile_count", &Config::tile_count, "Tiles used.")
        .field("data_base", &Config::data_base, "First byte of the data arena, a multiple of 8.")
        .field("data_limit", &Config::data_limit, "One past the last byte of the data arena.")
        .keyword_init();

    using Task = AttentionTaskPlacement;
    // The placement fields are bound readonly because placements live inside an immutable plan and
    // are reached by reference through list views. keyword_init() cannot build such a record: it
    // assigns each keyword through the attribute's setter, and a def_readonly attribute has none.
    // So the constructor takes every field as a keyword-only argument, each defaulting to 0 or an
    // empty TensorId.
    Record<Task>(m, "AttentionTaskPlacement",
                 "One query block of one head of one batch entry, and the tile that runs it.")
        .def(py::init([](std::uint16_t batch, std::uint16_t head, std::uint16_t query_row_start,
                         std::uint16_t query_rows, std::uint16_t tile, TensorId query,
                         TensorId accumulator, TensorId scores, TensorId weights, TensorId output,
                         std::uint32_t query_address, std::uint32_t accumulator_address,
                         std::uint32_t scores_address, std::uint32_t weights_address,
                         std::uint32_t output_address) {
                 // The braced list is positional, so its order must match the record's fields.
                 // Neighbouring fields share types (five TensorIds, then five uint32 addresses),
                 // so a mismatch still compiles and silently swaps values, for example the scores
                 // and weights addresses.
                 return Task{batch,
                             head,
                             query_row_start,
                             query_rows,
                             tile,
                             query,
                             accumulator,
                             scores,
                             weights,
                             output,
                             query_address,
                             accumulator_address,
                             scores_address,
                             weights_address,
                             output_address};
             }),
             py::kw_only(), py::arg("batch") = 0, py::arg("head") = 0,
             py::arg("query_row_start") = 0, py::arg("query_rows") = 0, py::arg("tile") = 0,
             py::arg("query") = TensorId{}, py::arg("accumulator") = TensorId{},
             py::arg("scores") = TensorId{}, py::arg("weights") = TensorId{},
             py::arg("output") = TensorId{}, py::arg("query_address") = 0,
             py::arg("accumulator_address") = 0, py::arg("scores_address") = 0,
             py::arg("weights_address") = 0, py::arg("output_address") = 0,
             "Takes fields as keyword arguments; defaults: 0 each.")
        .readonly("batch", &Task::batch, "Its batch entry.")
        .readonly("head", &Task::head, "Its head.")
        .readonly("query_row_start", &Task::query_row_start, "Its first query row.")
        .readonly("query_rows", &Task::query_rows, "Its query rows.")
        .readonly("tile", &Task::tile, "The tile that runs it.")
        .readonly("query", &Task::query, "FP16 queries, query_rows x padded_head_dimension.")
        .readonly("accumulator", &Task::accumulator,
                  "FP32 running output plus 8 bytes of running statistics per row.")
        .readonly("scores", &Task::scores, "FP16 scores of one key block.")
        .readonly("weights", &Task::weights,
                  "FP16 softmax weights of one key block plus block statistics.")
        .readonly("output", &Task::output, "FP16 output, query_rows x head_dimension.")
        .readonly("query_address", &Task::query_address, "Address of query.")
        .readonly("accumulator_address", &Task::accumulator_address, "Address of accumulator.")
        .readonly("scores_address", &Task::scores_address,
                  "Address of scores: the start of the interleaved memory element.")
        .readonly("weights_address", &Task::weights_address, "Address of weights.")
        .readonly("output_address", &Task::output_address, "Address of output.");
    // Registered after AttentionTaskPlacement because the view casts each element by reference to
    // that type, with the view object as parent. Indexing, slicing and iterating therefore hand
    // out references into the plan's vector and keep the plan alive.
    bind_list_view<Task>(m, "AttentionTaskPlacementList");

    using KeyValue = AttentionKeyValuePlacement;
    // Follows the same pattern as the task placement: read-only fields, and a keyword-only
    // constructor with every default 0, because keyword_init() would need setters.
    Record<KeyValue>(m, "AttentionKeyValuePlacement",
                     "One key block and its value block, both on their owner tile.")
        .def(py::init([](std::uint16_t batch, std::uint16_t head, std::uint16_t key_row_start,
                         std::uint16_t key_rows, std::uint16_t tile, TensorId key_tensor,
                         TensorId value_tensor, std::uint32_t key_address,
                         std::uint32_t value_address, std::uint32_t matrix_size) {
                 // Positional like the task list above. key_address, value_address and matrix_size
                 // are adjacent uint32 fields, so an order mismatch here also compiles and swaps
                 // values without any error.
                 return KeyValue{batch,         head,       key_row_start, key_rows,
                                 tile,          key_tensor, value_tensor,  key_address,
                                 value_address, matrix_size};
             }),
             py::kw_only(), py::arg("batch") = 0, py::arg("head") = 0, py::arg("key_row_start") = 0,
             py::arg("key_rows") = 0, py::arg("tile") = 0, py::arg("key_tensor") = TensorId{},
             py::arg("value_tensor") = TensorId{}, py::arg("key_address") = 0,
             py::arg("value_address") = 0, py::arg("matrix_size") = 0,
             "Takes fields as keyword arguments; defaults: 0 each.")
        .readonly("batch", &KeyValue::batch, "Its batch entry.")
        .readonly("head", &KeyValue::head, "Its head.")
        .readonly("key_row_start", &KeyValue::key_row_start, "Its first key row.")
        .readonly("key_rows", &KeyValue::key_rows, "Its key rows.")
        .readonly("tile", &KeyValue::tile, "The owner tile.")
        .readonly("key_tensor", &KeyValue::key_tensor, "The key block's tensor.")
        .readonly("value_tensor", &KeyValue::value_tensor, "The value block's tensor.")
        .readonly("key_address", &KeyValue::key_address, "Address of the key block.")
        .readonly("value_address", &KeyValue::value_address, "Address of the value block.")
        .readonly("matrix_size", &KeyValue::matrix_size,
                  "Bytes of each block, equal for every block of a plan.");
    // The list view type returned by FlashAttentionPlan.key_values.
    bind_list_view<KeyValue>(m, "AttentionKeyValuePlacementList");

    using Plan = FlashAttentionPlan;
    // A plan is read-only from Python, so no field can be reassigned once it is built. The
    // schedule property returns a pointer with reference_internal, which keeps the plan alive
    // while the schedule is referenced. tasks and key_values return list views that hold the plan,
    // not copies of its vectors. The scalar dimensions are plain read-only copies.
    Record<Plan>(m, "FlashAttentionPlan", "A blockwise attention plan (read-only).")
        .def(py::init([](Schedule schedule, std::vector<Task> tasks,
                         std::vector<KeyValue> key_values, std::uint16_t head_dimension,
                         std::uint16_t padded_head_dimension, std::uint16_t query_block_rows,
                         std::uint16_t key_block_rows, std::uint16_t key_block_columns) {
                 // The schedule and both vectors arrive by value as converted copies of the Python
                 // arguments. Moving them into the plan avoids a second copy, and the caller's
                 // objects are never shared with the new plan.
                 return Plan{std::move(schedule), std::move(tasks),      std::move(key_values),
                             head_dimension,      padded_head_dimension, query_block_rows,
                             key_block_rows,      key_block_columns};
             }),
             py::kw_only(), py::arg("schedule") = Schedule{},
             py::arg("tasks") = std::vector<Task>{},
             py::arg("key_values") = std::vector<KeyValue>{}, py::arg("head_dimension") = 0,
             py::arg("padded_head_dimension") = 0, py::arg("query_block_rows") = 0,
             py::arg("key_block_rows") = 0, py::arg("key_block_columns") = 0,
             "Takes fields as keyword arguments; defaults: an empty schedule, no tasks or "
             "blocks, 0 for the rest.")
        .def_property_readonly(
            "schedule", [](const Plan& p) { return &p.schedule; },
            py::return_value_policy::reference_internal, "The schedule.")
        .def_property_readonly(
            "tasks", [](py::object self) { return view(self, self.cast<const Plan&>().tasks); },
            "Query tasks by batch, head, query block; task i runs on tile i.")
        .def_property_readonly(
            "key_values",
            [](py::object self) { return view(self, self.cast<const Plan&>().key_values); },
            "Key/value blocks by batch, head, key block.")
        .readonly("head_dimension", &Plan::head_dimension, "hidden_size / attention_heads.")
        .readonly("padded_head_dimension", &Plan::padded_head_dimension,
                  "head_dimension rounded up to a multiple of 16.")
        .readonly("query_block_rows", &Plan::query_block_rows, "Query rows per task.")
        .readonly("key_block_rows", &Plan::key_block_rows, "Key rows per key block.")
        .readonly("key_block_columns", &Plan::key_block_columns,
                  "key_block_rows rounded up to a multiple of 16.");

    // Through def_planner, the configuration is captured by value in the lambda, so a Python
    // thread that changes the same config object cannot affect a running plan.
    // plan_flash_attention then runs with the GIL released, and its error result is thrown as
    // RaisedCompileError.
    def_planner(m, "plan_flash_attention", &plan_flash_attention,
                "Returns the blockwise attention plan of `config`: query tasks and key/value\n"
                "blocks with their storage, five phases per key block and a finalize phase.\n"
                "Raises CompileError (Graph for malformed configurations, too few tiles or\n"
                "arenas over the fixed areas, Memory when blocks outgrow their memory).\n"
                "Releases the GIL.");
}

}  // namespace tarn::python
