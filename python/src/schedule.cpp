// Read access to schedules: layouts, phases with their commands and transfers, and SRAM
// allocations, the latter also as one numpy structured array.
//
// A Schedule is immutable from Python. Its records are handed out by reference into the
// schedule (kept alive by whoever holds them), so reading a million allocations copies
// nothing until asked to. Every record is built whole from keyword arguments instead, each
// defaulting to the value-initialised C++ field, so a schedule (and anything a composer
// reads, such as the blocks it converts) can be written by hand.
#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tarn/schedule.hpp>
#include <vector>

#include "bindings.hpp"

namespace tarn::python {

namespace {

// One row of Schedule.allocations_array(). Ordered for a compact row without padding
// holes; numpy lists the fields in this order.
struct AllocationRow {
    std::uint64_t tensor;
    std::uint64_t live_from;
    std::uint64_t live_until;
    // The exchange phase that fills a staging allocation; 0 for a Home allocation.
    std::uint64_t staging_phase;
    std::uint32_t address;
    std::uint32_t size;
    // tile and the two 32-bit fields keep the widths the Allocation constructor takes. tensor and
    // the phase fields are widened to 64 bits.
    std::uint16_t tile;
    // Needed beside staging_phase, since a buffer staged in exchange phase 0 and a Home allocation
    // both carry staging_phase 0. Only this flag tells the two apart.
    bool staging;
};

// Builds one numpy structured array of allocations.size() rows, then fills it with one row per
// allocation in list order, so three allocations give a three-row array and an empty schedule
// gives a zero-length array. The array is created while the GIL is held, because creating it makes
// a Python object. The loop only writes plain values into the array's buffer and reads the C++
// vector, so it can run with the GIL released.
py::array_t<AllocationRow> allocations_array(const Schedule& schedule) {
    const std::vector<Allocation>& allocations = schedule.allocations;
    // Sized up front: the loop writes rows[i] for every index below allocations.size() and never
    // grows the array.
    py::array_t<AllocationRow> array(static_cast<py::ssize_t>(allocations.size()));
    // Raw pointer to the array's rows, laid out as AllocationRow. The dtype registered by
    // PYBIND11_NUMPY_DTYPE is what makes numpy read them with the same field offsets.
    AllocationRow* rows = array.mutable_data();
    // The lambda's result is discarded; only its writes into rows matter.
    without_gil([&] {
        for (std::size_t i = 0; i < allocations.size(); ++i) {
            const Allocation& a = allocations[i];
            // A null pointer marks a Home allocation: the row then gets staging_phase 0 and
            // staging false. A non-null pointer gives its phase and true.
            const auto* staging = a.kind.staging();
            // Designated initializers must follow AllocationRow's declaration order. Reordering
            // the struct therefore means reordering this initializer and the PYBIND11_NUMPY_DTYPE
            // field list together.
            rows[i] = AllocationRow{.tensor = a.tensor.value,
                                    .live_from = a.live_from,
                                    .live_until = a.live_until,
                                    .staging_phase = staging ? staging->phase : 0,
                                    .address = a.address,
                                    .size = a.size,
                                    .tile = a.tile,
                                    .staging = staging != nullptr};
        }
        return 0;
    });
    return array;
}

// Kernel and role names are labels in C++; Python sees plain strings.
py::str label_text(const Label& label) {
    // Builds the string from the view's pointer and length, so it needs no terminating nul. The
    // bytes are decoded as UTF-8, and a decoding failure raises in Python.
    return py::str(label.view().data(), label.view().size());
}

}  // namespace

// Registration order matters: pybind11 converts argument defaults such as SpecializationKey{} and
// AllocationKind{} when a constructor is defined. Every record type used as a default or parameter
// is therefore bound before the records whose constructors take it.
void bind_schedule(py::module_& m) {
    // Exposed so Python can pass the same sentinel as live_until that C++ uses for storage that
    // never ends.
    m.attr("LIVE_FOREVER") = LIVE_FOREVER;

    py::enum_<Sharding>(m, "Sharding", "How a tensor is spread over its tiles.")
        .value("Replicated", Sharding::Replicated)
        .value("Rows", Sharding::Rows)
        .value("Columns", Sharding::Columns)
        .value("Heads", Sharding::Heads);

    // tiles is taken by value and moved into the Layout, so the Python list is converted once.
    Record<Layout>(m, "Layout", "The tiles a tensor lives on.")
        .def(py::init([](TensorId tensor, std::vector<std::uint16_t> tiles, Sharding sharding,
                         std::uint32_t alignment) {
                 return Layout{tensor, std::move(tiles), sharding, alignment};
             }),
             py::kw_only(), py::arg("tensor") = TensorId{},
             py::arg("tiles") = std::vector<std::uint16_t>{},
             py::arg("sharding") = Sharding::Replicated, py::arg("alignment") = 0,
             "Takes fields as keyword arguments; defaults: tensor=0, tiles=[], "
             "sharding=Replicated, alignment=0.")
        .readonly("tensor", &Layout::tensor, "The tensor.")
        .readonly("tiles", &Layout::tiles, "Its tiles, in share order.")
        .readonly("sharding", &Layout::sharding, "How it is split over them.")
        .readonly("alignment", &Layout::alignment, "The byte alignment of every share.");

    Record<Transfer>(m, "Transfer", "One tile-to-tile copy of an exchange phase.")
        .def(py::init([](std::uint16_t source_tile, std::uint16_t destination_tile, TensorId tensor,
                         std::uint32_t bytes) {
                 return Transfer{source_tile, destination_tile, tensor, bytes};
             }),
             py::kw_only(), py::arg("source_tile") = 0, py::arg("destination_tile") = 0,
             py::arg("tensor") = TensorId{}, py::arg("bytes") = 0,
             "Takes fields as keyword arguments; defaults: 0 each.")
        .readonly("source_tile", &Transfer::source_tile, "The sending tile.")
        .readonly("destination_tile", &Transfer::destination_tile, "The receiving tile.")
        .readonly("tensor", &Transfer::tensor, "The tensor whose share moves.")
        .readonly("bytes", &Transfer::bytes, "The bytes moved.");

    // operation and role arrive as Python strings and become Labels here. They are read back
    // through label_text, so both directions go through plain text.
    Record<SpecializationKey>(m, "SpecializationKey", "What selects and shapes a device kernel.")
        .def(py::init([](std::string operation, std::vector<std::size_t> shape,
                         std::uint8_t worker_count, std::string role, std::uint32_t alignment) {
                 return SpecializationKey{Label(std::move(operation)), std::move(shape),
                                          worker_count, Label(std::move(role)), alignment};
             }),
             py::kw_only(), py::arg("operation") = std::string(),
             py::arg("shape") = std::vector<std::size_t>{}, py::arg("worker_count") = 0,
             py::arg("role") = std::string(), py::arg("alignment") = 0,
             "Takes fields as keyword arguments; defaults: operation='', shape=[], "
             "worker_count=0, role='', alignment=0.")
        .def_property_readonly(
            "operation", [](const SpecializationKey& k) { return label_text(k.operation); },
            "The kernel name.")
        .readonly("shape", &SpecializationKey::shape, "The shape the kernel is built for.")
        .readonly("worker_count", &SpecializationKey::worker_count, "Worker contexts used.")
        .def_property_readonly(
            "role", [](const SpecializationKey& k) { return label_text(k.role); },
            "A descriptive role, empty when not retained.")
        .readonly("alignment", &SpecializationKey::alignment, "The operand alignment.");

    // inputs and arguments are copied into the command through their iterator ranges rather than
    // moved. specialization and metadata are moved.
    Record<KernelCommand>(m, "KernelCommand", "One kernel run on one tile in a compute phase.")
        .def(py::init([](std::uint16_t tile, TensorId output, std::vector<TensorId> inputs,
                         std::vector<std::uint32_t> arguments, SpecializationKey specialization,
                         CommandMetadata metadata) {
                 return KernelCommand{.tile = tile,
                                      .output = output,
                                      .inputs = {inputs.begin(), inputs.end()},
                                      .arguments = {arguments.begin(), arguments.end()},
                                      .specialization = std::move(specialization),
                                      .metadata = std::move(metadata)};
             }),
             py::kw_only(), py::arg("tile") = 0, py::arg("output") = TensorId{},
             py::arg("inputs") = std::vector<TensorId>{},
             py::arg("arguments") = std::vector<std::uint32_t>{},
             py::arg("specialization") = SpecializationKey{},
             py::arg("metadata") = CommandMetadata{},
             "Takes fields as keyword arguments; defaults: tile=0, output=0, inputs=[], "
             "arguments=[], specialization=SpecializationKey(), metadata={}.")
        .readonly("tile", &KernelCommand::tile, "The tile.")
        .readonly("output", &KernelCommand::output, "The tensor written.")
        .readonly("inputs", &KernelCommand::inputs, "The tensors read.")
        .readonly("arguments", &KernelCommand::arguments, "The kernel's argument words.")
        .readonly("specialization", &KernelCommand::specialization, "The kernel selection.")
        .readonly("metadata", &KernelCommand::metadata, "Profiling key/value pairs.");

    // Registered before Phase.Compute and Phase.Exchange, whose commands and transfers properties
    // return views over these element types.
    bind_list_view<KernelCommand>(m, "KernelCommandList");
    bind_list_view<Transfer>(m, "TransferList");

    // Phase is registered before its constructors exist so that Compute and Exchange can be nested
    // in its class as Phase.Compute and Phase.Exchange. Its own constructors, which take those
    // nested types, are added only once both are bound.
    auto phase = Record<Phase>(m, "Phase", "A compute or an exchange phase of a schedule.");
    Record<Phase::Compute>(phase.cls(), "Compute", "A compute phase: one command per tile.")
        .def(py::init([](OpId op, std::vector<KernelCommand> commands) {
                 return Phase::Compute{op, std::move(commands)};
             }),
             py::kw_only(), py::arg("op") = OpId{},
             py::arg("commands") = std::vector<KernelCommand>{},
             "Takes fields as keyword arguments; defaults: op=0, commands=[].")
        .readonly("op", &Phase::Compute::op, "The operation the phase computes.")
        .def_property_readonly(
            "commands",
            [](py::object self) { return view(self, self.cast<const Phase::Compute&>().commands); },
            "The kernel commands, in tile order as planned.");
    Record<Phase::Exchange>(phase.cls(), "Exchange", "An exchange phase: tile-to-tile copies.")
        .def(py::init([](std::vector<Transfer> transfers) {
                 return Phase::Exchange{std::move(transfers)};
             }),
             py::kw_only(), py::arg("transfers") = std::vector<Transfer>{},
             "Takes fields as keyword arguments; defaults: transfers=[].")
        .def_property_readonly(
            "transfers",
            [](py::object self) {
                // The view is made with self as its owner, so the list it returns reads the
                // transfers held by this Exchange rather than a copy.
                return view(self, self.cast<const Phase::Exchange&>().transfers);
            },
            "The transfers.");
    // A phase is one of the two kinds and has no default of its own: exactly one is named.
    phase
        .def(py::init([](std::optional<Phase::Compute> compute,
                         std::optional<Phase::Exchange> exchange) {
                 // Rejects both Phase() with neither argument and Phase(compute=c, exchange=e)
                 // with both: equal presence is exactly the invalid case.
                 if (compute.has_value() == exchange.has_value()) {
                     throw py::type_error("Phase() takes exactly one of compute= and exchange=");
                 }
                 // Only one optional holds a value here, so dereferencing the chosen one is valid.
                 return compute ? Phase(std::move(*compute)) : Phase(std::move(*exchange));
             }),
             py::kw_only(), py::arg("compute") = py::none(), py::arg("exchange") = py::none(),
             "Takes exactly one of compute= (a Phase.Compute) and exchange= (a Phase.Exchange).")
        // Also what lets a Phase.Compute or Phase.Exchange stand wherever a Phase is taken.
        .def(py::init([](Phase::Compute compute) { return Phase(std::move(compute)); }),
             py::arg("compute"), "Returns the compute phase as a Phase.")
        .def(py::init([](Phase::Exchange exchange) { return Phase(std::move(exchange)); }),
             py::arg("exchange"), "Returns the exchange phase as a Phase.")
        .def_property_readonly(
            "kind", [](const Phase& p) { return p.compute() ? "Compute" : "Exchange"; },
            "\"Compute\" or \"Exchange\".")
        .def_property_readonly(
            "compute", [](const Phase& p) { return p.compute(); },
            py::return_value_policy::reference_internal, "The compute phase, or None.")
        .def_property_readonly(
            "exchange", [](const Phase& p) { return p.exchange(); },
            py::return_value_policy::reference_internal, "The exchange phase, or None.");

    // These rely on the one-argument positional constructors above. They let a list such as
    // Schedule(phases=[Phase.Compute(...)]) be accepted without wrapping each element in Phase.
    py::implicitly_convertible<Phase::Compute, Phase>();
    py::implicitly_convertible<Phase::Exchange, Phase>();

    // None selects Home and any integer selects ExchangeStaging, so staging_phase=0 is a staging
    // buffer of phase 0, not Home.
    Record<AllocationKind>(m, "AllocationKind", "Home storage or an exchange landing buffer.")
        .def(py::init([](std::optional<std::size_t> staging_phase) {
                 return staging_phase
                            ? AllocationKind(AllocationKind::ExchangeStaging{*staging_phase})
                            : AllocationKind(AllocationKind::Home{});
             }),
             py::kw_only(), py::arg("staging_phase") = py::none(),
             "Home storage by default; staging_phase=p for a buffer filled in exchange phase p.")
        .def_property_readonly("is_home", &AllocationKind::is_home, "True for Home storage.")
        .def_property_readonly(
            "staging_phase",
            [](const AllocationKind& k) -> py::object {
                // Null for Home, which Python sees as None. Otherwise the staging phase is
                // returned as an integer.
                const auto* staging = k.staging();
                return staging ? py::cast(staging->phase) : py::none();
            },
            "The exchange phase that fills an ExchangeStaging buffer, else None.");

    Record<Allocation>(m, "Allocation", "SRAM bytes of one tensor share on one tile.")
        .def(py::init([](TensorId tensor, std::uint16_t tile, std::uint32_t address,
                         std::uint32_t size, std::size_t live_from, std::size_t live_until,
                         AllocationKind kind) {
                 // Aggregate initialisation by position: the argument order here must match the
                 // declaration order of Allocation's fields.
                 return Allocation{tensor, tile, address, size, live_from, live_until, kind};
             }),
             py::kw_only(), py::arg("tensor") = TensorId{}, py::arg("tile") = 0,
             py::arg("address") = 0, py::arg("size") = 0, py::arg("live_from") = 0,
             py::arg("live_until") = 0, py::arg("kind") = AllocationKind{},
             "Takes fields as keyword arguments; defaults: tensor=0, tile=0, address=0, size=0, "
             "live_from=0, live_until=0 (pass LIVE_FOREVER for storage that never ends), "
             "kind=AllocationKind() (Home).")
        .readonly("tensor", &Allocation::tensor, "The tensor.")
        .readonly("tile", &Allocation::tile, "The tile.")
        .readonly("address", &Allocation::address, "The first byte.")
        .readonly("size", &Allocation::size, "The bytes.")
        .readonly("live_from", &Allocation::live_from, "The first phase it is live in.")
        .readonly("live_until", &Allocation::live_until,
                  "One past the last phase it is live in; LIVE_FOREVER never ends.")
        .readonly("kind", &Allocation::kind, "Home or ExchangeStaging.")
        .def("end", &Allocation::end, "Returns the first byte after the allocation.");

    // The list views returned by Schedule.layouts, phases and allocations need these element
    // bindings in place first.
    bind_list_view<Layout>(m, "LayoutList");
    bind_list_view<Phase>(m, "PhaseList");
    bind_list_view<Allocation>(m, "AllocationList");

    // Registers AllocationRow's numpy dtype with fields listed in struct order. This must happen
    // before allocations_array is first called, since array_t<AllocationRow> looks this dtype up.
    PYBIND11_NUMPY_DTYPE(AllocationRow, tensor, live_from, live_until, staging_phase, address, size,
                         tile, staging);

    Record<Schedule>(m, "Schedule",
                     "A bulk-synchronous program: layouts, phases and SRAM allocations.\n\n"
                     "Read-only from Python; composing functions return new schedules.")
        .def(py::init([](std::uint16_t tile_count, std::vector<Layout> layouts,
                         std::vector<Phase> phases, std::vector<Allocation> allocations,
                         std::map<std::uint16_t, std::uint32_t> peak_sram) {
                 // The Python keyword order differs from the struct, but designated initializers
                 // must follow Schedule's declaration order: layouts, phases, allocations,
                 // tile_count, peak_sram.
                 return Schedule{.layouts = std::move(layouts),
                                 .phases = std::move(phases),
                                 .allocations = std::move(allocations),
                                 .tile_count = tile_count,
                                 .peak_sram = std::move(peak_sram)};
             }),
             py::kw_only(), py::arg("tile_count") = 0, py::arg("layouts") = std::vector<Layout>{},
             py::arg("phases") = std::vector<Phase>{},
             py::arg("allocations") = std::vector<Allocation>{},
             py::arg("peak_sram") = std::map<std::uint16_t, std::uint32_t>{},
             "Takes fields as keyword arguments; defaults: an empty schedule of 0 tiles "
             "(tile_count=0, layouts=[], phases=[], allocations=[], peak_sram={}).")
        .readonly("tile_count", &Schedule::tile_count, "The tiles the program runs on.")
        .def_property_readonly(
            "layouts",
            [](py::object self) { return view(self, self.cast<const Schedule&>().layouts); },
            "The tensor layouts.")
        .def_property_readonly(
            "phases",
            [](py::object self) { return view(self, self.cast<const Schedule&>().phases); },
            "The phases, in execution order.")
        .def_property_readonly(
            "allocations",
            [](py::object self) { return view(self, self.cast<const Schedule&>().allocations); },
            "The SRAM allocations, in creation order.")
        .def_property_readonly(
            "peak_sram", [](const Schedule& s) { return s.peak_sram; },
            "Peak SRAM bytes per tile, as a dict tile -> bytes.")
        .def("allocations_array", &allocations_array,
             "Returns the allocations as one numpy structured array, one row per allocation in\n"
             "list order, with fields tensor, live_from, live_until, staging_phase (0 for\n"
             "Home), address, size, tile and staging (True for ExchangeStaging).");

    // Both ranges are half-open, so [2, 5) and [5, 7) share no phase, while [2, 6) and [5, 7)
    // share phase 5.
    m.def("lifetimes_overlap", &lifetimes_overlap, py::arg("a_start"), py::arg("a_end"),
          py::arg("b_start"), py::arg("b_end"),
          "Returns True when the phase ranges [a_start, a_end) and [b_start, b_end) share a "
          "phase.");
    m.def("align_u32", &align_u32, py::arg("value"), py::arg("alignment"),
          "Returns the smallest multiple of `alignment` not below `value`, saturating at "
          "0xffffffff.");
}

}  // namespace tarn::python
