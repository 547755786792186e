// Checking a schedule before it is lowered: the one place the program asks the library's
// schedule verifier, so every subcommand reports hazards the same way.
#pragma once

#include <string>
#include <vector>

#include "tarn/schedule.hpp"

namespace tarn::tool {

struct Verification {
    // The summary's "verification:" line.
    std::string summary;
    // One line per hazard found, for standard error.
    std::vector<std::string> hazards;
    // False when the schedule was found faulty; the program then exits non-zero.
    bool passed{true};
    double ms{};
};

// Returns the verdict on `schedule`.
Verification verify(const Schedule& schedule);

}  // namespace tarn::tool
