// Properties of every flash attention plan over random configurations.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "attention_test_support.hpp"
#include "emulator_planners/planner_emulation_support.hpp"
#include "tarn/attention.hpp"

namespace tarn {
namespace {

// Returns a configuration that is mostly valid: small tile counts mostly and the whole card
// sometimes, head dimensions that are sometimes odd or too wide for one key row, and
// arenas that are sometimes too small.
FlashAttentionConfig generate_attention() {
    const auto tiles =
        *rc::gen::weightedOneOf<std::uint16_t>({{3, rc::gen::inRange<std::uint16_t>(2, 65)},
                                                {1, rc::gen::inRange<std::uint16_t>(65, 1473)}});
    const auto heads = *rc::gen::inRange<std::uint16_t>(1, 9);
    const auto head_dimension = *rc::gen::weightedOneOf<std::uint16_t>(
        {{12, rc::gen::map(rc::gen::inRange(1, 81),
                           [](int half) { return static_cast<std::uint16_t>(2 * half); })},
         {1, rc::gen::inRange<std::uint16_t>(1, 600)}});
    const auto sequence = *rc::gen::inRange<std::uint16_t>(1, 300);
    const auto query_sequence =
        *rc::gen::oneOf(rc::gen::just<std::uint16_t>(0), rc::gen::inRange<std::uint16_t>(6, 300));
    const std::uint16_t query_length = query_sequence != 0 ? query_sequence : sequence;
    const auto query_block = *rc::gen::oneOf(
        rc::gen::just<std::uint16_t>(0),
        rc::gen::inRange<std::uint16_t>(1, static_cast<std::uint16_t>(query_length + 10)));
    // Configured key blocks stay long enough that whole-card plans keep few key blocks.
    const auto key_block = *rc::gen::oneOf(
        rc::gen::just<std::uint16_t>(0),
        rc::gen::inRange<std::uint16_t>(static_cast<std::uint16_t>(std::max(1, sequence / 8)),
                                        static_cast<std::uint16_t>(sequence + 10)));
    const auto data_limit = *rc::gen::weightedOneOf<std::uint32_t>(
        {{4, rc::gen::just<std::uint32_t>(0xe8000)},
         {1, rc::gen::inRange<std::uint32_t>(0xa0008, 0xe8000)}});
    return FlashAttentionConfig{
        .batch_size = *rc::gen::inRange<std::uint16_t>(1, 4),
        .query_sequence_length = query_sequence,
        .sequence_length = sequence,
        .hidden_size = static_cast<std::uint16_t>(heads * head_dimension),
        .attention_heads = heads,
        .query_block_rows = query_block,
        .key_block_rows = key_block,
        .tile_count = tiles,
        .data_base = 0xa0000,
        .data_limit = data_limit,
    };
}

// Returns the tag of a rejection the generator can provoke, or nothing for an unexpected one.
std::string_view rejection(const CompileError& error) {
    const std::string message = error.message();
    constexpr std::string_view known[] = {
        "FP16 attention finalization requires an even head dimension",
        "attention needs at least",
        "attention needs",
        "one attention key row exceeds the exchange limit",
        "attention key blocks may contain at most",
        "attention score block for tile",
        "attention data exhausts tile",
    };
    for (std::string_view prefix : known) {
        if (std::string_view(message).starts_with(prefix)) {
            return prefix;
        }
    }
    return {};
}

RC_GTEST_PROP(FlashAttentionProperties, PlansKeepStorageApartAndLowerOrAreRejected, ()) {
    const FlashAttentionConfig config = generate_attention();
    RC_LOG() << config << "\n";
    const auto plan = plan_flash_attention(config);
    if (!plan) {
        RC_LOG() << plan.error() << "\n";
        const std::string_view tag = rejection(plan.error());
        RC_ASSERT(!tag.empty());
        RC_TAG(std::string(tag));
        return;
    }
    RC_TAG(plan->tasks.size() > 64 ? "large plan" : "small plan");
    for (const std::string& violation : attention_test::plan_violations(*plan)) {
        RC_FAIL(violation);
    }
    RC_ASSERT(attention_test::lowering_error(*plan) == "");
    for (const std::string& finding : attention_test::verifier_findings(*plan)) {
        RC_FAIL(finding);
    }
    // One small plan in eight also runs on the emulated card: a block read from the wrong
    // place or a buffer sized short shows as wrong numbers or a refused kernel.
    if (config.tile_count <= 64 && config.sequence_length <= 128 && *rc::gen::inRange(0, 8) == 0) {
        RC_TAG("emulated");
        const auto fault =
            planner_emulation::attention_emulation_fault(*plan, plan->schedule, config, 5);
        if (fault) {
            RC_FAIL(*fault);
        }
    }
}

}  // namespace
}  // namespace tarn
