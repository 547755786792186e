// `tarn block`: plans pre-norm encoder blocks from the kernel planners as one schedule.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "commands.hpp"
#include "plan_command.hpp"
#include "planner_emulation.hpp"
#include "report.hpp"
#include "tarn/encoder_block.hpp"

namespace tarn::tool {

namespace {

// Besides the block configuration, keeps the layer count, the weight type name and the f8 scale,
// which plan() folds into its call to the planner.
class BlockCommand final : public PlanCommand {
  public:
    // Apart from --weights and --weight-scale, each flag writes straight into config_ or layers_.
    void add_plan_options(CLI::App& sub) override {
        EncoderBlockConfig& c = config_;
        add_size_option(sub, "--sequence", c.sequence, "rows of the activation");
        add_size_option(sub, "--hidden", c.hidden, "model width (a multiple of 64)");
        add_size_option(sub, "--heads", c.heads, "attention heads (dividing the width)");
        add_size_option(sub, "--feed-forward", c.feed_forward,
                        "feed-forward width (a multiple of 64)");
        add_size_option(sub, "--layers", layers_, "blocks stacked in the schedule");
        add_size_option(sub, "--tile-count", c.tile_count, "tiles to plan for");
        add_size_option(sub, "--row-block-dimension", c.row_block_dimension,
                        "rows of the longest row shard; 0 lets the planner choose");
        add_size_option(sub, "--data-base", c.data_base, "first byte of the activation arena",
                        true);
        add_size_option(sub, "--data-limit", c.data_limit, "end of the activation arena", true);
        // Only "f16" and "f8" pass the check, so plan() only has to test for "f8".
        sub.add_option("--weights", weights_, "stored weight type")
            ->check(CLI::IsMember({"f16", "f8"}))
            ->capture_default_str();
        // The range check keeps the scale inside int8_t, so the narrowing cast in plan() does not
        // wrap; for example -3 becomes F16F8Weights{-3}.
        sub.add_option("--weight-scale", weight_scale_, "expansion scale of f8 weights")
            ->check(CLI::Range(-128, 127))
            ->capture_default_str();
    }

    std::expected<MadePlan, std::string> plan() const override {
        // Works on a copy so that plan() can stay const and the stored defaults are not changed by
        // the weight choice.
        EncoderBlockConfig config = config_;
        // With "f16" the copy keeps the weights value that config_ already holds, and the scale
        // flag is ignored.
        if (weights_ == "f8") {
            config.weights = GemmDataType::F16F8Weights{static_cast<std::int8_t>(weight_scale_)};
        }
        const auto start = std::chrono::steady_clock::now();
        Result<EncoderStackPlan> plan = plan_encoder_f16(config, layers_);
        if (!plan) {
            return std::unexpected(plan.error().to_string());
        }
        // One layer gives "encoder block", and three give "encoder stack of 3 blocks"; the row
        // block dimension comes from the plan, so a 0 flag shows the planner's choice.
        std::string title = fmt::format(
            "encoder {}: sequence {}, hidden {}, {} heads, feed-forward {} ({} weights), "
            "row blocks of {}, {} tiles",
            layers_ == 1 ? std::string("block") : fmt::format("stack of {} blocks", layers_),
            config.sequence, config.hidden, config.heads, config.feed_forward, weights_,
            plan->row_block_dimension, config.tile_count);
        // The emulation lambda captures the adjusted copy, so it sees the f8 weights and scale
        // that were planned.
        return made_plan(std::move(title), std::move(*plan), start,
                         [config](const auto& kept, const EmulationOptions& options) {
                             return emulate_encoder_block(kept, config, options);
                         });
    }

  private:
    // The configuration the flags start from: one BERT-base-sized block over the whole card.
    EncoderBlockConfig config_ = [] {
        // Starts from a default-constructed configuration, so every field not set below, such as
        // the row block dimension and the arena bounds, keeps the struct's own default.
        EncoderBlockConfig c;
        c.sequence = 128;
        c.hidden = 768;
        c.heads = 12;
        c.feed_forward = 3072;
        c.tile_count = 1472;
        return c;
    }();
    // One block by default; the value is passed to the planner separately from the configuration.
    std::uint16_t layers_{1};
    std::string weights_{"f16"};
    // Read only when --weights is f8.
    int weight_scale_{};
};

}  // namespace

std::unique_ptr<PlanCommand> make_block_command() {
    return std::make_unique<BlockCommand>();
}

void add_block_command(CLI::App& app, int& exit_status) {
    add_plan_command(app, "block",
                     "plan pre-norm encoder blocks (FP16 activations) as one schedule",
                     make_block_command(), exit_status);
}

}  // namespace tarn::tool
