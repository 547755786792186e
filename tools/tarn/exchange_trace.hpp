// The --trace file: the schedule as a timeline in Chrome trace event format.
//
// One track per tile shown. Phases follow each other on one clock: an exchange phase lasts
// its horizon in exchange cycles and holds, nested, one slice per send or receive of the
// tile in its time slot; a compute phase is a slice of one unit named by the tile's kernel
// ("idle" when the tile has none). Timestamps are cycles written as microseconds, the
// format's only unit.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tarn/lowering.hpp"
#include "tarn/schedule.hpp"

namespace tarn::tool {

// Returns the trace document; `tiles` ascending, each below the schedule's tile count.
std::string exchange_trace_json(const Schedule& schedule,
                                std::span<const LoweredExchangePhase> exchange_phases,
                                std::span<const std::uint16_t> tiles, const std::string& title);

}  // namespace tarn::tool
