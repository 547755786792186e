// `tarn block`: plans pre-norm encoder blocks from the kernel planners as one schedule.
#include <fmt/format.h>

#include <memory>
#include <string>

#include "commands.hpp"
#include "planner_emulation.hpp"
#include "report.hpp"
#include "tarn/encoder_block.hpp"

namespace tarn::tool {

namespace {

struct BlockCommand {
    // The configuration the flags start from: one BERT-base-sized block over the whole card.
    EncoderBlockConfig config = [] {
        EncoderBlockConfig c;
        c.sequence = 128;
        c.hidden = 768;
        c.heads = 12;
        c.feed_forward = 3072;
        c.tile_count = 1472;
        return c;
    }();
    std::uint16_t layers{1};
    std::string weights{"f16"};
    int weight_scale{};
    OutputOptions outputs;
    EmulationOptions emulation;
};

int run(const BlockCommand& command) {
    EncoderBlockConfig config = command.config;
    if (command.weights == "f8") {
        config.weights = GemmDataType::F16F8Weights{static_cast<std::int8_t>(command.weight_scale)};
    }
    const auto start = std::chrono::steady_clock::now();
    Result<EncoderStackPlan> plan = plan_encoder_f16(config, command.layers);
    if (!plan) {
        return fail(plan.error().to_string());
    }
    const bool emulate = command.emulation.emulate || command.emulation.strict_exchange;
    const int status = report_plan(
        PlannedSchedule{
            .title = fmt::format(
                "encoder {}: sequence {}, hidden {}, {} heads, feed-forward {} ({} weights), "
                "row blocks of {}, {} tiles",
                command.layers == 1 ? std::string("block")
                                    : fmt::format("stack of {} blocks", command.layers),
                config.sequence, config.hidden, config.heads, config.feed_forward, command.weights,
                plan->row_block_dimension, config.tile_count),
            // The emulation below still needs the schedule.
            .schedule = emulate ? plan->schedule : std::move(plan->schedule),
            .made_by = "planning",
            .made_ms = elapsed_ms(start)},
        command.outputs);
    if (status != 0 || !emulate) {
        return status;
    }
    return emulate_encoder_block(*plan, config, command.emulation);
}

}  // namespace

void add_block_command(CLI::App& app, int& exit_status) {
    auto command = std::make_shared<BlockCommand>();
    EncoderBlockConfig& c = command->config;
    CLI::App* sub = app.add_subcommand(
        "block", "plan pre-norm encoder blocks (FP16 activations) as one schedule");
    add_size_option(*sub, "--sequence", c.sequence, "rows of the activation");
    add_size_option(*sub, "--hidden", c.hidden, "model width (a multiple of 64)");
    add_size_option(*sub, "--heads", c.heads, "attention heads (dividing the width)");
    add_size_option(*sub, "--feed-forward", c.feed_forward,
                    "feed-forward width (a multiple of 64)");
    add_size_option(*sub, "--layers", command->layers, "blocks stacked in the schedule");
    add_size_option(*sub, "--tile-count", c.tile_count, "tiles to plan for");
    add_size_option(*sub, "--row-block-dimension", c.row_block_dimension,
                    "rows of the longest row shard; 0 lets the planner choose");
    add_size_option(*sub, "--data-base", c.data_base, "first byte of the activation arena", true);
    add_size_option(*sub, "--data-limit", c.data_limit, "end of the activation arena", true);
    sub->add_option("--weights", command->weights, "stored weight type")
        ->check(CLI::IsMember({"f16", "f8"}))
        ->capture_default_str();
    sub->add_option("--weight-scale", command->weight_scale, "expansion scale of f8 weights")
        ->check(CLI::Range(-128, 127))
        ->capture_default_str();
    add_output_options(*sub, command->outputs);
    add_emulation_options(*sub, command->emulation);
    sub->callback([command, &exit_status] { exit_status = run(*command); });
}

}  // namespace tarn::tool
