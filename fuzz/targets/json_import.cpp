// JSON import of arbitrary bytes, and what a caller does next with a schedule read from a
// file: export it again, verify it, lower it.
//
// The bytes are the document. Import answers exactly as the checked reader alone does (its
// fast reader only ever declines or agrees): a Graph error naming the place ("schedule
// JSON: ...") or a schedule that re-exports to text importing to an equal schedule and
// re-exporting byte for byte. A small imported schedule is then handed to the verifier and
// the lowering, which must answer (with hazards, an error or programs) however malformed
// it is; when it lowers, the export with the lowered records imports to the same schedule.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "compiler/json/schedule_readers.hpp"
#include "fuzz_input.hpp"
#include "schedule_checks.hpp"
#include "tarn/json.hpp"
#include "tarn/verify.hpp"

namespace {

// Keeps the verifier and the lowering of one input fast: they walk every tile and item.
bool small(const tarn::Schedule& schedule) {
    std::size_t items = schedule.allocations.size() + schedule.phases.size();
    for (const tarn::Phase& phase : schedule.phases) {
        if (const auto* compute = phase.compute()) {
            items += compute->commands.size();
        } else {
            items += phase.exchange()->transfers.size();
        }
    }
    return schedule.tile_count <= 64 && items <= 512;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto schedule = tarn::schedule_from_json(text);
    FUZZ_CHECK(tarn::schedule_from_json(text) == schedule);
    FUZZ_CHECK(tarn::json_detail::read_schedule_checked(text) == schedule);
    if (!schedule) {
        FUZZ_CHECK(schedule.error().is<tarn::CompileError::Graph>());
        FUZZ_CHECK(schedule.error().message().starts_with("schedule JSON: "));
        return 0;
    }
    const std::string exported = tarn::schedule_to_json(*schedule);
    const auto reimported = tarn::schedule_from_json(exported);
    FUZZ_CHECK(reimported.has_value());
    FUZZ_CHECK(*reimported == *schedule);
    FUZZ_CHECK(tarn::schedule_to_json(*reimported) == exported);
    if (!small(*schedule)) {
        return 0;
    }
    const auto hazards = tarn::verify_schedule(*schedule);
    FUZZ_CHECK(hazards.size() <= tarn::VerifyOptions{}.max_hazards);
    FUZZ_CHECK(tarn::verify_schedule(*schedule) == hazards);
    for (const tarn::Hazard& hazard : hazards) {
        FUZZ_CHECK(!tarn::to_string(hazard).empty());
    }
    if (!tarn::fuzz::check_lowering(*schedule, false)) {
        return 0;
    }
    const tarn::exchange::Topology& brisa = tarn::exchange::Topology::brisa();
    const auto exchanges = schedule->lower_exchanges(brisa);
    const auto programs = schedule->lower_tile_programs(brisa);
    const auto lowered =
        tarn::schedule_from_json(tarn::lowered_schedule_to_json(*schedule, *exchanges, *programs));
    FUZZ_CHECK(lowered.has_value());
    FUZZ_CHECK(*lowered == *schedule);
    return 0;
}
