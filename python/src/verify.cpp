// The schedule verifier: every hazard a schedule would run into, as records.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tarn/verify.hpp>

#include "bindings.hpp"

namespace tarn::python {

// Registers HazardKind with its display names, then the records a hazard is made of (ByteRange,
// HazardSubject and Hazard). It then registers VerifyOptions and finally verify_schedule, which
// returns Hazard records.
void bind_verify(py::module_& m) {
    py::enum_<HazardKind> kind(m, "HazardKind", "What a hazard is.");
    // Each kind's Python name is looked up by its numeric value in names[]. This works only while
    // the enumerators count up from 0 in exactly this order, so a new kind needs entries in both
    // lists at the same position.
    for (const HazardKind k :
         {HazardKind::TileOutOfRange, HazardKind::OutsideSram, HazardKind::StagingOutsideWindow,
          HazardKind::StagingPhaseInvalid, HazardKind::InvalidTransfer, HazardKind::DuplicateSend,
          HazardKind::TransferTooLarge, HazardKind::MissingSource, HazardKind::SourceTooSmall,
          HazardKind::MissingStaging, HazardKind::StagingTooSmall, HazardKind::MissingInput,
          HazardKind::MissingOutput, HazardKind::DeadRead, HazardKind::DeadWrite,
          HazardKind::Clobber, HazardKind::WriteConflict}) {
        // Python names the values as C++ does; their display names stay on .display.
        constexpr const char* names[] = {"TileOutOfRange",
                                         "OutsideSram",
                                         "StagingOutsideWindow",
                                         "StagingPhaseInvalid",
                                         "InvalidTransfer",
                                         "DuplicateSend",
                                         "TransferTooLarge",
                                         "MissingSource",
                                         "SourceTooSmall",
                                         "MissingStaging",
                                         "StagingTooSmall",
                                         "MissingInput",
                                         "MissingOutput",
                                         "DeadRead",
                                         "DeadWrite",
                                         "Clobber",
                                         "WriteConflict"};
        kind.value(names[static_cast<std::size_t>(k)], k);
    }
    // hazard_kind_name's result is copied into a std::string before being handed to Python.
    kind.def_property_readonly(
        "display", [](HazardKind k) { return std::string(hazard_kind_name(k)); },
        "The display name, such as \"write conflict\".");

    // Read-only like every result record; built whole from keyword arguments instead, each
    // defaulting to the C++ field.
    Record<ByteRange>(m, "ByteRange", "SRAM bytes [begin, end).")
        .def(py::init([](std::uint64_t begin, std::uint64_t end) {
                 // Half-open: begin == end, as in the default 0 and 0, is an empty range.
                 return ByteRange{begin, end};
             }),
             py::kw_only(), py::arg("begin") = 0, py::arg("end") = 0,
             "Takes fields as keyword arguments; defaults: 0 each.")
        .readonly("begin", &ByteRange::begin, "The first byte.")
        .readonly("end", &ByteRange::end, "One past the last byte.");

    Record<HazardSubject>(m, "HazardSubject", "One party to a hazard.")
        .def(py::init([](TensorId tensor, ByteRange bytes, std::optional<std::size_t> allocation) {
                 // None in Python is stored as the NO_ALLOCATION sentinel, and the allocation
                 // property turns that sentinel back into None, so the two directions agree.
                 return HazardSubject{tensor, bytes, allocation.value_or(NO_ALLOCATION)};
             }),
             py::kw_only(), py::arg("tensor") = TensorId{}, py::arg("bytes") = ByteRange{},
             py::arg("allocation") = py::none(),
             "Takes fields as keyword arguments; defaults: tensor=0, bytes=ByteRange(), "
             "allocation=None.")
        .readonly("tensor", &HazardSubject::tensor, "The tensor.")
        .readonly("bytes", &HazardSubject::bytes, "The bytes involved.")
        .def_property_readonly(
            "allocation",
            [](const HazardSubject& s) -> py::object {
                // Any value other than the sentinel is an index into Schedule.allocations.
                return s.allocation == NO_ALLOCATION ? py::none() : py::cast(s.allocation);
            },
            "The position of its allocation in Schedule.allocations, or None.");

    Record<Hazard>(m, "Hazard", "Something a schedule would read dead or overwrite live.")
        .def(py::init([](HazardKind hazard_kind, std::uint16_t tile,
                         std::optional<std::uint16_t> peer_tile, std::optional<std::size_t> phase,
                         HazardSubject subject, std::optional<HazardSubject> other,
                         std::uint64_t detail) {
                 // Default-constructed first, then every field is assigned. The kind default
                 // HazardKind{} is the enumerator with value 0, the first one registered above.
                 Hazard hazard;
                 hazard.kind = hazard_kind;
                 hazard.tile = tile;
                 hazard.peer_tile = peer_tile;
                 hazard.phase = phase;
                 hazard.subject = subject;
                 hazard.other = other;
                 hazard.detail = detail;
                 return hazard;
             }),
             py::kw_only(), py::arg("kind") = HazardKind{}, py::arg("tile") = 0,
             py::arg("peer_tile") = py::none(), py::arg("phase") = py::none(),
             py::arg("subject") = HazardSubject{}, py::arg("other") = py::none(),
             py::arg("detail") = 0,
             "Takes fields as keyword arguments; defaults: the first kind, tile=0, "
             "peer_tile=None, phase=None, subject=HazardSubject(), other=None, detail=0.")
        .readonly("kind", &Hazard::kind, "What it is.")
        .readonly("tile", &Hazard::tile, "The tile whose memory or command is at fault.")
        .readonly("peer_tile", &Hazard::peer_tile, "A transfer's other tile, or None.")
        .readonly("phase", &Hazard::phase, "The phase of the read or write, or None.")
        .readonly("subject", &Hazard::subject, "The reader, writer or malformed item.")
        .readonly("other", &Hazard::other, "The allocation clobbered or too small, or None.")
        .readonly("detail", &Hazard::detail, "A number the kind explains, else 0.")
        .def("__str__", [](const Hazard& h) { return to_string(h); });

    // Unlike the other records, VerifyOptions is bound with field rather than readonly.
    Record<VerifyOptions>(m, "VerifyOptions", "The limits a verified schedule must keep.")
        .field("sram_limit", &VerifyOptions::sram_limit, "Allocations end at or below this.")
        .field("exchange_base", &VerifyOptions::exchange_base, "First byte of the window.")
        .field("exchange_limit", &VerifyOptions::exchange_limit, "One past its last byte.")
        .field("max_hazards", &VerifyOptions::max_hazards, "At most this many are returned.")
        .keyword_init();

    m.def(
        "verify_schedule",
        [](const Schedule& schedule, const VerifyOptions& options) {
            // schedule is captured by reference and options by value while the GIL is released for
            // the whole verification. The returned hazards become Python objects only when this
            // lambda hands its result back to pybind11.
            return without_gil([&schedule, options] { return verify_schedule(schedule, options); });
        },
        py::arg("schedule"), py::arg("options") = VerifyOptions{},
        "Returns the hazards of `schedule` in a deterministic order, at most\n"
        "options.max_hazards of them; an empty list means the schedule is sound. Releases\n"
        "the GIL.");
}

}  // namespace tarn::python
