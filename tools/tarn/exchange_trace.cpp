/*
 * Renders a schedule and its lowered exchange phases as a Chrome trace event document built by
 * appending to one string. exchange_trace_json writes the header and the per-tile track metadata,
 * then walks the phases in order on one running clock. A compute phase adds one unit, and an
 * exchange phase adds its estimated cycles, at least one. Inside an exchange phase, each lowered
 * group becomes a send slice on its source tile and a receive slice on each destination, placed at
 * its slot's start. TraceWriter owns the commas between events, and only tiles listed in `tiles`
 * get slices.
 */
#include "exchange_trace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "tarn/exchange/words.hpp"

namespace tarn::tool {

namespace {

std::string json_quoted(std::string_view text) {
    // Invalid UTF-8 is replaced rather than thrown on. The result carries its own quotes, so names
    // go into the format strings without added quotes.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string tile_list(std::span<const std::uint16_t> tiles) {
    return fmt::format("{}", fmt::join(tiles, ", "));
}

// Names a send by its partners, or by their number when a list would not fit a slice.
std::string send_name(const LoweredExchangeGroup& group) {
    // For example, tensor 7 sent to tiles 3, 5 and 9 reads "send tensor 7 to tiles 3, 5, 9", while
    // five or more destinations read "send tensor 7 to 5 tiles".
    const std::size_t count = group.destination_tiles.size();
    if (count == 1) {
        return fmt::format("send tensor {} to tile {}", group.tensor.value,
                           group.destination_tiles[0]);
    }
    if (count <= 4) {
        return fmt::format("send tensor {} to tiles {}", group.tensor.value,
                           tile_list(group.destination_tiles));
    }
    return fmt::format("send tensor {} to {} tiles", group.tensor.value, count);
}

// The cycle each group of an epoch ends at: the latest event of its rows. Rows of later
// slots already carry their slot's start delay.
std::uint64_t group_end(const LoweredExchangeGroup& group) {
    // A row whose event cycles cannot be computed counts as cycle 0, so it never pushes the
    // group's end later.
    std::uint64_t end = exchange::plan_event_cycles(group.sender).value_or(0);
    for (const exchange::Row& row : group.receivers) {
        end = std::max<std::uint64_t>(end, exchange::plan_event_cycles(row).value_or(0));
    }
    return end;
}

class TraceWriter {
  public:
    explicit TraceWriter(std::string& out) : out_(out) {}

    void event(std::string_view fields) {
        // Only the first event skips the comma, which keeps the traceEvents array valid whatever
        // the number of events.
        out_ += first_ ? "\n" : ",\n";
        first_ = false;
        out_ += '{';
        out_ += fields;
        out_ += '}';
    }

    void slice(std::uint16_t tile, std::uint64_t start, std::uint64_t duration,
               std::string_view name, std::string_view category, std::string_view args) {
        // A complete ("X") event with the tile as its tid, so each tile is its own track. `args`
        // must already be the inside of a JSON object.
        event(fmt::format(
            R"("name":{},"cat":"{}","ph":"X","pid":1,"tid":{},"ts":{},"dur":{},"args":{{{}}})",
            json_quoted(name), category, tile, start, duration, args));
    }

  private:
    std::string& out_;
    bool first_{true};
};

}  // namespace

std::string exchange_trace_json(const Schedule& schedule,
                                std::span<const LoweredExchangePhase> exchange_phases,
                                std::span<const std::uint16_t> tiles, const std::string& title) {
    // Opens the traceEvents array, which the closing brackets appended at the end of the function
    // close.
    std::string out = fmt::format(
        R"({{"displayTimeUnit":"ns","otherData":{{"title":{},"clock":"exchange cycles; a compute phase lasts one"}},"traceEvents":[)",
        json_quoted(title));
    TraceWriter w(out);
    w.event(R"("name":"process_name","ph":"M","pid":1,"tid":0,"args":{"name":"tiles"})");
    for (const std::uint16_t tile : tiles) {
        w.event(fmt::format(
            R"("name":"thread_name","ph":"M","pid":1,"tid":{},"args":{{"name":"tile {}"}})", tile,
            tile));
        // A sort index equal to the tile number orders the tracks by tile rather than by first
        // appearance.
        w.event(fmt::format(
            R"("name":"thread_sort_index","ph":"M","pid":1,"tid":{},"args":{{"sort_index":{}}})",
            tile, tile));
    }
    // Position of each shown tile, and -1 for the others, so per-phase work touches only
    // what is shown.
    std::vector<std::int32_t> shown(schedule.tile_count, -1);
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        // Tiles at or past the schedule's tile count get no position, so none of their slices are
        // written.
        if (tiles[i] < shown.size()) {
            shown[tiles[i]] = static_cast<std::int32_t>(i);
        }
    }
    std::map<std::size_t, const LoweredExchangePhase*> lowered;
    for (const LoweredExchangePhase& phase : exchange_phases) {
        // Keyed by schedule phase index; if two lowered phases share an index, emplace keeps the
        // first.
        lowered.emplace(phase.phase, &phase);
    }

    std::uint64_t clock = 0;
    for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
        const Phase& phase = schedule.phases[p];
        if (const Phase::Compute* compute = phase.compute()) {
            std::vector<const KernelCommand*> first(tiles.size(), nullptr);
            std::vector<std::size_t> count(tiles.size(), 0);
            for (const KernelCommand& command : compute->commands) {
                if (command.tile < shown.size() && shown[command.tile] >= 0) {
                    const auto i = static_cast<std::size_t>(shown[command.tile]);
                    // Only the first shown command of a tile names its slice, while the count
                    // covers all of them.
                    first[i] = first[i] == nullptr ? &command : first[i];
                    ++count[i];
                }
            }
            for (std::size_t i = 0; i < tiles.size(); ++i) {
                const std::string_view name = first[i] == nullptr
                                                  ? std::string_view("idle")
                                                  : first[i]->specialization.operation.view();
                w.slice(tiles[i], clock, 1, name, "compute",
                        fmt::format(R"("phase":{},"op":{},"commands":{})", p, compute->op.value,
                                    count[i]));
            }
            clock += 1;
            continue;
        }
        // An exchange phase with no lowered entry gets horizon 0 and still occupies one clock
        // unit.
        const auto found = lowered.find(p);
        const LoweredExchangePhase* lowered_phase =
            found == lowered.end() ? nullptr : found->second;
        const std::uint64_t horizon =
            lowered_phase == nullptr ? 0 : lowered_phase->cost.estimated_cycles;
        const std::uint64_t length = std::max<std::uint64_t>(horizon, 1);
        for (const std::uint16_t tile : tiles) {
            w.slice(tile, clock, length, fmt::format("exchange phase {}", p), "exchange",
                    fmt::format(R"("phase":{},"cycles":{},"transfers":{})", p, horizon,
                                phase.exchange()->transfers.size()));
        }
        if (lowered_phase != nullptr) {
            for (const LoweredExchangeEpoch& epoch : lowered_phase->epochs) {
                // Slot starts as the lowering placed them: each slot begins one cycle after
                // the latest row of the slots before it.
                std::vector<std::uint64_t> ends(epoch.groups.size());
                // One entry past the last slot, so a group slot equal to slot_count still indexes
                // inside; larger slots are clamped below.
                std::vector<std::uint64_t> slot_start(epoch.slot_count() + 1, 0);
                std::uint64_t running = 0;
                std::size_t slot = 0;
                // The slot cursor only moves forward, so this expects groups listed in ascending
                // slot order.
                for (std::size_t g = 0; g < epoch.groups.size(); ++g) {
                    while (slot < epoch.groups[g].slot) {
                        ++slot;
                        // For example, if slot 0's groups end at cycle 40, slot 1 starts at 41.
                        // While no row has ended past cycle 0, the next slot also starts at 0.
                        slot_start[slot] = running == 0 ? 0 : running + 1;
                    }
                    ends[g] = group_end(epoch.groups[g]);
                    running = std::max(running, ends[g]);
                }
                for (std::size_t g = 0; g < epoch.groups.size(); ++g) {
                    const LoweredExchangeGroup& group = epoch.groups[g];
                    const std::uint64_t start =
                        slot_start[std::min(group.slot, slot_start.size() - 1)];
                    // The min keeps the subtraction from wrapping when a group ends before its
                    // slot starts. For example, end 30 and start 41 give a one-cycle slice.
                    const std::uint64_t duration =
                        std::max<std::uint64_t>(ends[g] - std::min(ends[g], start), 1);
                    const std::string args = fmt::format(
                        R"("slot":{},"tensor":{},"bytes":{},"source":{},"destinations":[{}])",
                        group.slot, group.tensor.value, group.bytes, group.source_tile,
                        tile_list(group.destination_tiles));
                    if (group.source_tile < shown.size() && shown[group.source_tile] >= 0) {
                        w.slice(group.source_tile, clock + start, duration, send_name(group),
                                "slot", args);
                    }
                    for (const std::uint16_t destination : group.destination_tiles) {
                        if (destination < shown.size() && shown[destination] >= 0) {
                            w.slice(destination, clock + start, duration,
                                    fmt::format("receive tensor {} from tile {}",
                                                group.tensor.value, group.source_tile),
                                    "slot", args);
                        }
                    }
                }
            }
        }
        // The next phase starts after this phase's length, whatever cycles the slot slices inside
        // it reached.
        clock += length;
    }
    out += "\n]}\n";
    return out;
}

}  // namespace tarn::tool
