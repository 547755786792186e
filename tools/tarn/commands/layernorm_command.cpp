// `tarn layernorm`: plans an FP16 affine layer norm over row shards.
#include <fmt/format.h>

#include <bit>
#include <memory>
#include <utility>

#include "commands.hpp"
#include "plan_command.hpp"
#include "planner_emulation.hpp"
#include "report.hpp"
#include "tarn/encoder.hpp"
#include "tarn/rowwise.hpp"

namespace tarn::tool {

namespace {

// Keeps the layer norm configuration and epsilon as a float; plan() stores the float's bits in a
// copy of the configuration.
class LayerNormCommand final : public PlanCommand {
  public:
    // The size flags write straight into config_; --epsilon writes into epsilon_.
    void add_plan_options(CLI::App& sub) override {
        AffineLayerNormConfig& c = config_;
        add_size_option(sub, "--rows", c.rows, "rows of the activation");
        add_size_option(sub, "--columns", c.columns, "columns normalised together");
        add_size_option(sub, "--row-block-dimension", c.row_block_dimension, "rows of one shard");
        add_size_option(sub, "--tile-count", c.tile_count, "tiles to plan for");
        add_size_option(sub, "--data-base", c.data_base, "first byte of the resident range", true);
        add_size_option(sub, "--data-limit", c.data_limit, "end of the resident range", true);
        sub.add_option("--epsilon", epsilon_, "added to the variance")->capture_default_str();
    }

    std::expected<MadePlan, std::string> plan() const override {
        AffineLayerNormConfig config = config_;
        // float is 32 bits, so the bit_cast is well formed and keeps the exact value; it replaces
        // the 0 held in config_.
        config.epsilon_bits = std::bit_cast<std::uint32_t>(epsilon_);
        const auto start = std::chrono::steady_clock::now();
        Result<AffineLayerNormPlan> plan = plan_affine_layer_norm_f16(config);
        if (!plan) {
            return std::unexpected(plan.error().to_string());
        }
        // Prints the float epsilon_, not the bits that were stored.
        std::string title = fmt::format(
            "affine layer norm (f16) {} x {}, row blocks of {}, "
            "epsilon {}, {} tiles",
            config.rows, config.columns, config.row_block_dimension, epsilon_, config.tile_count);
        // The lambda captures both the configuration with the bits and the float itself, since
        // emulate_layer_norm takes both.
        return made_plan(
            std::move(title), std::move(*plan), start,
            [config, epsilon = epsilon_](const auto& kept, const EmulationOptions& options) {
                return emulate_layer_norm(kept, config, epsilon, options);
            });
    }

  private:
    // The configuration the flags start from: one 16-row shard per tile for a 1024 x 1024
    // activation, in the resident range the kernel planners are given elsewhere.
    AffineLayerNormConfig config_{.rows = 1024,
                                  .columns = 1024,
                                  .row_block_dimension = 16,
                                  .tile_count = 1472,
                                  .data_base = 0xa0000,
                                  .data_limit = 0xe8000,
                                  .epsilon_bits = 0};
    // Defaults to the encoder header's constant, so by default this layer norm uses the encoder's
    // epsilon.
    float epsilon_{ENCODER_LAYER_NORM_EPSILON};
};

}  // namespace

// Returns a new command with default flag state for each caller.
std::unique_ptr<PlanCommand> make_layernorm_command() {
    return std::make_unique<LayerNormCommand>();
}

// The command instance created here owns the subcommand's flag state.
void add_layernorm_command(CLI::App& app, int& exit_status) {
    add_plan_command(app, "layernorm", "plan an FP16 affine layer norm over row shards",
                     make_layernorm_command(), exit_status);
}

}  // namespace tarn::tool
