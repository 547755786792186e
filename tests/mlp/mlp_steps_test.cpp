// The planner's internal steps on hand-broken inputs: the errors that no valid 16-bit
// configuration reaches but that the steps must still report rather than wrap or crash.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "compiler/mlp/mlp_internal.hpp"

namespace tarn {
namespace {

// Sits at the top of std::size_t so that any shift or offset added to it must be caught as an
// overflow by the step under test rather than wrap.
constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();

// A one-wave 64-row F32 GEMM on 4 tiles: 2 output blocks, 2 inner blocks.
BlockedGemmPlan small_gemm() {
    // 64 rows in a 64-row block make one row block; 128 columns and 128 inner values in blocks of
    // 64 make two output blocks and two inner blocks.
    auto plan = plan_blocked_gemm(BlockedGemmConfig{.rows = 64,
                                                    .inner_dimension = 128,
                                                    .columns = 128,
                                                    .block_dimension = 64,
                                                    .inner_block_dimension = 64,
                                                    .row_block_dimension = 64,
                                                    .tile_count = 4,
                                                    .data_base = 0xa0000,
                                                    .data_limit = 0xe8000,
                                                    .data_type = GemmDataType::F32{},
                                                    .retain_profile_metadata = true});
    // A value-returning helper cannot use ASSERT, so the failure is recorded and an empty plan is
    // returned, which makes the caller's checks fail instead of crashing.
    EXPECT_TRUE(plan) << plan.error();
    return plan.value_or(BlockedGemmPlan{});
}

// A staging buffer of tensor 1 filled in `phase` and live from 0 to `until`.
Allocation staging(std::size_t phase, std::size_t until) {
    // The `phase` in the kind is the exchange phase that fills it; the "lifetime" and "staging
    // phase" cases push `until` or `phase` to the edge so the appended shift overflows.
    return Allocation{.tensor = TensorId{1},
                      .tile = 0,
                      .address = 0x50000,
                      .size = 4,
                      .live_from = 0,
                      .live_until = until,
                      .kind = AllocationKind::ExchangeStaging{phase}};
}

// Collapses a Result of any type to its error alone, so steps returning different types can be
// compared with one CompileError.
template <class T>
std::optional<CompileError> error_of(const Result<T>& result) {
    if (result) {
        return std::nullopt;
    }
    return result.error();
}

TEST(MlpSteps, DeferredOutputLeavesTheAccumulatorsToTheTransition) {
    BlockedGemmPlan plan = small_gemm();
    // Deferral is expected to drop the last two phases, which are the output evacuation.
    const std::size_t evacuation_phase = plan.schedule.phases.size() - 2;
    // Expected: one accumulator per output block, on tiles 0 and 1 at 0x80000, and the output
    // tensor gone from the allocations.
    const auto accumulators = mlp_detail::defer_single_wave_output(plan);
    ASSERT_TRUE(accumulators) << accumulators.error();
    ASSERT_EQ(accumulators->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ((*accumulators)[i].tile, i);
        EXPECT_EQ((*accumulators)[i].address, 0x80000u);
        EXPECT_EQ((*accumulators)[i].row_start, plan.output[i].row_start);
        EXPECT_EQ((*accumulators)[i].columns, 64);
    }
    EXPECT_EQ(plan.schedule.phases.size(), evacuation_phase);
    for (const Allocation& a : plan.schedule.allocations) {
        EXPECT_LT(a.live_from, evacuation_phase) << a;
        EXPECT_NE(a.tensor, plan.output[0].tensor);
        if (a.tensor == (*accumulators)[0].tensor) {
            // The accumulator stays live across the two dropped phases, where the MLP transition
            // reads it.
            EXPECT_EQ(a.live_until, evacuation_phase + 2);
        }
    }
}

TEST(MlpSteps, StepsReportWhatTheyCannotDo) {
    // Each case runs one step on a deliberately broken input and names the exact error it must
    // return.
    struct Case {
        const char* name;
        std::function<std::optional<CompileError>()> step;
        CompileError error;
    };
    // Builds the small GEMM, breaks it with `edit`, then defers its output.
    const auto deferred = [](auto&& edit) {
        return [edit] {
            BlockedGemmPlan plan = small_gemm();
            edit(plan);
            return error_of(mlp_detail::defer_single_wave_output(plan));
        };
    };
    // Appends a layer schedule broken by `edit` after a two-phase MLP schedule.
    const auto appended = [](auto&& edit) {
        return [edit] {
            // Two phases: every shift adds 2.
            Schedule mlp{.layouts = {},
                         .phases = {Phase::Exchange{}, Phase::Exchange{}},
                         .allocations = {},
                         .tile_count = 4,
                         .peak_sram = {}};
            Schedule layer{
                .layouts = {}, .phases = {}, .allocations = {}, .tile_count = 4, .peak_sram = {}};
            edit(layer);
            return error_of(mlp_detail::append_layer_schedule(mlp, layer));
        };
    };
    const Case cases[] = {
        {"second wave", deferred([](BlockedGemmPlan& p) { p.schedule.tile_count = 1; }),
         CompileError::graph("MLP accumulator forwarding requires a single-wave GEMM")},
        {"too few phases",
         deferred([](BlockedGemmPlan& p) { p.schedule.phases.resize(2, Phase::Exchange{}); }),
         CompileError::graph("MLP accumulator forwarding requires a single-wave GEMM")},
        {"no GEMM phase before the evacuation", deferred([](BlockedGemmPlan& p) {
             // Replaces the phase just before the evacuation with an exchange, so no compute phase
             // remains to hold the final accumulation.
             p.schedule.phases[p.schedule.phases.size() - 3] = Phase::Exchange{};
         }),
         CompileError::graph("MLP could not identify the final GEMM accumulator phase")},
        {"accumulator without home", deferred([](BlockedGemmPlan& p) {
             // Removes every allocation at the accumulator address seen in the test above, leaving
             // the accumulators without a home.
             std::erase_if(p.schedule.allocations,
                           [](const Allocation& a) { return a.address == 0x80000; });
         }),
         CompileError::graph("MLP accumulator has no home allocation")},
        {"empty plan", [] { return error_of(mlp_detail::resident_end(BlockedGemmPlan{}, 4)); },
         CompileError::graph("empty GEMM plan in MLP")},
        {"resident range beyond 32 bits",
         [] {
             BlockedGemmPlan plan = small_gemm();
             // Any block of more than 256 bytes at this address ends past 2^32.
             plan.output.back().address = 0xffffff00;
             return error_of(mlp_detail::resident_end(plan, 4));
         },
         CompileError::memory("MLP resident range overflow")},
        {"tensor numbers beyond the machine word",
         [] {
             BlockedGemmPlan plan = small_gemm();
             // Adding MAX - 3 to any tensor number above 3 exceeds std::size_t.
             return error_of(mlp_detail::remap_tensors(plan, MAX - 3));
         },
         CompileError::graph("MLP tensor ID overflow")},
        {"operation number", appended([](Schedule& s) {
             // Any nonzero shift of this operation number wraps.
             s.phases.push_back(Phase::Compute{.op = OpId{MAX}, .commands = {}});
         }),
         CompileError::graph("MLP operation ID overflow")},
        {"lifetime", appended([](Schedule& s) { s.allocations.push_back(staging(0, MAX - 1)); }),
         CompileError::graph("MLP allocation phase overflow")},
        {"staging phase", appended([](Schedule& s) { s.allocations.push_back(staging(MAX, 1)); }),
         CompileError::graph("MLP staging phase overflow")},
    };
    for (const Case& c : cases) {
        // Labels any failing expectation with the case it came from.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.step(), c.error);
    }
}

// A layer's GEMM is the plain GEMM with every command tagged: metadata "layer" and the
// label prefixed, in every kind of command (weight expansion, product, output copy).
TEST(MlpSteps, LayerGemmTagsEveryCommandAndPrefixesLabels) {
    // 40 rows in row blocks of 24 give one full and one partial row block on 3 tiles; FP8 weights
    // add weight expansion commands to the product and output copy.
    const BlockedGemmConfig config{.rows = 40,
                                   .inner_dimension = 128,
                                   .columns = 128,
                                   .block_dimension = 64,
                                   .inner_block_dimension = 64,
                                   .row_block_dimension = 24,
                                   .tile_count = 3,
                                   .data_base = 0xa0000,
                                   .data_limit = 0xe8000,
                                   .data_type = GemmDataType::F16F8Weights{-2},
                                   .retain_profile_metadata = true};
    const auto plain = plan_blocked_gemm(config);
    const auto tagged = gemm_detail::plan_blocked_gemm(config, gemm_detail::LayerTag{12});
    ASSERT_TRUE(plain) << plain.error();
    ASSERT_TRUE(tagged) << tagged.error();
    // Tagging must not change the schedule's shape, so phases and commands line up index by index.
    ASSERT_EQ(plain->schedule.phases.size(), tagged->schedule.phases.size());
    std::size_t commands = 0;
    for (std::size_t p = 0; p < plain->schedule.phases.size(); ++p) {
        const auto* compute = plain->schedule.phases[p].compute();
        // Exchange phases carry no commands to tag.
        if (compute == nullptr) {
            continue;
        }
        const auto& tagged_commands = tagged->schedule.phases[p].compute()->commands;
        ASSERT_EQ(compute->commands.size(), tagged_commands.size());
        for (std::size_t c = 0; c < compute->commands.size(); ++c) {
            CommandMetadata expected = compute->commands[c].metadata;
            expected.set("layer", 12);
            // Dereferences the label, so every plain command is expected to carry one.
            expected.set("label", "MLP layer 12: " + *expected.text("label"));
            EXPECT_EQ(tagged_commands[c].metadata, expected);
            ++commands;
        }
    }
    // Ensures the comparison did not pass vacuously on a plan with no commands.
    EXPECT_GT(commands, 0U);
    // Tagging touches only metadata, never storage.
    EXPECT_EQ(plain->schedule.allocations, tagged->schedule.allocations);
}

}  // namespace
}  // namespace tarn
