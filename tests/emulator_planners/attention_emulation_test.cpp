// Flash attention plans run on the emulated card compute softmax(Q K^T / sqrt(d)) V of the
// same binary16 inputs in FP32, within the bound of the pipeline's binary16 roundings; the
// online-softmax state lives only where the plan put it.
#include <gtest/gtest.h>

#include "planner_emulation_support.hpp"
#include "tarn/attention.hpp"

namespace tarn {
namespace {

using planner_emulation::attention_emulation_fault;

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
        EXPECT_EQ(attention_emulation_fault(*plan, plan->schedule, c.config, 21), std::nullopt);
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
        const auto fault = attention_emulation_fault(*plan, overlapped, config, 21);
        ASSERT_TRUE(fault);
        EXPECT_EQ(fault->find("emulation failed"), std::string::npos) << *fault;
    }
    {
        Schedule short_state = plan->schedule;
        home_of(short_state, task.accumulator).size -= 8;
        const auto fault = attention_emulation_fault(*plan, short_state, config, 21);
        ASSERT_TRUE(fault);
        EXPECT_NE(fault->find("kernel \"attention_merge_large_query_initial_block_f16\": "
                              "accumulator of 2712 bytes, expected 2720 bytes"),
                  std::string::npos)
            << *fault;
    }
}

}  // namespace
}  // namespace tarn
