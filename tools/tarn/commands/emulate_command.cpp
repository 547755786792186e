// `tarn emulate FILE.json`: plans again what the file's plan record describes, checks that
// the plan is the schedule the file holds, and emulates it as --emulate on the planning
// subcommand does.
//
// The file is outside input: its record names one of the planning subcommands below and
// its words are parsed by that subcommand's own flag definitions, nothing else.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "output.hpp"
#include "plan_command.hpp"
#include "report.hpp"
#include "tarn/json.hpp"

namespace tarn::tool {

namespace {

// Pairs a planning subcommand's name with the factory that builds a fresh instance of it, so each
// file is parsed against default flag values.
struct PlanSubcommandName {
    std::string_view name;
    std::unique_ptr<PlanCommand> (*make)();
};

// The only subcommands a plan record may name; run() finds the entry by comparing names.
constexpr PlanSubcommandName PLANNERS[] = {
    {"gemm", make_gemm_command},           {"layernorm", make_layernorm_command},
    {"attention", make_attention_command}, {"mlp", make_mlp_command},
    {"block", make_block_command},
};

// Used in error messages, so it has to list the same names as PLANNERS.
constexpr std::string_view PLANNER_NAMES = "gemm, layernorm, attention, mlp or block";

// Emulation is switched on by default; only --strict-exchange is left for the user to set.
struct EmulateCommand {
    std::string file;
    EmulationOptions emulation{.emulate = true};
};

// planner points into the static PLANNERS array, so the pointer stays valid for the life of the
// program.
struct PlanRecord {
    const PlanSubcommandName* planner{};
    std::vector<std::string> arguments;
};

using Json = nlohmann::json;

// Returns `value` as JSON text, for naming what the file holds without passing its bytes
// through.
std::string quoted(const Json& value) {
    // A compact dump with non-ASCII escaped, where the replace handler stops invalid UTF-8 from
    // throwing, so the error message gets printable text.
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Returns the file's plan record, or why there is none to use. `text` is known to be a
// JSON object (it read as a schedule).
std::expected<PlanRecord, std::string> read_plan_record(const std::string& file,
                                                        std::string_view text) {
    // Takes the raw text of the top-level "plan" member, if there is one, and parses it separately
    // below.
    const std::optional<std::string> member = top_level_member(text, "plan");
    if (!member) {
        return std::unexpected(fmt::format(
            "{} cannot be emulated: it has no \"plan\" record of how its schedule was planned "
            "(--json on tarn {} writes one), so its inputs, their placements and the reference "
            "are unknown",
            file, PLANNER_NAMES));
    }
    // Parses without exceptions, so bad text gives a discarded value; that value is not an object,
    // so it is rejected by the check that follows.
    const Json record = Json::parse(*member, nullptr, /*allow_exceptions=*/false);
    // Adds the file name and the expected record shape to each structural complaint.
    const auto malformed = [&file](std::string_view what) {
        return std::unexpected(
            fmt::format("{}: plan record: {}; a plan record is {{\"command\": NAME, "
                        "\"arguments\": [WORD, ...]}}",
                        file, what));
    };
    if (!record.is_object()) {
        return malformed("not an object");
    }
    const auto command = record.find("command");
    const auto arguments = record.find("arguments");
    if (command == record.end() || !command->is_string()) {
        return malformed("command: expected a string");
    }
    // Every word must be a string, so the get<std::string>() calls further down cannot throw.
    if (arguments == record.end() || !arguments->is_array() ||
        !std::ranges::all_of(*arguments, [](const Json& word) { return word.is_string(); })) {
        return malformed("arguments: expected an array of strings");
    }
    PlanRecord result;
    // The names in PLANNERS are distinct, so at most one entry matches and the loop does not need
    // to break.
    for (const PlanSubcommandName& planner : PLANNERS) {
        if (*command == planner.name) {
            result.planner = &planner;
        }
    }
    if (result.planner == nullptr) {
        return std::unexpected(fmt::format("{}: plan record: command {} is not one of {}", file,
                                           quoted(*command), PLANNER_NAMES));
    }
    for (const Json& word : *arguments) {
        result.arguments.push_back(word.get<std::string>());
    }
    return result;
}

// Returns where two schedules first differ, in the file's field names.
std::string first_difference(const Schedule& saved, const Schedule& planned) {
    // Compares the common prefix first and then the lengths; for example, saved phases [a,b]
    // against planned [a,c] gives "phases[1]", and [a] against [a,b] gives "phases (1 saved, 2
    // planned)".
    const auto lists = [](std::string_view name, const auto& a,
                          const auto& b) -> std::optional<std::string> {
        const std::size_t common = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < common; ++i) {
            if (a[i] != b[i]) {
                return fmt::format("{}[{}]", name, i);
            }
        }
        if (a.size() != b.size()) {
            return fmt::format("{} ({} saved, {} planned)", name, a.size(), b.size());
        }
        return std::nullopt;
    };
    // The fields are checked in a fixed order; if none of the listed ones differ, the caller has
    // already found the schedules unequal, so peak_sram is named as the field that remains.
    if (saved.tile_count != planned.tile_count) {
        return "tile_count";
    }
    if (auto at = lists("layouts", saved.layouts, planned.layouts)) {
        return *at;
    }
    if (auto at = lists("phases", saved.phases, planned.phases)) {
        return *at;
    }
    if (auto at = lists("allocations", saved.allocations, planned.allocations)) {
        return *at;
    }
    return "peak_sram";
}

// The steps run in order: read, parse the schedule, read the record, parse the words, plan,
// compare, report, then emulate. The first failure returns the status from fail().
int run(const EmulateCommand& command) {
    const auto text = read_file(command.file);
    if (!text) {
        return fail(text.error());
    }
    // Parsing the schedule first establishes what read_plan_record requires: that the text is a
    // JSON object.
    Result<Schedule> saved = schedule_from_json(*text);
    if (!saved) {
        return fail(fmt::format("{}: {}", command.file, saved.error().to_string()));
    }
    const auto record = read_plan_record(command.file, *text);
    if (!record) {
        return fail(record.error());
    }

    // The subcommand's own flag definitions, and only them, read the words again.
    const std::unique_ptr<PlanCommand> planner = record->planner->make();
    // The help flag is removed so that a "--help" word in the record is an unknown argument and
    // not a request to print help.
    CLI::App flags{"the plan record's flags"};
    flags.set_help_flag();
    planner->add_plan_options(flags);
    // CLI11's vector overload of parse takes the arguments in reverse order, so the record's words
    // are reversed here to be read in their original order.
    std::vector<std::string> reversed(record->arguments.rbegin(), record->arguments.rend());
    try {
        flags.parse(reversed);
    } catch (const CLI::Error& error) {
        return fail(fmt::format("{}: plan record for tarn {}: {}", command.file,
                                record->planner->name, error.what()));
    }
    auto made = planner->plan();
    if (!made) {
        return fail(fmt::format("{}: {}", command.file, made.error()));
    }
    // Any difference stops the run before the schedule is reported or emulated.
    if (made->planned.schedule != *saved) {
        return fail(fmt::format(
            "{}: the saved schedule differs from the one its plan record plans (first "
            "difference: {}); the file was edited or written by another version of tarn",
            command.file, first_difference(*saved, made->planned.schedule)));
    }
    // The report uses default output options; a nonzero status ends the run before emulation.
    if (const int status = report_plan(made->planned, OutputOptions{}); status != 0) {
        return status;
    }
    // The saved schedule has just compared equal to the planned one, so it is moved into
    // emulation.
    return made->emulate(std::move(*saved), command.emulation);
}

}  // namespace

void add_emulate_command(CLI::App& app, int& exit_status) {
    // Shared so that the option bindings and the callback keep the state alive after this function
    // returns.
    auto command = std::make_shared<EmulateCommand>();
    CLI::App* sub = app.add_subcommand(
        "emulate",
        "emulate a plan saved with --json as --emulate does, after planning it again from its "
        "record to check the file");
    sub->add_option("FILE", command->file, "the schedule JSON file")->required();
    sub->add_flag("--strict-exchange", command->emulation.strict_exchange,
                  "emulate exchanges by running every tile's stream on the fabric model");
    // exit_status is captured by reference, so the caller's int must outlive command-line parsing.
    sub->callback([command, &exit_status] { exit_status = run(*command); });
}

}  // namespace tarn::tool
