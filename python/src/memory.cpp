// TARN21 SRAM: address constants, arenas, regions and the memory policies that composing
// planners take.
#include <cstddef>
#include <cstdint>
#include <tarn/memory.hpp>
#include <vector>

#include "bindings.hpp"

namespace tarn::python {

// Exposes the TARN21 SRAM layout to Python: address bounds as module constants, MemoryArena as a
// byte range, region and placement enums, and the arena helper that maps a region and bounds to an
// arena. It also binds the two records a composing planner takes, ResidentTileAssignment and
// MemoryPolicy. A MemoryPolicy can be built field by field from arenas and an assignment and then
// checked with validate, or through tarn21, which derives and checks the arenas from two region
// orders in one call. Library failures come back through unwrap as CompileError.
void bind_memory(py::module_& m) {
    m.attr("TARN21_INTERLEAVED_MEMORY_BASE") = TARN21_INTERLEAVED_MEMORY_BASE;
    m.attr("TARN21_INTERLEAVED_MEMORY_LIMIT") = TARN21_INTERLEAVED_MEMORY_LIMIT;
    m.attr("TARN21_DATA_LIMIT") = TARN21_DATA_LIMIT;
    m.attr("TARN21_EXCHANGE_WINDOW_BASE") = TARN21_EXCHANGE_WINDOW_BASE;
    m.attr("TARN21_EXCHANGE_WINDOW_LIMIT") = TARN21_EXCHANGE_WINDOW_LIMIT;

    // usable is false for an empty range: base 256 with limit 256 gives False, as does any base
    // above its limit.
    Record<MemoryArena>(m, "MemoryArena", "The SRAM bytes [base, limit) of every tile.")
        .field("base", &MemoryArena::base, "The first byte.")
        .field("limit", &MemoryArena::limit, "One past the last byte.")
        .keyword_init()
        .def("usable", &MemoryArena::usable, "Returns True when base < limit.");

    py::enum_<Tarn21MemoryRegion>(m, "Tarn21MemoryRegion", "A region of TARN21 tile SRAM.")
        .value("OrdinaryLow", Tarn21MemoryRegion::OrdinaryLow)
        .value("Interleaved", Tarn21MemoryRegion::Interleaved)
        .value("OrdinaryHigh", Tarn21MemoryRegion::OrdinaryHigh);

    py::enum_<MemoryPlacement>(m, "MemoryPlacement", "Search direction of a placement.")
        .value("Low", MemoryPlacement::Low)
        .value("High", MemoryPlacement::High);

    m.def("arena", &arena, py::arg("region"), py::arg("ordinary_low_base"), py::arg("data_limit"),
          "Returns the arena of `region` for the given bounds.");

    using Assignment = ResidentTileAssignment;
    // Each static constructor wraps one alternative of the record's value variant; no other
    // constructor is bound here.
    Record<Assignment>(m, "ResidentTileAssignment",
                       "How a composing planner spreads resident storage over tiles.")
        .def_static(
            "Balanced", [] { return Assignment{Assignment::Balanced{}}; },
            "Rotate tiles to minimise per-tile resident load over all allocations.")
        .def_static(
            "Fixed", [] { return Assignment{Assignment::Fixed{}}; }, "Keep the tiles as planned.")
        .def_static(
            "WindowBalanced",
            [](std::size_t start) { return Assignment{Assignment::WindowBalanced{start}}; },
            py::arg("allocation_start"),
            "As Balanced, counting only allocations from `allocation_start` on.")
        .def_property_readonly(
            "name",
            [](const Assignment& a) {
                // The table is indexed by the variant's alternative index, so its entries must
                // stay in the order of the alternatives; for example, index 2 yields
                // WindowBalanced.
                constexpr const char* names[] = {"Balanced", "Fixed", "WindowBalanced"};
                return names[a.value.index()];
            },
            "Balanced, Fixed or WindowBalanced.")
        .def_property_readonly(
            "allocation_start",
            [](const Assignment& a) -> py::object {
                // get_if yields null for Balanced and Fixed, which carry no start, so both give
                // None.
                const auto* window = std::get_if<Assignment::WindowBalanced>(&a.value);
                return window ? py::cast(window->allocation_start) : py::none();
            },
            "The first counted allocation of WindowBalanced, else None.");

    // validate's result is discarded after unwrap, so a valid policy makes the Python call return
    // None and only a failure is visible.
    Record<MemoryPolicy>(m, "MemoryPolicy",
                         "Which arenas hold resident and which transient storage.")
        .field("resident", &MemoryPolicy::resident, "Arenas for resident storage, in order.")
        .field("transient", &MemoryPolicy::transient, "Arenas for transient storage, in order.")
        .field("resident_tile_assignment", &MemoryPolicy::resident_tile_assignment,
               "How resident storage is spread over tiles.")
        .keyword_init()
        .def_static(
            "tarn21",
            [](std::uint32_t ordinary_low_base, std::uint32_t data_limit,
               const std::vector<Tarn21MemoryRegion>& resident_order,
               const std::vector<Tarn21MemoryRegion>& transient_order) {
                // unwrap turns rejected bounds into CompileError. A policy that passes comes back
                // with the Balanced assignment.
                return unwrap(MemoryPolicy::tarn21(ordinary_low_base, data_limit, resident_order,
                                                   transient_order));
            },
            py::arg("ordinary_low_base"), py::arg("data_limit"), py::arg("resident_order"),
            py::arg("transient_order"),
            "Returns the checked policy over the regions of the two orders, Balanced; raises\n"
            "CompileError (Memory \"invalid allocatable TARN21 SRAM bounds\") otherwise.")
        .def(
            "validate", [](const MemoryPolicy& p) { unwrap(p.validate()); },
            "Raises CompileError (Memory \"invalid tile-memory policy\") for an empty list or\n"
            "an empty arena.");
}

}  // namespace tarn::python
