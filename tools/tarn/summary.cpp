/*
 * Builds the plain-text plan summary from figures computed elsewhere, one labelled line per
 * figure, with every value starting in the same column after an 18-character label. The exchange
 * cycles line depends on lowering. With no phases it reads unknown, up to the listing limit it
 * shows each phase's estimate wrapped over several lines, and beyond that it shows only the
 * minimum, maximum and mean. The lowering time is printed only when lowering succeeded.
 */
#include "summary.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tarn/memory.hpp"

namespace tarn::tool {

namespace {

// Beyond this many exchange phases the per-phase list would bury the rest of the summary;
// the extremes are printed instead and the trace holds every phase.
constexpr std::size_t LISTED_EXCHANGE_PHASES = 24;

// Sums the per-phase estimates into 64 bits, then lists the phases in full or as extremes,
// depending on how many there are.
void append_exchange_cycles(std::string& out, std::span<const LoweredExchangePhase> phases) {
    std::uint64_t total = 0;
    for (const LoweredExchangePhase& phase : phases) {
        total += phase.cost.estimated_cycles;
    }
    out += fmt::format("exchange cycles:  {} in {} exchange phase{}\n", total, phases.size(),
                       phases.size() == 1 ? "" : "s");
    if (phases.empty()) {
        return;
    }
    // Each item reads " phase:cycles". A line is emitted just before an item would take it past 88
    // characters, and the next line starts with blanks in place of the label.
    if (phases.size() <= LISTED_EXCHANGE_PHASES) {
        std::string line = "  per phase:";
        for (const LoweredExchangePhase& phase : phases) {
            const std::string item =
                fmt::format(" {}:{}", phase.phase, phase.cost.estimated_cycles);
            if (line.size() + item.size() > 88) {
                out += line + "\n";
                line = "             ";
            }
            line += item;
        }
        out += line + "\n";
        return;
    }
    const auto by_cycles = [](const LoweredExchangePhase& a, const LoweredExchangePhase& b) {
        return a.cost.estimated_cycles < b.cost.estimated_cycles;
    };
    // On ties the first cheapest phase and the last dearest phase are named. The mean is total
    // over count: 30 phases totalling 4500 cycles print 150.0.
    const auto [low, high] = std::minmax_element(phases.begin(), phases.end(), by_cycles);
    out += fmt::format(
        "  per phase:      min {} (phase {}), max {} (phase {}), mean {:.1f}; all in --trace\n",
        low->cost.estimated_cycles, low->phase, high->cost.estimated_cycles, high->phase,
        static_cast<double>(total) / static_cast<double>(phases.size()));
}

}  // namespace

std::string format_summary(const SummaryInput& input) {
    const PlanFigures& f = input.figures;
    std::string out = input.title + "\n";
    out += fmt::format("tiles used:       {} of {}\n", f.tiles_used, f.tile_count);
    out += fmt::format("phases:           {} ({} compute, {} exchange)\n", f.phases,
                       f.compute_phases, f.exchange_phases);
    out += fmt::format("kernel commands:  {}\n", f.commands);
    out += fmt::format("allocations:      {} ({} home, {} staging)\n", f.allocations,
                       f.home_allocations, f.staging_allocations);
    out += fmt::format("transfers:        {} moving {} bytes\n", f.transfers, f.bytes_moved);
    // The percentage is the highest tile's peak over the per-tile limit: a peak of half the limit
    // prints 50.0%.
    out += fmt::format(
        "peak SRAM:        max {} bytes on tile {}, mean {:.0f} bytes, of {} bytes per tile "
        "({:.1f}%)\n",
        f.peak_max, f.peak_tile, f.peak_mean, TARN21_DATA_LIMIT,
        100.0 * static_cast<double>(f.peak_max) / TARN21_DATA_LIMIT);
    if (input.exchange_phases) {
        append_exchange_cycles(out, *input.exchange_phases);
    } else {
        out += "exchange cycles:  unknown (lowering failed)\n";
    }
    out += fmt::format("verification:     {}\n", input.verification);
    const Timings& t = input.timings;
    // The label is built from made_by and padded to 18 characters, so "planning:" lines up with
    // the fixed labels.
    out += fmt::format("{:<18}{:.1f} ms\n", t.made_by + ":", t.made_ms);
    if (input.exchange_phases) {
        out += fmt::format("lowering:         {:.1f} ms (exchange phases and tile programs)\n",
                           t.lowering_ms);
    }
    return out;
}

}  // namespace tarn::tool
