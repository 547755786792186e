// The planning subcommands (gemm, layernorm, attention, mlp, block) share one shape: flags
// that configure a planner, the planner run on them, the outputs and --emulate. This layer
// holds what they share, so that `tarn emulate FILE.json` can rebuild a subcommand's flags
// from the record its --json file carries and make the same plan again.
#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emulation.hpp"
#include "report.hpp"
#include "tarn/schedule.hpp"

namespace tarn::tool {

// A plan a subcommand made: its summary title and schedule, and how to emulate it.
struct MadePlan {
    PlannedSchedule planned;
    // Emulates the plan with `schedule` (the plan's own, handed back) on deterministic
    // inputs and prints the comparison with the reference. Returns the exit status.
    std::function<int(Schedule schedule, const EmulationOptions& options)> emulate;
};

// Returns the plan a subcommand made from `plan` (any planner's record with a `schedule`):
// titled `title`, timed from `start`, emulated by `emulate(plan, options)` with the
// schedule handed back into the plan.
template <class Plan, class Emulate>
[[nodiscard]] MadePlan made_plan(std::string title, Plan plan,
                                 std::chrono::steady_clock::time_point start, Emulate emulate) {
    MadePlan made;
    made.planned = PlannedSchedule{.title = std::move(title),
                                   .schedule = std::move(plan.schedule),
                                   .made_by = "planning",
                                   .made_ms = elapsed_ms(start)};
    made.emulate = [kept = std::move(plan), emulate = std::move(emulate)](
                       Schedule schedule, const EmulationOptions& options) mutable {
        kept.schedule = std::move(schedule);
        return emulate(kept, options);
    };
    return made;
}

class PlanCommand {
  public:
    virtual ~PlanCommand() = default;
    // Adds the flags that configure the planner, and no others, bound to this command.
    virtual void add_plan_options(CLI::App& sub) = 0;
    // Plans from the flags' current values; the error is the library's displayed text.
    [[nodiscard]] virtual std::expected<MadePlan, std::string> plan() const = 0;
};

// Adds subcommand `name` to `app`: the command's planning flags, the output flags and
// --emulate / --strict-exchange. Its --json file also carries the record "plan" that
// `tarn emulate` reads: {"command": name, "arguments": [one "--flag=value" word per
// planning flag given]}.
void add_plan_command(CLI::App& app, const std::string& name, const std::string& description,
                      std::shared_ptr<PlanCommand> command, int& exit_status);

// Each returns a planning subcommand's command with its flags at their defaults.
[[nodiscard]] std::unique_ptr<PlanCommand> make_attention_command();
[[nodiscard]] std::unique_ptr<PlanCommand> make_block_command();
[[nodiscard]] std::unique_ptr<PlanCommand> make_gemm_command();
[[nodiscard]] std::unique_ptr<PlanCommand> make_layernorm_command();
[[nodiscard]] std::unique_ptr<PlanCommand> make_mlp_command();

}  // namespace tarn::tool
