/*
 * Runs the last stage that every subcommand shares. It checks the flags that depend on the
 * schedule, verifies the schedule, lowers it for the brisa topology and prints the summary. It
 * then writes whichever JSON, memory picture and exchange trace files were asked for. The
 * verification and lowering results are both kept to the end, so a failed lowering still prints a
 * summary and can still write the schedule JSON. The exit status is decided last: a lowering error
 * outranks hazards, and hazards outrank failed file writes.
 */
#include "report.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exchange_trace.hpp"
#include "figures.hpp"
#include "memory_picture.hpp"
#include "output.hpp"
#include "summary.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/json.hpp"
#include "tarn/lowering.hpp"
#include "tile_set.hpp"
#include "verification.hpp"

namespace tarn::tool {

// Always returns 1, so callers can write `return fail(...)` as their exit status.
int fail(const std::string& error) {
    std::fprintf(stderr, "tarn: %s\n", error.c_str());
    return 1;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

int report_plan(const PlannedSchedule& planned, const OutputOptions& options,
                std::string_view plan_record) {
    const Schedule& schedule = planned.schedule;
    // Flag values that depend on the schedule are checked before the slow work.
    const auto shown = parse_tile_set(options.tiles_shown, schedule.tile_count);
    if (!shown) {
        return fail(shown.error());
    }
    // The tile must exist: with a tile count of 16, tile 16 fails here and tile 15 passes.
    if (options.tile && *options.tile >= schedule.tile_count) {
        return fail(fmt::format("--tile: tile {} is not below the tile count {}", *options.tile,
                                schedule.tile_count));
    }
    // An empty --plot means no picture. Otherwise the format is parsed now, so a bad value fails
    // before verification and lowering run.
    std::optional<PictureFormat> picture;
    if (!options.plot.empty()) {
        const auto format = picture_format(options.plot);
        if (!format) {
            return fail(format.error());
        }
        picture = *format;
    }

    // The verdict is kept even when hazards are found, and lowering is tried anyway, so the
    // summary can report both.
    const Verification verification = verify(schedule);
    Timings timings{.made_by = planned.made_by, .made_ms = planned.made_ms};
    const exchange::Topology& topology = exchange::Topology::brisa();
    const auto start = std::chrono::steady_clock::now();
    const Result<LoweredSchedule> lowered = schedule.lower(topology);
    timings.lowering_ms = elapsed_ms(start);

    const LiveBytes live = live_bytes(schedule);
    const PlanFigures figures = plan_figures(schedule, live);
    // Stays empty when lowering failed, which makes the summary print the exchange cycles as
    // unknown.
    std::optional<std::span<const LoweredExchangePhase>> phases_shown;
    if (lowered) {
        phases_shown = std::span<const LoweredExchangePhase>(lowered->exchange_phases);
    }
    const std::string summary = format_summary(SummaryInput{.title = planned.title,
                                                            .figures = figures,
                                                            .exchange_phases = phases_shown,
                                                            .verification = verification.summary,
                                                            .timings = timings});
    std::fputs(summary.c_str(), stdout);
    // Flushed so the summary goes out before the hazard and error lines that follow on standard
    // error.
    std::fflush(stdout);

    int status = 0;
    // Records a failed write and prints it at once, but lets the remaining outputs still be tried;
    // any failure leaves the status at 1.
    const auto check = [&status](const std::expected<void, std::string>& written) {
        if (!written) {
            status = fail(written.error());
        }
    };
    if (!options.json.empty()) {
        // The lowered form is written only when it was asked for and lowering succeeded; otherwise
        // the plain schedule is written.
        std::string document = options.lowered && lowered
                                   ? lowered_schedule_to_json(schedule, lowered->exchange_phases,
                                                              lowered->tile_programs)
                                   : schedule_to_json(schedule);
        if (!plan_record.empty()) {
            document = with_top_level_member(std::move(document), "plan", plan_record);
        }
        check(write_file(options.json, document));
    }
    if (picture) {
        // Without --tile, the picture shows the tile with the highest peak.
        check(draw_memory_picture(options.plot, *picture, schedule, live,
                                  options.tile.value_or(figures.peak_tile), planned.title));
    }
    // The trace needs the lowered phases, so it is skipped when lowering failed; that error is
    // reported further down.
    if (!options.trace.empty() && lowered) {
        check(write_file(options.trace, exchange_trace_json(schedule, lowered->exchange_phases,
                                                            *shown, planned.title)));
    }
    for (const std::string& hazard : verification.hazards) {
        std::fprintf(stderr, "tarn: hazard: %s\n", hazard.c_str());
    }
    if (!lowered) {
        return fail(lowered.error().to_string());
    }
    // The wording follows the count: one hazard reads "a hazard", two or more read "hazards".
    if (!verification.passed) {
        return fail(fmt::format("the schedule has {} (see above)",
                                verification.hazards.size() == 1 ? "a hazard" : "hazards"));
    }
    return status;
}

}  // namespace tarn::tool
