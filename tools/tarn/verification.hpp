// Checking a schedule before it is lowered. The one place that knows whether the library
// has a schedule verifier, so wiring one in changes this file alone.
#pragma once

#include <string>

#include "tarn/schedule.hpp"

namespace tarn::tool {

struct Verification {
    // The summary's "verification:" line.
    std::string summary;
    // False when the schedule was found faulty; the program then exits non-zero.
    bool passed{true};
};

// Returns the verdict on `schedule`.
Verification verify(const Schedule& schedule);

}  // namespace tarn::tool
