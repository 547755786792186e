// `tarn mlp`: plans a chain of blocked GEMM layers with GELU between them.
#include <fmt/format.h>

#include <memory>
#include <utility>

#include "commands.hpp"
#include "gemm_options.hpp"
#include "plan_command.hpp"
#include "planner_emulation.hpp"
#include "report.hpp"
#include "tarn/mlp.hpp"

namespace tarn::tool {

namespace {

// Plans a chain of blocked GEMM layers for the `mlp` subcommand. add_plan_options binds each flag
// into the config_ and data_type_ fields. plan, called after parsing, copies those fields, fills
// in the element type and the row block, calls plan_blocked_mlp, and wraps the result with a title
// and an emulation callback. Because the flags only overwrite fields, plan sees the command-line
// values where they were given and the defaults below otherwise.
class MlpCommand final : public PlanCommand {
  public:
    void add_plan_options(CLI::App& sub) override {
        // A reference, so each option writes straight into config_ when the command line is
        // parsed.
        BlockedMlpConfig& c = config_;
        add_size_option(sub, "--batch", c.batch, "rows of the activation");
        add_size_option(sub, "--width", c.width,
                        "columns of the activation; layers are width x width");
        add_size_option(sub, "--layers", c.layers, "layers in the chain");
        add_size_option(sub, "--block-dimension", c.block_dimension, "output block columns");
        add_size_option(sub, "--inner-block-dimension", c.inner_block_dimension,
                        "inner extent of one block step (the block dimension when layers > 1)");
        add_size_option(sub, "--row-block-dimension", c.row_block_dimension,
                        "target rows of a row block; 0 picks the tuned choice");
        add_size_option(sub, "--tile-count", c.tile_count, "tiles to plan for");
        add_size_option(sub, "--data-base", c.data_base, "first byte of the resident range", true);
        add_size_option(sub, "--data-limit", c.data_limit, "end of the resident range", true);
        add_data_type_options(sub, data_type_);
    }

    std::expected<MadePlan, std::string> plan() const override {
        // A copy, so filling in the data type and the tuned row block never changes config_, and
        // plan can stay const.
        BlockedMlpConfig config = config_;
        // The element type always comes from data_type_, so the data_type set in config_ is
        // replaced here on every call.
        config.data_type = data_type_.value();
        const auto start = std::chrono::steady_clock::now();
        // A row block of 0 becomes the tuned choice for these sizes. If there is no tuned choice
        // it stays 0, and plan_blocked_mlp then reports why the configuration cannot be planned.
        config.row_block_dimension = row_block_or_tuned(
            config.row_block_dimension, config.batch, config.inner_block_dimension, config.width,
            config.block_dimension, config.tile_count, config.data_type);
        Result<BlockedMlpPlan> plan = plan_blocked_mlp(config);
        if (!plan) {
            return std::unexpected(plan.error().to_string());
        }
        // The title shows the row block after tuning, and drops the plural only when there is
        // exactly one layer.
        std::string title = fmt::format(
            "blocked MLP: {} layer{} of {} x {} on {} rows ({}), blocks {} / "
            "inner {} / rows {}, {} tiles",
            config.layers, config.layers == 1 ? "" : "s", config.width, config.width, config.batch,
            data_type_.name, config.block_dimension, config.inner_block_dimension,
            config.row_block_dimension, config.tile_count);
        return made_plan(std::move(title), std::move(*plan), start,
                         [config](const auto& kept, const EmulationOptions& options) {
                             return emulate_mlp(kept, config, options);
                         });
    }

  private:
    // The configuration the flags start from: two FP16 layers of 1024 x 1024 on 512 rows
    // over the whole card, square 64-column blocks (fused layer boundaries need the inner
    // block to equal the column block), the tuned row block, in the resident range the
    // kernel planners are given elsewhere.
    BlockedMlpConfig config_{.batch = 512,
                             .width = 1024,
                             .layers = 2,
                             .block_dimension = 64,
                             .inner_block_dimension = 64,
                             .row_block_dimension = 0,
                             .tile_count = 1472,
                             .data_base = 0xa0000,
                             .data_limit = 0xe8000,
                             .data_type = GemmDataType::F16{}};
    // Starts at "f16" with scale 0, overriding the "f32" default that DataTypeOptions carries.
    DataTypeOptions data_type_{.name = "f16", .weight_scale = 0};
};

}  // namespace

std::unique_ptr<PlanCommand> make_mlp_command() {
    return std::make_unique<MlpCommand>();
}

void add_mlp_command(CLI::App& app, int& exit_status) {
    add_plan_command(app, "mlp",
                     "plan a multi-layer perceptron: blocked GEMM layers with GELU between them",
                     make_mlp_command(), exit_status);
}

}  // namespace tarn::tool
