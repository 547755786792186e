// JSON export and import of schedules, and export of lowered exchanges and tile programs.
#include <string>
#include <tarn/json.hpp>
#include <vector>

#include "bindings.hpp"

namespace tarn::python {

// Exposes the schedule JSON format to Python as two module constants, the format name and its
// version, and three functions that wrap the library's serialisers. The two writers run the
// library call with the GIL released and return its text unchanged. schedule_from_json also passes
// the result through unwrap, which turns a failed parse into a raised CompileError.
// schedule_from_json accepts text from either writer but returns only the schedule, so it does not
// hand back the exchange phases and tile programs that lowered_schedule_to_json adds.
void bind_json(py::module_& m) {
    m.attr("SCHEDULE_JSON_FORMAT") = std::string(SCHEDULE_JSON_FORMAT);
    m.attr("SCHEDULE_JSON_VERSION") = SCHEDULE_JSON_VERSION;

    m.def(
        "schedule_to_json",
        [](const Schedule& schedule) {
            return without_gil([&] { return schedule_to_json(schedule); });
        },
        py::arg("schedule"),
        "Returns `schedule` as a JSON document: keys in a fixed order, one element of each\n"
        "top-level list per line, so equal schedules give identical text. Releases the GIL.");
    m.def(
        "lowered_schedule_to_json",
        [](const Schedule& schedule, const std::vector<LoweredExchangePhase>& exchange_phases,
           const std::vector<LoweredTileProgram>& tile_programs) {
            return without_gil(
                [&] { return lowered_schedule_to_json(schedule, exchange_phases, tile_programs); });
        },
        py::arg("schedule"), py::arg("exchange_phases"), py::arg("tile_programs"),
        "Returns schedule_to_json(schedule) followed by \"exchange_phases\" and\n"
        "\"tile_programs\" (as returned by Schedule.lower_exchanges() and\n"
        "Schedule.lower_tile_programs()). Releases the GIL.");
    m.def(
        "schedule_from_json",
        [](const std::string& text) {
            return unwrap(without_gil([&] { return schedule_from_json(text); }));
        },
        py::arg("text"),
        "Returns the schedule held by a document written by schedule_to_json or\n"
        "lowered_schedule_to_json. Raises CompileError (Graph \"schedule JSON: ...\" naming\n"
        "the first fault). Releases the GIL.");
}

}  // namespace tarn::python
