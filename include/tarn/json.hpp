// JSON export and import of schedules, and export of lowered exchanges and tile programs.
//
// The files are for other front ends and for people: plain JSON, keys always in the same
// order, one element of each top-level list per line, so equal plans give byte-identical
// files and two plans diff line by line. Numbers are unsigned integers written in decimal
// (SRAM addresses included); a `live_until` that never ends is written as null. Text that
// is not valid UTF-8 is written with U+FFFD in place of each bad byte.
//
// Import reads back exactly what export writes: schedule_from_json(schedule_to_json(s))
// == s. Malformed text, a missing field, a value of the wrong type, an unknown kind or a
// number outside its field's range is reported as a Graph error naming the place in the
// file ("schedule JSON: phases[3].commands[0].tile: expected an integer from 0 to 65535").
// Fields that are not part of the format are ignored, so a file written with the lowered
// records can be imported as a schedule. Nothing here throws.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tarn/error.hpp"
#include "tarn/lowering.hpp"
#include "tarn/schedule.hpp"

namespace tarn {

// The value of the top-level "format" field of every file written here.
inline constexpr std::string_view SCHEDULE_JSON_FORMAT = "tarn-schedule";
// The value of the top-level "version" field; import refuses any other.
inline constexpr std::uint64_t SCHEDULE_JSON_VERSION = 1;

// Returns the schedule as a JSON document.
[[nodiscard]] std::string schedule_to_json(const Schedule& schedule);

// Returns the schedule as schedule_to_json does, followed by the top-level fields
// "exchange_phases" (every lowered exchange phase with its groups, rows and costs) and
// "tile_programs" (every tile's steps, rows written out word by word).
[[nodiscard]] std::string lowered_schedule_to_json(
    const Schedule& schedule, std::span<const LoweredExchangePhase> exchange_phases,
    std::span<const LoweredTileProgram> tile_programs);

// Returns the schedule held by a document written by schedule_to_json or
// lowered_schedule_to_json, or Graph "schedule JSON: …" naming the first fault found.
[[nodiscard]] Result<Schedule> schedule_from_json(std::string_view text);

}  // namespace tarn
