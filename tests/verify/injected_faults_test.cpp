// Faults injected into real plans: storage moved onto a live neighbour, lifetimes cut short.
// The plans verify clean as planned, so whatever is found comes from the fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tarn/compile.hpp"
#include "tarn/encoder.hpp"
#include "tarn/gemm.hpp"
#include "tarn/verify.hpp"

namespace tarn {
namespace {

Schedule compiled_encoder() {
    auto graph = encoder_graph(EncoderConfig{});
    EXPECT_TRUE(graph.has_value());
    auto schedule = compile(*graph, CompilerOptions{});
    EXPECT_TRUE(schedule.has_value());
    return *schedule;
}

BlockedGemmPlan small_gemm() {
    const auto row_block = choose_gemm_row_block_for(128, 32, 256, 64, 4, GemmDataType::F32{});
    EXPECT_TRUE(row_block.has_value());
    auto plan = plan_blocked_gemm(BlockedGemmConfig{.rows = 128,
                                                    .inner_dimension = 128,
                                                    .columns = 256,
                                                    .block_dimension = 64,
                                                    .inner_block_dimension = 32,
                                                    .row_block_dimension = row_block.value_or(0),
                                                    .tile_count = 4,
                                                    .data_base = 0xa0000,
                                                    .data_limit = 0xe8000,
                                                    .data_type = GemmDataType::F32{},
                                                    .retain_profile_metadata = false});
    EXPECT_TRUE(plan.has_value());
    return *plan;
}

// Returns the position of the first allocation of `tensor` on `tile`.
std::size_t position_of(const Schedule& schedule, std::size_t tensor, std::uint16_t tile) {
    auto found = std::ranges::find_if(schedule.allocations, [&](const Allocation& a) {
        return a.tensor.value == tensor && a.tile == tile;
    });
    EXPECT_NE(found, schedule.allocations.end());
    return static_cast<std::size_t>(found - schedule.allocations.begin());
}

// Returns true when a hazard of `kind` names allocation `subject` (and `other`, if given).
bool found(const std::vector<Hazard>& hazards, HazardKind kind, std::size_t subject,
           std::optional<std::size_t> other = std::nullopt) {
    return std::ranges::any_of(hazards, [&](const Hazard& hazard) {
        return hazard.kind == kind && hazard.subject.allocation == subject &&
               (!other || (hazard.other && hazard.other->allocation == *other));
    });
}

TEST(InjectedFaults, PlansVerifyCleanAsPlanned) {
    EXPECT_EQ(verify_schedule(compiled_encoder()), std::vector<Hazard>{});
    EXPECT_EQ(verify_schedule(small_gemm().schedule), std::vector<Hazard>{});
}

// The encoder's residual add reads its input (tensor 0) long after norm1; moving norm1's
// output onto it makes norm1 overwrite the input while it is still needed.
TEST(InjectedFaults, EncoderOutputMovedOntoTheLiveInputIsAClobber) {
    Schedule schedule = compiled_encoder();
    const std::size_t input = position_of(schedule, 0, 0);
    const auto graph = *encoder_graph(EncoderConfig{});
    const std::size_t norm1 = graph.ops.front().output.value;
    const std::size_t moved = position_of(schedule, norm1, 0);
    schedule.allocations[moved].address = schedule.allocations[input].address;
    EXPECT_TRUE(found(verify_schedule(schedule), HazardKind::Clobber, moved, input));
}

TEST(InjectedFaults, EncoderInputCutShortIsReadDead) {
    Schedule schedule = compiled_encoder();
    const std::size_t input = position_of(schedule, 0, 0);
    ASSERT_GT(schedule.allocations[input].live_until, 2U);
    schedule.allocations[input].live_until = 1;
    EXPECT_TRUE(found(verify_schedule(schedule), HazardKind::DeadRead, input));
}

TEST(InjectedFaults, GemmAccumulatorMovedOntoAResidentBlockIsAClobber) {
    BlockedGemmPlan plan = small_gemm();
    Schedule& schedule = plan.schedule;
    const std::size_t scratch_base = plan.left.size() + plan.right.size() + plan.output.size();
    const std::size_t accumulator = position_of(schedule, scratch_base, 0);
    const std::size_t resident = position_of(schedule, plan.left.front().tensor.value, 0);
    schedule.allocations[accumulator].address = schedule.allocations[resident].address;
    EXPECT_TRUE(found(verify_schedule(schedule), HazardKind::Clobber, accumulator, resident));
}

// The evacuation reads the accumulator through the sender's empty-lifetime view: ending the
// accumulator with its last GEMM phase leaves the view nothing to read.
TEST(InjectedFaults, GemmAccumulatorEndedBeforeItsEvacuationIsReadDead) {
    BlockedGemmPlan plan = small_gemm();
    Schedule& schedule = plan.schedule;
    const std::size_t scratch_base = plan.left.size() + plan.right.size() + plan.output.size();
    const std::size_t accumulator = position_of(schedule, scratch_base, 0);
    --schedule.allocations[accumulator].live_until;
    const std::size_t evacuation_base = scratch_base + plan.output.size() * 2;
    const std::size_t sender_view = position_of(schedule, evacuation_base, 0);
    const std::vector<Hazard> hazards = verify_schedule(schedule);
    ASSERT_FALSE(hazards.empty());
    EXPECT_TRUE(found(hazards, HazardKind::DeadRead, sender_view)) << hazards.front();
}

}  // namespace
}  // namespace tarn
