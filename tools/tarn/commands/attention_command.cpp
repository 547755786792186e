// `tarn attention`: plans blockwise multi-head attention over the card.
#include <fmt/format.h>

#include <memory>
#include <utility>

#include "commands.hpp"
#include "plan_command.hpp"
#include "planner_emulation.hpp"
#include "report.hpp"
#include "tarn/attention.hpp"

namespace tarn::tool {

namespace {

// Keeps the attention configuration that its flags write into; plan() reads it without changing
// it, so the same command can be planned again after another parse.
class AttentionCommand final : public PlanCommand {
  public:
    // Each flag is bound straight to a field of config_, so parsing overwrites the defaults in
    // place and any flag left out keeps its default value.
    void add_plan_options(CLI::App& sub) override {
        FlashAttentionConfig& c = config_;
        add_size_option(sub, "--batch-size", c.batch_size, "sequences in the batch");
        add_size_option(sub, "--query-sequence-length", c.query_sequence_length,
                        "query rows per sequence; 0 means --sequence-length");
        add_size_option(sub, "--sequence-length", c.sequence_length, "key/value rows per sequence");
        add_size_option(sub, "--hidden-size", c.hidden_size,
                        "columns of all heads together (head dimension times heads)");
        add_size_option(sub, "--attention-heads", c.attention_heads, "attention heads");
        add_size_option(sub, "--query-block-rows", c.query_block_rows,
                        "query rows per task; 0 picks the smallest block giving every task a "
                        "tile");
        add_size_option(sub, "--key-block-rows", c.key_block_rows,
                        "key rows per key block; 0 picks by padding and block count");
        add_size_option(sub, "--tile-count", c.tile_count, "tiles to plan for");
        add_size_option(sub, "--data-base", c.data_base, "first byte of the data arena", true);
        add_size_option(sub, "--data-limit", c.data_limit, "end of the data arena", true);
    }

    // The start time is taken before planning and handed to made_plan with the plan, so the time
    // it is given covers the planner call.
    std::expected<MadePlan, std::string> plan() const override {
        const FlashAttentionConfig& c = config_;
        const auto start = std::chrono::steady_clock::now();
        Result<FlashAttentionPlan> plan = plan_flash_attention(c);
        // A planner failure becomes the command's error string, and no title or emulation is
        // built.
        if (!plan) {
            return std::unexpected(plan.error().to_string());
        }
        // Resolves the 0 default the same way the flag help describes: with the default query
        // length of 0 and a sequence length of 256, the title shows 256 query rows.
        const std::uint16_t query_rows =
            c.query_sequence_length == 0 ? c.sequence_length : c.query_sequence_length;
        // The blocks named are the plan's, so that blocks left to the planner show its choice.
        std::string title = fmt::format(
            "flash attention: batch {}, {} heads of {}, {} query x {} key rows, "
            "blocks {} query / {} key rows, {} tiles",
            c.batch_size, c.attention_heads, plan->head_dimension, query_rows, c.sequence_length,
            plan->query_block_rows, plan->key_block_rows, c.tile_count);
        // The lambda captures c by copy, so it holds its own configuration rather than a reference
        // to config_, and emulation checks the plan against the configuration that was planned.
        return made_plan(std::move(title), std::move(*plan), start,
                         [c](const auto& kept, const EmulationOptions& options) {
                             return emulate_attention(kept, c, options);
                         });
    }

  private:
    // The configuration the flags start from: one 256-token sequence of 4 heads of 64
    // columns over the whole card, blocks chosen by the planner, in the resident range the
    // kernel planners are given elsewhere.
    FlashAttentionConfig config_{.batch_size = 1,
                                 .query_sequence_length = 0,
                                 .sequence_length = 256,
                                 .hidden_size = 256,
                                 .attention_heads = 4,
                                 .query_block_rows = 0,
                                 .key_block_rows = 0,
                                 .tile_count = 1472,
                                 .data_base = 0xa0000,
                                 .data_limit = 0xe8000};
};

}  // namespace

// Each call returns a new command with the default configuration, so every caller gets its own
// flag state.
std::unique_ptr<PlanCommand> make_attention_command() {
    return std::make_unique<AttentionCommand>();
}

// The single command instance created here owns the flag state for the subcommand's whole parse.
void add_attention_command(CLI::App& app, int& exit_status) {
    add_plan_command(app, "attention", "plan blockwise (flash) multi-head attention",
                     make_attention_command(), exit_status);
}

}  // namespace tarn::tool
