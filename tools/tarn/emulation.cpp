/*
 * Runs a blocked GEMM plan on the host emulator and checks it. Deterministic operands are loaded
 * into an EmulatedCard in the plan's block layout and read back as the card holds them. The
 * schedule is then lowered for the brisa topology and run, and the output blocks are compared
 * element by element with an FP32 product of the read-back operands. print_comparison turns that
 * comparison into report lines, and every failing step returns through fail with its error text.
 */
#include "emulation.hpp"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "report.hpp"
#include "tarn/emulate.hpp"
#include "tarn/encoder.hpp"
#include "tarn/exchange/topology.hpp"

namespace tarn::tool {

std::vector<float> deterministic_values(std::size_t count, std::uint32_t seed) {
    std::vector<float> values(count);
    // The seed is mixed into the state once. Each value then advances the state by one
    // multiply-add that wraps modulo 2^32, so equal seeds always give equal sequences.
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (float& value : values) {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits of the state, divided by 2^23, lie in [0, 2), and subtracting 1 gives
        // [-1, 1). For example, a shifted state of exactly 2^23 gives 0.0.
        value = static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
    }
    return values;
}

ExchangeMode exchange_mode(const EmulationOptions& options) {
    return options.strict_exchange ? ExchangeMode::Strict : ExchangeMode::Transfer;
}

int print_comparison(const std::vector<float>& reference, const std::vector<float>& output,
                     std::size_t rows, std::size_t columns, const EmulatedCard& card,
                     const EmulationOptions& options, double emulated_ms,
                     std::span<const BlockPlacement> blocks) {
    // The block placements let the comparison name the tile and block holding each largest error;
    // an empty span leaves those names out.
    auto comparison = compare_matrices(reference, output, rows, columns, blocks);
    if (!comparison) {
        return fail(comparison.error().to_string());
    }
    fmt::print("emulation:        {} exchange, {} tiles touched, {:.1f} ms\n",
               options.strict_exchange ? "strict" : "transfer", card.touched_tiles(), emulated_ms);
    fmt::print("  largest absolute error {:.6g} at {}\n",
               comparison->largest_absolute.absolute_error,
               to_string(comparison->largest_absolute));
    fmt::print("  largest relative error {:.6g} at {}\n",
               comparison->largest_relative.relative_error,
               to_string(comparison->largest_relative));
    fmt::print("  {} of {} elements differ from the reference\n", comparison->differing_elements,
               rows * columns);
    return 0;
}

void add_emulation_options(CLI::App& sub, EmulationOptions& options) {
    sub.add_flag("--emulate", options.emulate,
                 "run the plan on the host emulator with deterministic inputs and compare it "
                 "with the FP32 reference");
    sub.add_flag("--strict-exchange", options.strict_exchange,
                 "emulate exchanges by running every tile's stream on the fabric model");
}

int emulate_gemm(const BlockedGemmPlan& plan, const BlockedGemmConfig& config,
                 const EmulationOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t rows = config.rows;
    const std::size_t inner = config.inner_dimension;
    const std::size_t columns = config.columns;
    const GemmOperandFormats formats = gemm_operand_formats(config.data_type);
    EmulatedCard card(config.tile_count);
    // Seeds 1 and 2 keep the two operands different from each other while keeping each fixed
    // across runs.
    if (auto loaded = load_blocks(card, deterministic_values(rows * inner, 1), rows, inner,
                                  plan.left, formats.left);
        !loaded) {
        return fail(loaded.error().to_string());
    }
    // Only the right operand is loaded with the weight scale.
    if (auto loaded = load_blocks(card, deterministic_values(inner * columns, 2), inner, columns,
                                  plan.right, formats.right, formats.weight_scale);
        !loaded) {
        return fail(loaded.error().to_string());
    }
    // The reference multiplies the operands as the card holds them.
    auto left = read_blocks(card, rows, inner, plan.left, formats.left);
    auto right = read_blocks(card, inner, columns, plan.right, formats.right, formats.weight_scale);
    if (!left || !right) {
        return fail((!left ? left.error() : right.error()).to_string());
    }
    const exchange::Topology& topology = exchange::Topology::brisa();
    auto lowered = plan.schedule.lower(topology);
    if (!lowered) {
        return fail(lowered.error().to_string());
    }
    const ExchangeMode mode = exchange_mode(options);
    if (auto ran = run_lowered_schedule(card, plan.schedule, *lowered, topology, mode); !ran) {
        return fail(ran.error().to_string());
    }
    auto output = read_blocks(card, rows, columns, plan.output, formats.output);
    if (!output) {
        return fail(output.error().to_string());
    }
    // Taken before the reference product, so the time covers loading, lowering, running and
    // reading back, but not the host matmul.
    const double emulated_ms = elapsed_ms(start);
    // The reference uses the read-back operands, so rounding into the card's formats is in both
    // products. The reported error therefore comes from the computation and the output format, not
    // from loading.
    auto reference = matmul(*left, *right, rows, inner, columns);
    if (!reference) {
        return fail(reference.error().to_string());
    }
    return print_comparison(*reference, *output, rows, columns, card, options, emulated_ms,
                            plan.output);
}

}  // namespace tarn::tool
