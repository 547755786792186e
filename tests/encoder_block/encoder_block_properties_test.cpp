// Properties of encoder blocks and stacks over random small configurations: a plan that is
// made verifies clean and lowers on the brisa card, and a share of them, run on the
// emulated card, stays within the whole-block tolerance of the reference.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "emulator_planners/encoder_block_emulation.hpp"
#include "encoder_block_support.hpp"
#include "tarn/encoder_block.hpp"

namespace tarn {
namespace {

namespace ebe = encoder_block_emulation;

// Sizes mostly valid; one configuration in eight has a fault the planner must reject: heads
// that do not divide the hidden size, a single tile, or a sequence too short for the GEMMs'
// row blocks. The planner may reject others too (more heads than tiles can serve).
EncoderBlockConfig generate_config() {
    EncoderBlockConfig config;
    config.sequence = *rc::gen::inRange<std::uint16_t>(12, 65);
    config.hidden = static_cast<std::uint16_t>(64 * *rc::gen::inRange<std::uint16_t>(1, 3));
    config.heads = *rc::gen::element<std::uint16_t>(1, 2, 4, 8);
    config.feed_forward = static_cast<std::uint16_t>(64 * *rc::gen::inRange<std::uint16_t>(1, 5));
    config.tile_count = *rc::gen::inRange<std::uint16_t>(2, 49);
    if (*rc::gen::arbitrary<bool>()) {
        config.weights = GemmDataType::F16F8Weights{*rc::gen::inRange<std::int8_t>(-4, 2)};
    }
    if (*rc::gen::inRange(0, 4) == 0) {
        config.row_block_dimension = *rc::gen::inRange<std::uint16_t>(12, 33);
    }
    if (*rc::gen::inRange(0, 8) == 0) {
        switch (*rc::gen::inRange(0, 3)) {
            case 0:
                config.heads = 3;
                break;
            case 1:
                config.tile_count = 1;
                break;
            default:
                config.sequence = *rc::gen::inRange<std::uint16_t>(1, 12);
                break;
        }
    }
    return config;
}

RC_GTEST_PROP(EncoderBlockProperties, PlansAreSoundOrRejectedAndRunToTheReference, ()) {
    const EncoderBlockConfig config = generate_config();
    const auto layers = *rc::gen::inRange<std::uint16_t>(1, 3);
    RC_LOG() << config << ", layers " << layers << "\n";

    // One block goes through the block planner, more through the stack planner.
    Schedule schedule;
    std::vector<RowShardPlacement> input;
    std::vector<EncoderBlockParameters> blocks;
    std::vector<RowShardPlacement> output;
    if (layers == 1) {
        auto plan = plan_encoder_block_f16(config);
        if (!plan) {
            RC_LOG() << plan.error() << "\n";
            RC_TAG("rejected");
            return;
        }
        schedule = std::move(plan->schedule);
        input = std::move(plan->input);
        blocks.push_back(std::move(plan->parameters));
        output = std::move(plan->output);
    } else {
        auto plan = plan_encoder_f16(config, layers);
        if (!plan) {
            RC_LOG() << plan.error() << "\n";
            RC_TAG("rejected");
            return;
        }
        schedule = std::move(plan->schedule);
        input = std::move(plan->input);
        blocks = std::move(plan->blocks);
        output = std::move(plan->output);
    }
    if (const auto verdict = encoder_block_test::sound(schedule); !verdict) {
        RC_FAIL(verdict.message());
    }
    RC_ASSERT(blocks.size() == layers);

    // One plan in four also runs, with scores either large (the deterministic weights) or
    // small (wq and wk scaled by 1/8).
    if (*rc::gen::inRange(0, 4) != 0) {
        return;
    }
    RC_TAG("emulated");
    const EncoderConfig shape = ebe::reference_config(config);
    const float query_key_scale = *rc::gen::element(1.0f, 0.125f);
    const auto weights = ebe::held_weights(shape, query_key_scale, config.weights);
    RC_ASSERT(weights.has_value());
    const std::vector<float> values = planner_emulation::rounded(planner_emulation::matrix(
        config.sequence, config.hidden, *rc::gen::inRange<std::uint32_t>(1, 1000)));
    const auto emulated =
        ebe::emulate_blocks(config, schedule, input, blocks, output, values, *weights);
    if (!emulated) {
        RC_FAIL(emulated.error());
    }
    const auto compared = ebe::compare(shape, layers, *weights, values, *emulated);
    if (!compared) {
        RC_FAIL(compared.error());
    }
    if (!compared->within()) {
        RC_FAIL(ebe::describe(*compared, *emulated, config.hidden));
    }
}

}  // namespace
}  // namespace tarn
