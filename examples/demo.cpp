// The road of one encoder block: graph, compile, memory plan, hazard check, exchange
// streams, tile programs, and the host reference the compiled program must reproduce.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <vector>

#include "tarn/tarn.hpp"

namespace {

// Prints the error to stderr and returns 1, which main returns as its exit status from any stage
// that fails.
int fail(const tarn::CompileError& error) {
    fmt::print(stderr, "tarn demo: {}\n", error.to_string());
    return 1;
}

// Prints one line per phase, then the allocation counts by kind, then the spread of per-tile peak
// SRAM.
void print_schedule(const tarn::Graph& graph, const tarn::Schedule& schedule) {
    fmt::print("schedule: {} phases on {} tiles\n", schedule.phases.size(), schedule.tile_count);
    for (std::size_t i = 0; i < schedule.phases.size(); ++i) {
        const tarn::Phase& phase = schedule.phases[i];
        // A phase that is not compute is read as an exchange. The compute line names the op by
        // indexing graph.ops with compute->op.value, and its command count is shown as tiles.
        if (const auto* compute = phase.compute()) {
            fmt::print("  {:>2}  compute   {:<20} {:>3} tiles\n", i,
                       graph.ops.at(compute->op.value).name, compute->commands.size());
        } else {
            const auto& transfers = phase.exchange()->transfers;
            // Transfer sizes are summed in 64 bits across the phase.
            std::uint64_t bytes = 0;
            for (const tarn::Transfer& transfer : transfers) {
                bytes += transfer.bytes;
            }
            fmt::print("  {:>2}  exchange  {:>3} transfers, {} bytes\n", i, transfers.size(),
                       bytes);
        }
    }
    // Every allocation whose kind is not Home counts as staging.
    std::size_t home = 0;
    std::size_t staging = 0;
    for (const tarn::Allocation& allocation : schedule.allocations) {
        (allocation.kind.is_home() ? home : staging) += 1;
    }
    fmt::print("allocations: {} home, {} staging\n", home, staging);
    // minmax_element on an empty map returns end(), which must not be dereferenced, so the line is
    // skipped when there are no entries.
    if (!schedule.peak_sram.empty()) {
        // Entries are compared by bytes (second), and first is printed as the tile. For example,
        // {3: 0x100, 5: 0x400} reports largest 0x400 on tile 5 and smallest 0x100 on tile 3.
        auto by_bytes = [](const auto& a, const auto& b) { return a.second < b.second; };
        auto [smallest, largest] =
            std::minmax_element(schedule.peak_sram.begin(), schedule.peak_sram.end(), by_bytes);
        fmt::print(
            "peak SRAM per tile, counted from the lowest usable address: largest 0x{:x} bytes "
            "(tile {}), smallest 0x{:x} bytes (tile {})\n",
            largest->second, largest->first, smallest->second, smallest->first);
    }
}

void print_exchanges(const std::vector<tarn::LoweredExchangePhase>& phases) {
    fmt::print("exchange streams for the brisa card:\n");
    for (const tarn::LoweredExchangePhase& phase : phases) {
        for (const tarn::LoweredExchangeEpoch& epoch : phase.epochs) {
            // The slot count also sets the plural, so one slot prints "slot" and any other count
            // prints "slots".
            const std::size_t slots = epoch.slot_count();
            fmt::print(
                "  phase {:>2}: {} groups in {} slot{}, {} tile streams, {} cycles, {} payload "
                "words\n",
                phase.phase, epoch.groups.size(), slots, slots == 1 ? "" : "s",
                epoch.tile_rows.size(), epoch.cost.estimated_cycles, epoch.cost.payload_words);
        }
    }
}

void print_programs(const std::vector<tarn::LoweredTileProgram>& programs) {
    fmt::print("tile programs: {} tiles (steps: exchange/compute/idle)\n", programs.size());
    // Prints eight tiles per line, with std::min capping the last group. For example, 20 programs
    // give lines for 0–7, 8–15 and 16–19.
    for (std::size_t first = 0; first < programs.size(); first += 8) {
        std::string line = " ";
        for (std::size_t i = first; i < std::min(programs.size(), first + 8); ++i) {
            std::size_t exchange = 0;
            std::size_t compute = 0;
            std::size_t idle = 0;
            // Each step adds to whichever counter its accessor reports a value for.
            for (const tarn::LoweredTileStep& step : programs[i].steps) {
                exchange += step.exchange().has_value() ? 1U : 0U;
                compute += step.compute().has_value() ? 1U : 0U;
                idle += step.idle_compute().has_value() ? 1U : 0U;
            }
            line += fmt::format(" {:>2}:{}/{}/{}", programs[i].tile, exchange, compute, idle);
        }
        fmt::print("{}\n", line);
    }
}

}  // namespace

int main() {
    const tarn::EncoderConfig config{};
    fmt::print("encoder block: sequence {}, hidden {}, heads {}, feed_forward {}\n",
               config.sequence, config.hidden, config.heads, config.feed_forward);

    // Each stage consumes the one before it, and any failure ends the demo through fail.
    auto graph = tarn::encoder_graph(config);
    if (!graph) {
        return fail(graph.error());
    }
    fmt::print("graph: {} tensors, {} operations\n", graph->tensors.size(), graph->ops.size());

    const tarn::CompilerOptions options{};
    auto schedule = tarn::compile(*graph, options);
    if (!schedule) {
        return fail(schedule.error());
    }
    print_schedule(*graph, *schedule);

    // Hazards stop the demo before lowering, with exit status 1 and the first hazard printed.
    const std::vector<tarn::Hazard> hazards = tarn::verify_schedule(*schedule);
    if (hazards.empty()) {
        fmt::print("verified: no hazards\n");
    } else {
        fmt::print("verified: {} hazard{}, first: {}\n", hazards.size(),
                   hazards.size() == 1 ? "" : "s", hazards.front());
        return 1;
    }

    // Exchange lowering and tile-program lowering both use this one topology.
    const tarn::exchange::Topology& topology = tarn::exchange::Topology::brisa();
    auto exchanges = schedule->lower_exchanges(topology);
    if (!exchanges) {
        return fail(exchanges.error());
    }
    print_exchanges(*exchanges);

    auto programs = schedule->lower_tile_programs(topology);
    if (!programs) {
        return fail(programs.error());
    }
    print_programs(*programs);

    // A deterministic input: element i is ((7 i) mod 23 - 11) / 8.
    std::vector<float> input(config.sequence * config.hidden);
    // The int cast comes before subtracting 11, so the unsigned remainder cannot wrap. For
    // example, i = 4 gives 28 mod 23 = 5, then (5 − 11) / 8 = −0.75; i = 0 gives −1.375.
    for (std::size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<float>(static_cast<int>((7 * i) % 23) - 11) / 8.0f;
    }
    // Computed on the host with deterministic weights, so repeated runs print the same checksum.
    auto reference =
        tarn::encoder_reference(config, input, tarn::EncoderWeights::deterministic(config));
    if (!reference) {
        return fail(reference.error());
    }
    // The sum is accumulated in double over every output value.
    double checksum = 0.0;
    for (float value : *reference) {
        checksum += value;
    }
    fmt::print(
        "reference output: {} values, checksum {:.6f}, first [{:.6f}, {:.6f}, {:.6f}, {:.6f}]\n",
        reference->size(), checksum, (*reference)[0], (*reference)[1], (*reference)[2],
        (*reference)[3]);
    // Reached only when every stage succeeded and no hazard was found.
    return 0;
}
