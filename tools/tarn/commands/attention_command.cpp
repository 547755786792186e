// `tarn attention`: plans blockwise multi-head attention over the card.
#include <fmt/format.h>

#include <memory>

#include "commands.hpp"
#include "planner_emulation.hpp"
#include "report.hpp"
#include "tarn/attention.hpp"

namespace tarn::tool {

namespace {

struct AttentionCommand {
    // The configuration the flags start from: one 256-token sequence of 4 heads of 64
    // columns over the whole card, blocks chosen by the planner, in the resident range the
    // kernel planners are given elsewhere.
    FlashAttentionConfig config{.batch_size = 1,
                                .query_sequence_length = 0,
                                .sequence_length = 256,
                                .hidden_size = 256,
                                .attention_heads = 4,
                                .query_block_rows = 0,
                                .key_block_rows = 0,
                                .tile_count = 1472,
                                .data_base = 0xa0000,
                                .data_limit = 0xe8000};
    OutputOptions outputs;
    EmulationOptions emulation;
};

int run(const AttentionCommand& command) {
    const FlashAttentionConfig& c = command.config;
    const auto start = std::chrono::steady_clock::now();
    Result<FlashAttentionPlan> plan = plan_flash_attention(c);
    if (!plan) {
        return fail(plan.error().to_string());
    }
    const std::uint16_t query_rows =
        c.query_sequence_length == 0 ? c.sequence_length : c.query_sequence_length;
    const bool emulate = command.emulation.emulate || command.emulation.strict_exchange;
    // The blocks named are the plan's, so that blocks left to the planner show its choice.
    const int status = report_plan(
        PlannedSchedule{
            .title = fmt::format(
                "flash attention: batch {}, {} heads of {}, {} query x {} key rows, "
                "blocks {} query / {} key rows, {} tiles",
                c.batch_size, c.attention_heads, plan->head_dimension, query_rows,
                c.sequence_length, plan->query_block_rows, plan->key_block_rows, c.tile_count),
            // The emulation below still needs the plan's schedule.
            .schedule = emulate ? plan->schedule : std::move(plan->schedule),
            .made_by = "planning",
            .made_ms = elapsed_ms(start)},
        command.outputs);
    if (status != 0 || !emulate) {
        return status;
    }
    return emulate_attention(*plan, c, command.emulation);
}

}  // namespace

void add_attention_command(CLI::App& app, int& exit_status) {
    auto command = std::make_shared<AttentionCommand>();
    FlashAttentionConfig& c = command->config;
    CLI::App* sub = app.add_subcommand("attention", "plan blockwise (flash) multi-head attention");
    add_size_option(*sub, "--batch-size", c.batch_size, "sequences in the batch");
    add_size_option(*sub, "--query-sequence-length", c.query_sequence_length,
                    "query rows per sequence; 0 means --sequence-length");
    add_size_option(*sub, "--sequence-length", c.sequence_length, "key/value rows per sequence");
    add_size_option(*sub, "--hidden-size", c.hidden_size,
                    "columns of all heads together (head dimension times heads)");
    add_size_option(*sub, "--attention-heads", c.attention_heads, "attention heads");
    add_size_option(*sub, "--query-block-rows", c.query_block_rows,
                    "query rows per task; 0 picks the smallest block giving every task a tile");
    add_size_option(*sub, "--key-block-rows", c.key_block_rows,
                    "key rows per key block; 0 picks by padding and block count");
    add_size_option(*sub, "--tile-count", c.tile_count, "tiles to plan for");
    add_size_option(*sub, "--data-base", c.data_base, "first byte of the data arena", true);
    add_size_option(*sub, "--data-limit", c.data_limit, "end of the data arena", true);
    add_output_options(*sub, command->outputs);
    add_emulation_options(*sub, command->emulation);
    sub->callback([command, &exit_status] { exit_status = run(*command); });
}

}  // namespace tarn::tool
