// Lowering: the brisa topology, Schedule.lower_exchanges() and Schedule.lower_tile_programs(),
// and the lowered records they return.
#include <pybind11/numpy.h>

#include <cstdint>
#include <tarn/exchange/error.hpp>
#include <tarn/exchange/topology.hpp>
#include <tarn/lowering.hpp>
#include <vector>

#include "bindings.hpp"

namespace tarn::python {

namespace {

using exchange::Topology;

// Builds the Python side of lowering: a tarn.exchange submodule holding the fabric Topology,
// read-only records for lowered exchange phases, epochs and groups and for per-tile programs and
// their steps, and three Schedule methods that produce them. Data flows one way: lower_exchanges,
// lower_tile_programs and lower run the library lowering without the GIL, turn failures into
// CompileError through unwrap, and return vectors of these records. Word streams leave C++ only as
// fresh numpy copies made by words, which sizes a uint32 array to the span and copies every
// element, so a nine-word sender row becomes a length-9 array independent of its record.
py::array_t<std::uint32_t> words(std::span<const std::uint32_t> values) {
    py::array_t<std::uint32_t> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

void bind_topology(py::module_& m) {
    py::module_ exchange_module = m.def_submodule(
        "exchange", "The exchange fabric of the brisa card and the limits of its transfers.");
    // So that `import tarn.exchange` works like the attribute does.
    py::module_::import("sys").attr("modules")["tarn.exchange"] = exchange_module;
    exchange_module.attr("MAX_TRANSFER_WORDS") = exchange::MAX_TRANSFER_WORDS;

    // brisa is returned with the reference policy, so Python never owns or deletes the instance
    // and every call yields the same shared Topology.
    Record<Topology>(exchange_module, "Topology",
                     "The fabric: logical-to-physical tile numbering and its timing.")
        .def_static("brisa", &Topology::brisa, py::return_value_policy::reference,
                    "Returns the brisa card (1472 tiles), shared by every caller.")
        .def("tile_count", &Topology::tile_count, "Returns the number of tiles.")
        .def(
            "physical",
            [](const Topology& t, std::uint16_t logical) {
                // physical's result goes through from_exchange before unwrap, so a logical number
                // outside the topology surfaces as a CompileError of the Exchange kind rather than
                // as a C++ error value.
                return unwrap(from_exchange(t.physical(logical)));
            },
            py::arg("logical"),
            "Returns the physical number of `logical`; raises CompileError (Exchange) when it\n"
            "is not a tile of the topology.")
        .def(
            "logical_to_physical",
            [](const Topology& t) {
                // The table is copied element by element into a new uint16 array, so writing to
                // the array never changes the topology.
                const auto table = t.logical_to_physical();
                py::array_t<std::uint16_t> array(static_cast<py::ssize_t>(table.size()));
                std::copy(table.begin(), table.end(), array.mutable_data());
                return array;
            },
            "Returns the whole table as a uint16 numpy array: entry i is logical tile i's "
            "physical number.");
}

void bind_exchange_records(py::module_& m) {
    m.attr("INACTIVE_EXCHANGE_ROW") = INACTIVE_EXCHANGE_ROW;

    py::enum_<ExchangeAddressing>(m, "ExchangeAddressing",
                                  "Whether a group's rows carry absolute SRAM addresses.")
        .value("Relative", ExchangeAddressing::Relative)
        .value("Absolute", ExchangeAddressing::Absolute);

    Record<ExchangeCost>(m, "ExchangeCost", "What an exchange epoch costs.")
        .readonly("launches", &ExchangeCost::launches, "Epochs launched: 0 or 1.")
        .readonly("estimated_cycles", &ExchangeCost::estimated_cycles,
                  "The cycles every tile's stream lasts.")
        .readonly("payload_words", &ExchangeCost::payload_words,
                  "Sum over groups of the words one send moves.");

    Record<LoweredExchangeGroup>(m, "LoweredExchangeGroup",
                                 "One send: one source, one tensor, the same bytes to every "
                                 "destination.")
        .readonly("source_tile", &LoweredExchangeGroup::source_tile, "The sending tile.")
        .readonly("destination_tiles", &LoweredExchangeGroup::destination_tiles,
                  "The receiving tiles, ascending.")
        .readonly("tensor", &LoweredExchangeGroup::tensor, "The tensor sent.")
        .readonly("bytes", &LoweredExchangeGroup::bytes, "The bytes sent.")
        .readonly("addressing", &LoweredExchangeGroup::addressing, "The row addressing.")
        .readonly("sender", &LoweredExchangeGroup::sender, "The sender's nine row words.")
        .readonly("receivers", &LoweredExchangeGroup::receivers,
                  "One row per destination, in destination order.")
        .readonly("slot", &LoweredExchangeGroup::slot, "The time slot of the epoch.");
    bind_list_view<LoweredExchangeGroup>(m, "LoweredExchangeGroupList");

    Record<LoweredExchangeEpoch>(m, "LoweredExchangeEpoch", "One epoch of timed tile streams.")
        .def_property_readonly(
            "groups",
            [](py::object self) {
                // view receives the epoch's own Python object together with its groups vector, so
                // the list view is tied to that object rather than to a temporary C++ reference.
                return view(self, self.cast<const LoweredExchangeEpoch&>().groups);
            },
            "The groups, slot by slot.")
        .def_property_readonly(
            "tile_rows",
            [](const LoweredExchangeEpoch& e) {
                // A new dict is built on every access, with each stream copied by words, so
                // editing the dict or its arrays leaves the epoch untouched. Because entries are
                // assigned by key, if two streams named the same tile, the later one would replace
                // the earlier.
                py::dict rows;
                for (const TileStream& stream : e.tile_rows) {
                    rows[py::int_(stream.tile)] = words(stream.words.span());
                }
                return rows;
            },
            "The stream of every participating tile, as a dict tile -> uint32 array.")
        .readonly("cost", &LoweredExchangeEpoch::cost, "The epoch's cost.")
        .def(
            "row_for",
            [](const LoweredExchangeEpoch& e, std::uint16_t tile) {
                // The span from row_for is copied too, including in the INACTIVE_EXCHANGE_ROW
                // case, so the caller always gets an array and never a view into the epoch.
                return words(e.row_for(tile));
            },
            py::arg("tile"),
            "Returns the tile's stream, or INACTIVE_EXCHANGE_ROW when it has none.")
        .def("slot_count", &LoweredExchangeEpoch::slot_count,
             "Returns the number of time slots the groups run in.");
    bind_list_view<LoweredExchangeEpoch>(m, "LoweredExchangeEpochList");

    Record<LoweredExchangePhase>(m, "LoweredExchangePhase", "One lowered exchange phase.")
        .readonly("phase", &LoweredExchangePhase::phase, "Its index in Schedule.phases.")
        .def_property_readonly(
            "epochs",
            [](py::object self) {
                // Same pattern as groups: the phase's Python object is passed to view along with
                // its epochs vector.
                return view(self, self.cast<const LoweredExchangePhase&>().epochs);
            },
            "Empty without transfers, else exactly one epoch.")
        .readonly("cost", &LoweredExchangePhase::cost, "The epoch's cost, zero without one.");
}

void bind_program_records(py::module_& m) {
    using Command = LoweredComputeCommand;
    // specialization is held indirectly, so its property dereferences it and returns a reference
    // under reference_internal; the resulting Python object keeps its command alive instead of
    // owning a copy.
    Record<Command>(m, "LoweredComputeCommand", "A kernel command with resolved addresses.")
        .readonly("op", &Command::op, "The operation.")
        .readonly("phase", &Command::phase, "The compute phase.")
        .readonly("output", &Command::output, "The tensor written.")
        .readonly("inputs", &Command::inputs, "The tensors read.")
        .readonly("output_address", &Command::output_address, "Where the output is written.")
        .readonly("input_addresses", &Command::input_addresses, "Where each input is read.")
        .readonly("arguments", &Command::arguments, "The kernel's argument words.")
        .def_property_readonly(
            "specialization",
            [](const Command& c) -> const SpecializationKey& { return *c.specialization; },
            py::return_value_policy::reference_internal, "The kernel selection.")
        .readonly("metadata", &Command::metadata, "Profiling key/value pairs.");

    using Step = LoweredTileStep;
    // step is kept in a variable because the three nested records are registered inside its Python
    // class through step.cls(), which makes them LoweredTileStep.Exchange, LoweredTileStep.Compute
    // and LoweredTileStep.IdleCompute.
    auto step = Record<Step>(m, "LoweredTileStep",
                             "One step of a tile program: an exchange row, a compute command "
                             "or an idle compute phase.");
    Record<Step::Exchange>(step.cls(), "Exchange", "The tile's stream for one exchange epoch.")
        .readonly("phase", &Step::Exchange::phase, "The exchange phase.")
        .readonly("epoch", &Step::Exchange::epoch, "The epoch within it.")
        .def_property_readonly(
            "row",
            [](const Step::Exchange& e) -> py::object {
                // A row that tests false becomes None rather than an empty array.
                return e.row ? py::object(words(e.row.span())) : py::none();
            },
            "The stream as a uint32 array.");
    Record<Step::Compute>(step.cls(), "Compute", "A compute command of the tile.")
        .def_property_readonly(
            "command", [](const Step::Compute& c) { return c.command; },
            py::return_value_policy::reference_internal, "The resolved command.");
    Record<Step::IdleCompute>(step.cls(), "IdleCompute", "A compute phase the tile sits out.")
        .readonly("op", &Step::IdleCompute::op, "The phase's operation.")
        .readonly("phase", &Step::IdleCompute::phase, "The compute phase.");
    step.def_property_readonly(
            "kind",
            [](const Step& s) {
                // The tests run in this order, so a step is reported as Exchange whenever
                // exchange() yields a value. It is reported as IdleCompute only when neither
                // exchange() nor compute() does.
                return s.exchange() ? "Exchange" : s.compute() ? "Compute" : "IdleCompute";
            },
            "\"Exchange\", \"Compute\" or \"IdleCompute\".")
        // Steps are decoded into copies that point into the program's storage as the step
        // does, so each copy keeps the step, and with it its program, alive.
        .def_property_readonly(
            "exchange",
            py::cpp_function([](const Step& s) { return s.exchange(); }, py::keep_alive<0, 1>()),
            "The exchange step, or None.")
        .def_property_readonly(
            "compute",
            py::cpp_function([](const Step& s) { return s.compute(); }, py::keep_alive<0, 1>()),
            "The compute step, or None.")
        .def_property_readonly(
            "idle_compute", [](const Step& s) { return s.idle_compute(); },
            "The idle step, or None.");
    bind_list_view<Step>(m, "LoweredTileStepList");

    Record<LoweredTileProgram>(m, "LoweredTileProgram", "The ordered steps of one tile.")
        .readonly("tile", &LoweredTileProgram::tile, "The tile.")
        .def_property_readonly(
            "steps",
            [](py::object self) {
                return view(self, self.cast<const LoweredTileProgram&>().steps);
            },
            "The steps, in phase order.");
}

void bind_schedule_lowering(py::module_& m) {
    // reinterpret_borrow fetches the Schedule class already registered on m without creating a new
    // one. bind_schedule must therefore have run first; otherwise the attribute lookup raises at
    // import.
    auto schedule = py::reinterpret_borrow<py::class_<Schedule>>(m.attr("Schedule"));
    schedule
        .def(
            "lower_exchanges",
            [](const Schedule& s, const Topology& topology) {
                // The lambda captures s and topology by reference, which is sound because
                // without_gil runs it and returns its result before this frame ends.
                return unwrap(without_gil([&] { return s.lower_exchanges(topology); }));
            },
            py::arg("topology") = Topology::brisa(),
            "Returns every exchange phase lowered for `topology` (default: the brisa card), in\n"
            "phase order. Raises CompileError. Releases the GIL.")
        .def(
            "lower_tile_programs",
            [](const Schedule& s, const Topology& topology) {
                return unwrap(without_gil([&] { return s.lower_tile_programs(topology); }));
            },
            py::arg("topology") = Topology::brisa(),
            "Returns one program per tile, every address resolved. Raises CompileError.\n"
            "Releases the GIL.")
        .def(
            "lower",
            [](const Schedule& s, const Topology& topology) {
                // One library call produces both results. Each vector is then moved into its own
                // py::cast, so neither is copied on the way into the tuple.
                LoweredSchedule lowered = unwrap(without_gil([&] { return s.lower(topology); }));
                return py::make_tuple(py::cast(std::move(lowered.exchange_phases)),
                                      py::cast(std::move(lowered.tile_programs)));
            },
            py::arg("topology") = Topology::brisa(),
            "Returns (exchange phases, tile programs), as lower_exchanges() and\n"
            "lower_tile_programs() do, lowering the exchanges once for both. Raises\n"
            "CompileError. Releases the GIL.");
}

}  // namespace

// Topology is bound first because bind_schedule_lowering uses Topology::brisa() as a default
// argument, and pybind11 converts that default to a Python object when the method is defined.
void bind_lowering(py::module_& m) {
    bind_topology(m);
    bind_exchange_records(m);
    bind_program_records(m);
    bind_schedule_lowering(m);
}

}  // namespace tarn::python
