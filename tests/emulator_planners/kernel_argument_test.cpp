// A command whose words disagree with the buffers its plan gave it fails with an
// EmulationError naming the kernel and the disagreement; nothing is computed from a guess.
#include <gtest/gtest.h>

#include <functional>

#include "planner_emulation_support.hpp"

namespace tarn {
namespace {

// Returns the schedule that gathers four 12 x 64 C16 blocks into two 12 x 128 A16 shards, so each
// of its commands carries 12 rows of 64 columns.
Schedule gather_schedule() {
    return planner_emulation::gather_fixture().schedule;
}

Schedule attention_schedule() {
    const auto plan =
        plan_flash_attention(FlashAttentionConfig{1, 0, 40, 64, 2, 20, 14, 4, 0xa0000, 0xe8000});
    // A failed plan records a test failure but still returns an empty schedule; with no phases,
    // the case then stops at the check that a command was edited.
    EXPECT_TRUE(plan);
    return plan ? plan->schedule : Schedule{};
}

// Two 13 x 64 C16 blocks on two tiles, converted by GELU.
Schedule gelu_schedule() {
    // Each block's home allocation is 13 x 128 bytes (13 rows of 64 binary16 values), the 1664
    // bytes the GELU messages quote.
    Schedule schedule;
    schedule.tile_count = 2;
    std::vector<BlockPlacement> source;
    for (std::uint16_t b = 0; b < 2; ++b) {
        source.push_back(BlockPlacement{TensorId{b}, b, 0xa0000, 0, b, 0, 13,
                                        static_cast<std::uint16_t>(64 * b), 64});
        schedule.allocations.push_back(
            Allocation{TensorId{b}, b, 0xa0000, 13 * 128, 0, LIVE_FOREVER, AllocationKind::Home{}});
    }
    EXPECT_TRUE(append_c16_to_a16_blocks_gelu_f16(schedule, source, 0xa0000, 0xe8000));
    return schedule;
}

// An in-place add of a 4 x 16 shard staged from tile 1 onto tile 0.
Schedule add_schedule() {
    Schedule schedule;
    // Each shard's allocation is 128 bytes, 4 rows of 16 binary16 values.
    schedule.tile_count = 2;
    const RowShardPlacement destination{0, 0, 4, 16, TensorId{0}, 0xa0000};
    const RowShardPlacement source{1, 0, 4, 16, TensorId{1}, 0xa0000};
    for (const RowShardPlacement& shard : {destination, source}) {
        schedule.allocations.push_back(Allocation{shard.tensor, shard.tile, shard.address, 128, 0,
                                                  LIVE_FOREVER, AllocationKind::Home{}});
    }
    EXPECT_TRUE(append_add_f16_row_shards_in_place(schedule, std::span(&destination, 1),
                                                   std::span(&source, 1)));
    return schedule;
}

TEST(KernelArguments, DisagreementsWithTheBuffersAreReported) {
    struct Case {
        const char* operation;
        std::function<Schedule()> schedule;
        std::function<void(KernelCommand&)> edit;
        const char* message;
    };
    // Each case names a kernel, an edit to its first command and the text its error must contain;
    // for example, one more argument turns 320 into 321, which is not the 20 x 32 / 2 pairs of the
    // attention block.
    const Case cases[] = {
        {"attention_qk_init_large_rows", attention_schedule,
         [](KernelCommand& c) { c.specialization.shape[1] = 16; },
         "query block of 1280 bytes, expected 640 bytes"},
        {"attention_softmax_large_query_large_key_f16", attention_schedule,
         [](KernelCommand& c) { c.specialization.shape[1] = 17; },
         "17 key rows do not fit a weights buffer of 16 columns"},
        {"attention_softmax_large_query_large_key_f16", attention_schedule,
         [](KernelCommand& c) { c.metadata.erase("head_dimension"); },
         "needs a non-zero decimal \"head_dimension\""},
        {"attention_pv_init_large_rows", attention_schedule,
         [](KernelCommand& c) { c.specialization.shape.clear(); },
         "needs its 3-entry profiled shape"},
        {"attention_f32_to_f16", attention_schedule, [](KernelCommand& c) { ++c.arguments[0]; },
         "arguments [321] are no [320 pairs] of a 20 x 32 block"},
        {"gelu_f16_c16_to_a16", gelu_schedule,
         [](KernelCommand& c) { c.specialization.shape[1] = 48; },
         "a 13 x 48 block disagrees with an input of 1664 and an output of 1664 bytes"},
        {"add_f16", add_schedule,
         [](KernelCommand& c) {
             // 32 / 6 is 5 and 32 mod 6 is 2, so a remainder of 3 breaks the split.
             c.arguments = {32, 5, 3};
         },
         "arguments [32, 5, 3] are no [n, n / 6, n mod 6] split"},
        {"add_f16", add_schedule,
         [](KernelCommand& c) {
             // The split 36 = 6 x 6 + 0 holds, so the only disagreement left is the size: 36 x 4 =
             // 144 bytes against buffers of 128.
             c.arguments = {36, 6, 0};
             c.specialization.shape.clear();
         },
         "36 units of 4 bytes disagree with inputs of 128 and 128 and an output of 128 bytes"},
        {"convert_f16_c16_to_a16", gather_schedule, [](KernelCommand& c) { c.arguments = {12}; },
         "arguments [12] are no [rows, column]"},
        {"convert_f16_c16_to_a16", gather_schedule,
         [](KernelCommand& c) { c.specialization.shape[1] = 128; },
         "shape [12, 128] disagrees with a block of 12 rows of 64 columns"},
        {"convert_f16_c16_to_a16", gather_schedule,
         [](KernelCommand& c) {
             // With 13 rows the kernel expects 13 x 64 x 2 = 1664 bytes, but the gathered block
             // holds 12 x 64 x 2 = 1536.
             c.arguments[0] = 13;
             c.specialization.shape.clear();
         },
         "input block of 1536 bytes, expected 1664 bytes"},
        {"convert_f16_c16_to_a16", gather_schedule,
         [](KernelCommand& c) {
             c.arguments[0] = 0;
             c.specialization.shape.clear();
         },
         "a block of no rows"},
        {"convert_f16_c16_to_a16", gather_schedule, [](KernelCommand& c) { c.arguments[1] = 32; },
         "column 32 is no multiple of 64"},
        // The last block of a 128-column shard starts at 64; one past it would write the
        // neighbouring allocation.
        {"convert_f16_c16_to_a16", gather_schedule, [](KernelCommand& c) { c.arguments[1] = 128; },
         "columns 128 to 192 of 12 rows do not lie in a shard of 3072 bytes"},
    };
    // Every case rebuilds its schedule, so an edit never leaks into the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + ": " + c.message);
        Schedule schedule = c.schedule();
        bool edited = false;
        // Only the first command naming the kernel is edited; the flag stops the search in later
        // phases too.
        for (Phase& phase : schedule.phases) {
            Phase::Compute* compute = phase.compute();
            for (std::size_t i = 0; compute != nullptr && i < compute->commands.size() && !edited;
                 ++i) {
                if (compute->commands[i].specialization.operation.view() == c.operation) {
                    c.edit(compute->commands[i]);
                    edited = true;
                }
            }
        }
        // If no command names the kernel, the edit was never applied and the run below would test
        // nothing.
        ASSERT_TRUE(edited);
        EmulatedCard card(schedule.tile_count);
        // The card is not loaded with any data, because the run must fail on the arguments before
        // anything is computed.
        const auto ran = planner_emulation::run(card, schedule);
        ASSERT_FALSE(ran);
        // The error must contain the quoted kernel name followed by the expected text; any other
        // text around it is allowed.
        EXPECT_NE(
            ran.error().message.find(fmt::format("kernel \"{}\": {}", c.operation, c.message)),
            std::string::npos)
            << ran.error().message;
    }
}

}  // namespace
}  // namespace tarn
