// `tarn layernorm`: plans an FP16 affine layer norm over row shards.
#include <fmt/format.h>

#include <bit>
#include <memory>

#include "commands.hpp"
#include "planner_emulation.hpp"
#include "report.hpp"
#include "tarn/encoder.hpp"
#include "tarn/rowwise.hpp"

namespace tarn::tool {

namespace {

struct LayerNormCommand {
    // The configuration the flags start from: one 16-row shard per tile for a 1024 x 1024
    // activation, in the resident range the kernel planners are given elsewhere.
    AffineLayerNormConfig config{.rows = 1024,
                                 .columns = 1024,
                                 .row_block_dimension = 16,
                                 .tile_count = 1472,
                                 .data_base = 0xa0000,
                                 .data_limit = 0xe8000,
                                 .epsilon_bits = 0};
    float epsilon{ENCODER_LAYER_NORM_EPSILON};
    OutputOptions outputs;
    EmulationOptions emulation;
};

int run(LayerNormCommand& command) {
    AffineLayerNormConfig config = command.config;
    config.epsilon_bits = std::bit_cast<std::uint32_t>(command.epsilon);
    const auto start = std::chrono::steady_clock::now();
    Result<AffineLayerNormPlan> plan = plan_affine_layer_norm_f16(config);
    if (!plan) {
        return fail(plan.error().to_string());
    }
    const bool emulate = command.emulation.emulate || command.emulation.strict_exchange;
    const int status = report_plan(
        PlannedSchedule{
            .title = fmt::format("affine layer norm (f16) {} x {}, row blocks of {}, "
                                 "epsilon {}, {} tiles",
                                 config.rows, config.columns, config.row_block_dimension,
                                 command.epsilon, config.tile_count),
            // The emulation below still needs the schedule.
            .schedule = emulate ? plan->schedule : std::move(plan->schedule),
            .made_by = "planning",
            .made_ms = elapsed_ms(start)},
        command.outputs);
    if (status != 0 || !emulate) {
        return status;
    }
    return emulate_layer_norm(*plan, config, command.epsilon, command.emulation);
}

}  // namespace

void add_layernorm_command(CLI::App& app, int& exit_status) {
    auto command = std::make_shared<LayerNormCommand>();
    AffineLayerNormConfig& c = command->config;
    CLI::App* sub =
        app.add_subcommand("layernorm", "plan an FP16 affine layer norm over row shards");
    add_size_option(*sub, "--rows", c.rows, "rows of the activation");
    add_size_option(*sub, "--columns", c.columns, "columns normalised together");
    add_size_option(*sub, "--row-block-dimension", c.row_block_dimension, "rows of one shard");
    add_size_option(*sub, "--tile-count", c.tile_count, "tiles to plan for");
    add_size_option(*sub, "--data-base", c.data_base, "first byte of the resident range", true);
    add_size_option(*sub, "--data-limit", c.data_limit, "end of the resident range", true);
    sub->add_option("--epsilon", command->epsilon, "added to the variance")->capture_default_str();
    add_output_options(*sub, command->outputs);
    add_emulation_options(*sub, command->emulation);
    sub->callback([command, &exit_status] { exit_status = run(*command); });
}

}  // namespace tarn::tool
