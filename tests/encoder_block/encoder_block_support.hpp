// Shared checks of the encoder block tests: a composed schedule must verify clean and lower
// whole (exchanges and tile programs) on the brisa card.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn/exchange/topology.hpp"
#include "tarn/lowering.hpp"
#include "tarn/schedule.hpp"
#include "tarn/verify.hpp"

namespace tarn::encoder_block_test {

inline ::testing::AssertionResult sound(const Schedule& schedule) {
    std::vector<std::string> faults;
    for (const Hazard& hazard : verify_schedule(schedule)) {
        faults.push_back("hazard: " + to_string(hazard));
    }
    if (auto lowered = schedule.lower(exchange::Topology::brisa()); !lowered) {
        faults.push_back("does not lower: " + lowered.error().to_string());
    }
    if (faults.empty()) {
        return ::testing::AssertionSuccess();
    }
    auto failure = ::testing::AssertionFailure();
    for (const std::string& fault : faults) {
        failure << fault << "\n";
    }
    return failure;
}

}  // namespace tarn::encoder_block_test
