// The layer every subcommand ends in: verify, lower, summarise and write the outputs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "options.hpp"
#include "tarn/schedule.hpp"

namespace tarn::tool {

struct PlannedSchedule {
    // The summary's first line, naming what was planned.
    std::string title;
    Schedule schedule;
    // "planning" or "reading", and how long it took.
    std::string made_by;
    double made_ms{};
};

// Verifies and lowers `planned` for the brisa card, prints the summary on standard output
// and writes the files `options` asks for. Returns the process exit status: 0, or 1 after
// printing the error (the library's own text for a failed lowering) on standard error.
// A --json file also holds `plan_record` (JSON text: how the schedule was planned) as the
// top-level member "plan", unless it is empty.
int report_plan(const PlannedSchedule& planned, const OutputOptions& options,
                std::string_view plan_record = {});

// Prints `error` (a library error's displayed text, or the program's own) on standard error
// and returns the failing exit status.
int fail(const std::string& error);

// Returns the milliseconds since `start`.
double elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace tarn::tool
