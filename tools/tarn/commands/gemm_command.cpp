// `tarn gemm`: plans a blocked matrix multiply over the card.
#include <fmt/format.h>

#include <map>
#include <memory>

#include "commands.hpp"
#include "emulation.hpp"
#include "gemm_options.hpp"
#include "report.hpp"
#include "tarn/gemm.hpp"

namespace tarn::tool {

namespace {

struct GemmCommand {
    // The configuration the flags start from: a 512-cube F32 product over the whole card
    // in the resident range the kernel planners are given elsewhere.
    BlockedGemmConfig config{.rows = 512,
                             .inner_dimension = 512,
                             .columns = 512,
                             .block_dimension = 64,
                             .inner_block_dimension = 32,
                             .row_block_dimension = 0,
                             .tile_count = 1472,
                             .data_base = 0xa0000,
                             .data_limit = 0xe8000,
                             .data_type = GemmDataType::F32{},
                             .retain_profile_metadata = false};
    DataTypeOptions data_type;
    OutputOptions outputs;
    EmulationOptions emulation;
};

int run(GemmCommand& command) {
    BlockedGemmConfig config = command.config;
    config.data_type = command.data_type.value();
    const auto start = std::chrono::steady_clock::now();
    config.row_block_dimension = row_block_or_tuned(
        config.row_block_dimension, config.rows, config.inner_block_dimension, config.columns,
        config.block_dimension, config.tile_count, config.data_type);
    Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
    if (!plan) {
        return fail(plan.error().to_string());
    }
    const double planned_ms = elapsed_ms(start);
    const bool emulate = command.emulation.emulate || command.emulation.strict_exchange;
    const int status = report_plan(
        PlannedSchedule{
            .title = fmt::format("blocked GEMM {} x {} x {} ({}), blocks {} / inner {} / rows {}, "
                                 "{} tiles",
                                 config.rows, config.inner_dimension, config.columns,
                                 command.data_type.name, config.block_dimension,
                                 config.inner_block_dimension, config.row_block_dimension,
                                 config.tile_count),
            // The emulation below still needs the plan's schedule.
            .schedule = emulate ? plan->schedule : std::move(plan->schedule),
            .made_by = "planning",
            .made_ms = planned_ms},
        command.outputs);
    if (status != 0 || !emulate) {
        return status;
    }
    return emulate_gemm(*plan, config, command.emulation);
}

}  // namespace

void add_gemm_command(CLI::App& app, int& exit_status) {
    auto command = std::make_shared<GemmCommand>();
    BlockedGemmConfig& c = command->config;
    CLI::App* sub = app.add_subcommand("gemm", "plan a blocked matrix multiply (GEMM)");
    add_size_option(*sub, "--rows", c.rows, "rows of the left matrix and the output");
    add_size_option(*sub, "--inner-dimension", c.inner_dimension, "columns of left, rows of right");
    add_size_option(*sub, "--columns", c.columns, "columns of the right matrix and the output");
    add_size_option(*sub, "--block-dimension", c.block_dimension, "output block columns");
    add_size_option(*sub, "--inner-block-dimension", c.inner_block_dimension,
                    "inner extent of one block step");
    add_size_option(*sub, "--row-block-dimension", c.row_block_dimension,
                    "target rows of a row block; 0 picks the tuned choice");
    add_size_option(*sub, "--tile-count", c.tile_count, "tiles to plan for");
    add_size_option(*sub, "--data-base", c.data_base, "first byte of the resident range", true);
    add_size_option(*sub, "--data-limit", c.data_limit, "end of the resident range", true);
    add_data_type_options(*sub, command->data_type);
    sub->add_flag("--retain-profile-metadata", c.retain_profile_metadata,
                  "give commands shapes, roles and metadata");
    add_output_options(*sub, command->outputs);
    add_emulation_options(*sub, command->emulation);
    sub->callback([command, &exit_status] { exit_status = run(*command); });
}

}  // namespace tarn::tool
