/*
 * Runs the library's schedule verifier with default options, times it, and turns the hazards into
 * the summary line plus one text line per hazard for standard error. The schedule passes exactly
 * when no hazard is found.
 */
#include "verification.hpp"

#include <fmt/format.h>

#include <chrono>

#include "tarn/verify.hpp"

namespace tarn::tool {

Verification verify(const Schedule& schedule) {
    const auto start = std::chrono::steady_clock::now();
    const VerifyOptions options;
    const std::vector<Hazard> hazards = verify_schedule(schedule, options);
    Verification verdict;
    verdict.ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    verdict.passed = hazards.empty();
    if (hazards.empty()) {
        verdict.summary = fmt::format("clean, no hazards ({:.1f} ms)", verdict.ms);
        return verdict;
    }
    // The verifier stops at max_hazards, so a full list means there may be more.
    verdict.summary = fmt::format(
        "{}{} hazard{}, first: {}", hazards.size() == options.max_hazards ? "at least " : "",
        hazards.size(), hazards.size() == 1 ? "" : "s", to_string(hazards.front()));
    // Every hazard is kept for standard error, while the summary names only the first, as in "3
    // hazards, first: ...".
    for (const Hazard& hazard : hazards) {
        verdict.hazards.push_back(to_string(hazard));
    }
    return verdict;
}

}  // namespace tarn::tool
