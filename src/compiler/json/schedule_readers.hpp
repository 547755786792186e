// The two readers behind schedule_from_json, declared apart so that tests can hold one
// against the other.
#pragma once

#include <optional>
#include <string_view>

#include "tarn/error.hpp"
#include "tarn/schedule.hpp"

namespace tarn::json_detail {

// Reads the schedule straight from a validating parser, without a tree of its own. Returns
// nullopt at anything the checked reader would report, or might read differently (a key
// given twice, a byte order mark, nesting deeper than the parser's limit): it names no
// faults, and every schedule it returns is the one read_schedule_checked returns.
[[nodiscard]] std::optional<Schedule> read_schedule_fast(std::string_view text);

// Reads the schedule through a document tree, checking every field, and names the first
// fault with its place. The only source of import error texts.
[[nodiscard]] Result<Schedule> read_schedule_checked(std::string_view text);

}  // namespace tarn::json_detail
