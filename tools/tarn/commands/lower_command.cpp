// `tarn lower FILE.json`: reads a saved schedule, verifies and lowers it.
#include <memory>
#include <optional>
#include <string>

#include "commands.hpp"
#include "output.hpp"
#include "report.hpp"
#include "tarn/json.hpp"

namespace tarn::tool {

namespace {

struct LowerCommand {
    std::string file;
    OutputOptions outputs;
};

int run(const LowerCommand& command) {
    const auto start = std::chrono::steady_clock::now();
    const auto text = read_file(command.file);
    if (!text) {
        return fail(text.error());
    }
    Result<Schedule> schedule = schedule_from_json(*text);
    if (!schedule) {
        return fail(fmt::format("{}: {}", command.file, schedule.error().to_string()));
    }
    // A record of how the schedule was planned stays with it, so that a file written
    // again here can still be emulated; it is looked for only when a file is written.
    const std::optional<std::string> plan_record =
        command.outputs.json.empty() ? std::nullopt : top_level_member(*text, "plan");
    return report_plan(PlannedSchedule{.title = fmt::format("schedule from {}", command.file),
                                       .schedule = std::move(*schedule),
                                       .made_by = "reading",
                                       .made_ms = elapsed_ms(start)},
                       command.outputs, plan_record.value_or(""));
}

}  // namespace

void add_lower_command(CLI::App& app, int& exit_status) {
    auto command = std::make_shared<LowerCommand>();
    CLI::App* sub =
        app.add_subcommand("lower", "read a schedule saved with --json, verify and lower it");
    sub->add_option("FILE", command->file, "the schedule JSON file")->required();
    add_output_options(*sub, command->outputs);
    sub->callback([command, &exit_status] { exit_status = run(*command); });
}

}  // namespace tarn::tool
