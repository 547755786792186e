// The short summary every subcommand prints: what the plan uses, moves and costs.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "figures.hpp"
#include "tarn/lowering.hpp"

namespace tarn::tool {

struct Timings {
    // What produced the schedule: "planning" or "reading".
    std::string made_by;
    double made_ms{};
    // Exchange phases and tile programs, lowered together.
    double lowering_ms{};
};

struct SummaryInput {
    std::string title;
    const PlanFigures& figures;
    // Empty when lowering failed.
    std::optional<std::span<const LoweredExchangePhase>> exchange_phases;
    std::string verification;
    Timings timings;
};

// Returns the summary text, one figure per line.
std::string format_summary(const SummaryInput& input);

}  // namespace tarn::tool
