// Whole encoder blocks and stacks of them planned from the composing planners.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn/encoder_block.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/lowering.hpp"
#include "tarn/verify.hpp"

namespace tarn {
namespace {

std::string hazards_of(const Schedule& schedule) {
    std::string text;
    for (const Hazard& hazard : verify_schedule(schedule)) {
        text += to_string(hazard) + "\n";
    }
    return text;
}

TEST(EncoderBlock, SmallBlockVerifiesAndLowers) {
    EncoderBlockConfig config;
    auto plan = plan_encoder_block_f16(config);
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_EQ(hazards_of(plan->schedule), "");
    auto lowered = plan->schedule.lower(exchange::Topology::brisa());
    ASSERT_TRUE(lowered) << lowered.error().to_string();
}

}  // namespace
}  // namespace tarn
