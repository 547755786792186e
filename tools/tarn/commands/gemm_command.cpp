// `tarn gemm`: plans a blocked matrix multiply over the card.
#include <fmt/format.h>

#include <memory>
#include <utility>

#include "commands.hpp"
#include "emulation.hpp"
#include "gemm_options.hpp"
#include "plan_command.hpp"
#include "report.hpp"
#include "tarn/gemm.hpp"

namespace tarn::tool {

namespace {

// Keeps the matrix configuration and a separate data type selection, which plan() merges into a
// copy of the configuration.
class GemmCommand final : public PlanCommand {
  public:
    // Each size flag writes straight into config_; the data type flags write into data_type_
    // instead.
    void add_plan_options(CLI::App& sub) override {
        BlockedGemmConfig& c = config_;
        add_size_option(sub, "--rows", c.rows, "rows of the left matrix and the output");
        add_size_option(sub, "--inner-dimension", c.inner_dimension,
                        "columns of left, rows of right");
        add_size_option(sub, "--columns", c.columns, "columns of the right matrix and the output");
        add_size_option(sub, "--block-dimension", c.block_dimension, "output block columns");
        add_size_option(sub, "--inner-block-dimension", c.inner_block_dimension,
                        "inner extent of one block step");
        add_size_option(sub, "--row-block-dimension", c.row_block_dimension,
                        "target rows of a row block; 0 picks the tuned choice");
        add_size_option(sub, "--tile-count", c.tile_count, "tiles to plan for");
        add_size_option(sub, "--data-base", c.data_base, "first byte of the resident range", true);
        add_size_option(sub, "--data-limit", c.data_limit, "end of the resident range", true);
        add_data_type_options(sub, data_type_);
        sub.add_flag("--retain-profile-metadata", c.retain_profile_metadata,
                     "give commands shapes, roles and metadata");
    }

    std::expected<MadePlan, std::string> plan() const override {
        BlockedGemmConfig config = config_;
        // The selected data type replaces the F32 default in the copy, so config_ itself never
        // changes.
        config.data_type = data_type_.value();
        const auto start = std::chrono::steady_clock::now();
        // The row block is resolved before planning, so the title and the emulation capture the
        // value that was actually planned; a flag value of 0 is replaced by the tuned choice.
        config.row_block_dimension = row_block_or_tuned(
            config.row_block_dimension, config.rows, config.inner_block_dimension, config.columns,
            config.block_dimension, config.tile_count, config.data_type);
        Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
        if (!plan) {
            return std::unexpected(plan.error().to_string());
        }
        // The data type is named by its option name, since the title is built from data_type_ and
        // not from the variant in the copy.
        std::string title = fmt::format(
            "blocked GEMM {} x {} x {} ({}), blocks {} / inner {} / rows {}, "
            "{} tiles",
            config.rows, config.inner_dimension, config.columns, data_type_.name,
            config.block_dimension, config.inner_block_dimension, config.row_block_dimension,
            config.tile_count);
        // Captures the copy with the resolved row block and data type, so emulation uses the same
        // configuration as the plan.
        return made_plan(std::move(title), std::move(*plan), start,
                         [config](const auto& kept, const EmulationOptions& options) {
                             return emulate_gemm(kept, config, options);
                         });
    }

  private:
    // The configuration the flags start from: a 512-cube F32 product over the whole card
    // in the resident range the kernel planners are given elsewhere.
    BlockedGemmConfig config_{.rows = 512,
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
    // Filled in by add_data_type_options and read only through value() and name in plan().
    DataTypeOptions data_type_;
};

}  // namespace

std::unique_ptr<PlanCommand> make_gemm_command() {
    return std::make_unique<GemmCommand>();
}

void add_gemm_command(CLI::App& app, int& exit_status) {
    add_plan_command(app, "gemm", "plan a blocked matrix multiply (GEMM)", make_gemm_command(),
                     exit_status);
}

}  // namespace tarn::tool
