// The closing checks every composer test runs on a schedule it produced: the verifier finds
// nothing and the schedule lowers on the brisa card. Shared so that every area reports a
// failure in the same words.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn/exchange/topology.hpp"
#include "tarn/schedule.hpp"
#include "tarn/verify.hpp"

namespace tarn::test_support {

// Appends one line per hazard the verifier finds and, when the schedule does not lower to
// tile programs on the brisa card, the reason.
inline void append_verifier_and_lowering_faults(const Schedule& schedule,
                                                std::vector<std::string>& faults) {
    for (const Hazard& hazard : verify_schedule(schedule)) {
        faults.push_back("hazard: " + to_string(hazard));
    }
    const auto programs = schedule.lower_tile_programs(exchange::Topology::brisa());
    if (!programs) {
        faults.push_back("does not lower: " + programs.error().to_string());
    }
}

// Succeeds when `faults` is empty, listing them otherwise.
inline ::testing::AssertionResult no_faults(const std::vector<std::string>& faults) {
    if (faults.empty()) {
        return ::testing::AssertionSuccess();
    }
    auto failure = ::testing::AssertionFailure();
    for (const std::string& fault : faults) {
        failure << fault << "\n";
    }
    return failure;
}

}  // namespace tarn::test_support
