// Flash attention plans run on the emulated card compute softmax(Q K^T / sqrt(d)) V of the
// same binary16 inputs in FP32, within the bound of the pipeline's binary16 roundings; the
// online-softmax state lives only where the plan put it.
#include <gtest/gtest.h>

#include <sstream>

#include "planner_emulation_support.hpp"
#include "tarn/attention.hpp"

namespace tarn {
namespace {

using planner_emulation::attention_inputs;
using planner_emulation::attention_reference;
using planner_emulation::AttentionInputs;
using planner_emulation::load_attention;
using planner_emulation::outside_bound;
using planner_emulation::read_attention;
using planner_emulation::run;

FlashAttentionConfig attention(std::uint16_t batch, std::uint16_t query_length,
                               std::uint16_t sequence, std::uint16_t hidden, std::uint16_t heads,
                               std::uint16_t query_block, std::uint16_t key_block,
                               std::uint16_t tiles) {
    return FlashAttentionConfig{.batch_size = batch,
                                .query_sequence_length = query_length,
                                .sequence_length = sequence,
                                .hidden_size = hidden,
                                .attention_heads = heads,
                                .query_block_rows = query_block,
                                .key_block_rows = key_block,
                                .tile_count = tiles,
                                .data_base = 0xa0000,
                                .data_limit = 0xe8000};
}

struct Run {
    AttentionInputs inputs;
    std::vector<float> output;
};

EmulationResult<Run> run_attention(const FlashAttentionPlan& plan, const Schedule& schedule,
                                   const FlashAttentionConfig& config) {
    Run result{attention_inputs(config, 21), {}};
    EmulatedCard card(config.tile_count);
    if (auto loaded = load_attention(card, plan, config, result.inputs); !loaded) {
        return std::unexpected(loaded.error());
    }
    if (auto ran = run(card, schedule); !ran) {
        return std::unexpected(ran.error());
    }
    auto output = read_attention(card, plan, config);
    if (!output) {
        return std::unexpected(output.error());
    }
    result.output = std::move(*output);
    return result;
}

std::optional<std::string> error_against_reference(const Run& run,
                                                   const FlashAttentionConfig& config) {
    const std::size_t query_length =
        config.query_sequence_length == 0 ? config.sequence_length : config.query_sequence_length;
    const auto reference =
        attention_reference(run.inputs.query, run.inputs.key, run.inputs.value, config.batch_size,
                            query_length, config.sequence_length, config.hidden_size,
                            config.attention_heads);
    return outside_bound(run.output, reference, config.hidden_size);
}

struct Case {
    const char* name;
    FlashAttentionConfig config;
};

// One key block (merge "single"); three (initial, middle, final) with a short last one; a
// head dimension of 72 padded to 80; balanced query blocks of 7 and 6 rows ("large" and
// "small") in two batch entries with fewer keys than queries; and the automatic blocking of
// a whole card at a short sequence, whose key blocks stripe over tiles without tasks.
const Case CASES[] = {
    {"one key block", attention(1, 0, 32, 64, 2, 16, 32, 4)},
    {"three key blocks", attention(1, 0, 40, 64, 2, 20, 14, 4)},
    {"head dimension 72 padded to 80", attention(1, 0, 24, 144, 2, 12, 12, 4)},
    {"several query blocks, two batches", attention(2, 20, 16, 32, 2, 7, 8, 12)},
    {"whole card, automatic blocks", attention(1, 0, 18, 64, 4, 0, 0, 1472)},
};

TEST(AttentionEmulation, PlansComputeSoftmaxAttention) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        const auto plan = plan_flash_attention(c.config);
        ASSERT_TRUE(plan) << plan.error();
        const auto ran = run_attention(*plan, plan->schedule, c.config);
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(error_against_reference(*ran, c.config), std::nullopt);
    }
}

Allocation& home_of(Schedule& schedule, TensorId tensor) {
    for (Allocation& allocation : schedule.allocations) {
        if (allocation.tensor == tensor && allocation.kind.is_home()) {
            return allocation;
        }
    }
    ADD_FAILURE() << "no home for tensor " << tensor.value;
    return schedule.allocations.front();
}

// The running maximum and sum follow the accumulator: a plan that lets the block weights
// share those bytes computes other numbers, and one that sizes the accumulator short is
// refused by the merge.
TEST(AttentionEmulation, TheOnlineSoftmaxStateLivesWhereThePlanPutsIt) {
    const FlashAttentionConfig config = attention(1, 0, 40, 64, 2, 20, 14, 4);
    const auto plan = plan_flash_attention(config);
    ASSERT_TRUE(plan);
    const AttentionTaskPlacement& task = plan->tasks.front();
    {
        Schedule overlapped = plan->schedule;
        // The weights (and their block statistics) written over the running statistics.
        home_of(overlapped, task.weights).address =
            task.accumulator_address + std::uint32_t{task.query_rows} * plan->head_dimension * 4;
        const auto ran = run_attention(*plan, overlapped, config);
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_NE(error_against_reference(*ran, config), std::nullopt);
    }
    {
        Schedule short_state = plan->schedule;
        home_of(short_state, task.accumulator).size -= 8;
        const auto ran = run_attention(*plan, short_state, config);
        ASSERT_FALSE(ran);
        EXPECT_NE(ran.error().message.find("attention_merge_large_query_initial_block_f16"),
                  std::string::npos)
            << ran.error().message;
        EXPECT_NE(ran.error().message.find("accumulator of 2712 bytes, expected 2720 bytes"),
                  std::string::npos)
            << ran.error().message;
    }
}

}  // namespace
}  // namespace tarn
