// `tarn encoder`: builds the encoder block's graph and compiles it.
#include <fmt/format.h>

#include <memory>

#include "commands.hpp"
#include "report.hpp"
#include "tarn/compile.hpp"
#include "tarn/encoder.hpp"

namespace tarn::tool {

namespace {

// Holds the graph shape, the compiler options and the output choices, all filled in by the flags
// before run() is called.
struct EncoderCommand {
    EncoderConfig encoder;
    CompilerOptions compiler;
    OutputOptions outputs;
};

// Parses "BASE:LIMIT" (each decimal or hex) into an arena.
MemoryArena parse_arena(const std::string& text) {
    // npos when there is no colon; the checks below then reject the text.
    const std::size_t colon = text.find(':');
    // substr(0, npos) is the whole text, so a text without a colon still gets its base parsed, and
    // it fails only because the limit is missing.
    const auto base = parse_size(std::string_view(text).substr(0, colon), UINT32_MAX);
    // For example, "0xa0000:0xe8000" gives base 0xa0000 and limit 0xe8000, while "0xa0000" alone
    // has no limit and is rejected.
    const auto limit = colon == std::string::npos
                           ? std::nullopt
                           : parse_size(std::string_view(text).substr(colon + 1), UINT32_MAX);
    if (!base || !limit) {
        // Thrown from inside the option callback, so CLI11 reports it as a failed --data-arena
        // during parsing.
        throw CLI::ValidationError("--data-arena",
                                   text + " is not BASE:LIMIT (32-bit, decimal or 0x hex)");
    }
    // Both values were capped at UINT32_MAX when parsed, so the casts do not truncate.
    return MemoryArena{static_cast<std::uint32_t>(*base), static_cast<std::uint32_t>(*limit)};
}

int run(const EncoderCommand& command) {
    // Taken before the graph is built, so the time it is given covers building the graph and
    // compiling it.
    const auto start = std::chrono::steady_clock::now();
    Result<Graph> graph = encoder_graph(command.encoder);
    if (!graph) {
        return fail(graph.error().to_string());
    }
    Result<Schedule> schedule = compile(*graph, command.compiler);
    if (!schedule) {
        return fail(schedule.error().to_string());
    }
    const EncoderConfig& e = command.encoder;
    return report_plan(
        PlannedSchedule{
            .title = fmt::format("encoder block: sequence {}, hidden {}, {} heads, feed-forward "
                                 "{}, compiled for {} tiles",
                                 e.sequence, e.hidden, e.heads, e.feed_forward,
                                 command.compiler.tile_count),
            .schedule = std::move(*schedule),
            .made_by = "planning",
            .made_ms = elapsed_ms(start)},
        command.outputs);
}

}  // namespace

void add_encoder_command(CLI::App& app, int& exit_status) {
    // Shared by the --data-arena callback and the subcommand callback, which both outlive this
    // function.
    auto command = std::make_shared<EncoderCommand>();
    CLI::App* sub = app.add_subcommand("encoder", "compile the transformer encoder block's graph");
    add_size_option(*sub, "--sequence", command->encoder.sequence, "tokens in the sequence");
    add_size_option(*sub, "--hidden", command->encoder.hidden, "hidden (model) dimension");
    add_size_option(*sub, "--heads", command->encoder.heads, "attention heads");
    add_size_option(*sub, "--feed-forward", command->encoder.feed_forward,
                    "feed-forward dimension");
    add_size_option(*sub, "--tile-count", command->compiler.tile_count, "tiles to compile for");
    add_size_option(*sub, "--exchange-base", command->compiler.exchange_base,
                    "first byte of the exchange window", true);
    add_size_option(*sub, "--exchange-limit", command->compiler.exchange_limit,
                    "end of the exchange window", true);
    // Builds the help default from the compiler's own default arenas, separated by spaces; for
    // example, an arena from 0x10 to 0x20 shows as "0x10:0x20".
    std::string arenas;
    for (const MemoryArena& arena : command->compiler.data_arenas) {
        arenas += fmt::format("{}{:#x}:{:#x}", arenas.empty() ? "" : " ", arena.base, arena.limit);
    }
    // Clears the defaults first, so the arenas given on the command line replace them rather than
    // being added after them, and their order is kept.
    sub->add_option_function<std::vector<std::string>>(
           "--data-arena",
           [command](const std::vector<std::string>& texts) {
               command->compiler.data_arenas.clear();
               for (const std::string& text : texts) {
                   command->compiler.data_arenas.push_back(parse_arena(text));
               }
           },
           "data arena BASE:LIMIT, tried in order (repeat for several)")
        ->type_name("BASE:LIMIT")
        ->default_str(arenas);
    add_output_options(*sub, command->outputs);
    // The callback runs after parsing, so every flag has been applied to the command before it is
    // compiled.
    sub->callback([command, &exit_status] { exit_status = run(*command); });
}

}  // namespace tarn::tool
