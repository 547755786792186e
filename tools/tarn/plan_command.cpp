#include "plan_command.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <utility>

namespace tarn::tool {

namespace {

struct PlanSubcommand {
    std::shared_ptr<PlanCommand> command;
    // The options add_plan_options added, in the order it added them.
    std::vector<const CLI::Option*> plan_options;
    OutputOptions outputs;
    EmulationOptions emulation;
};

// Returns the record of how the plan was made: the subcommand and, for every planning flag
// given, one "--flag=value" word per value, as given. The "=" form keeps a flag's value
// (true or false) and a negative number with its flag when the words are parsed again.
std::string plan_record(const std::string& name, const std::vector<const CLI::Option*>& options) {
    std::vector<std::string> words;
    for (const CLI::Option* option : options) {
        const std::string flag =
            option->get_lnames().empty() ? option->get_name() : "--" + option->get_lnames().front();
        for (const std::string& value : option->results()) {
            words.push_back(fmt::format("{}={}", flag, value));
        }
    }
    const nlohmann::ordered_json record{{"command", name}, {"arguments", words}};
    // Flag values come from the command line and need not be UTF-8.
    return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int run(const std::string& name, const PlanSubcommand& sub) {
    auto made = sub.command->plan();
    if (!made) {
        return fail(made.error());
    }
    const int status = report_plan(made->planned, sub.outputs, plan_record(name, sub.plan_options));
    if (status != 0 || !(sub.emulation.emulate || sub.emulation.strict_exchange)) {
        return status;
    }
    return made->emulate(std::move(made->planned.schedule), sub.emulation);
}

}  // namespace

void add_plan_command(CLI::App& app, const std::string& name, const std::string& description,
                      std::shared_ptr<PlanCommand> command, int& exit_status) {
    auto state = std::make_shared<PlanSubcommand>();
    state->command = std::move(command);
    CLI::App* sub = app.add_subcommand(name, description);
    const std::size_t before = sub->get_options().size();
    state->command->add_plan_options(*sub);
    const std::vector<CLI::Option*> options = sub->get_options();
    state->plan_options.assign(options.begin() + static_cast<std::ptrdiff_t>(before),
                               options.end());
    add_output_options(*sub, state->outputs);
    add_emulation_options(*sub, state->emulation);
    sub->callback([state, name, &exit_status] { exit_status = run(name, *state); });
}

}  // namespace tarn::tool
