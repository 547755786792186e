// Shared fixtures of the emulator tests: deterministic matrices, running a GEMM plan on an
// emulated card, and the per-element error bound of the 16-bit formats.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tarn/emulate.hpp"
#include "tarn/encoder.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/gemm.hpp"

namespace tarn::emulator_test {

// Returns rows x columns values in [-1, 1), a different sequence for every seed.
inline std::vector<float> matrix(std::size_t rows, std::size_t columns, std::uint32_t seed) {
    std::vector<float> values(rows * columns);
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (float& value : values) {
        state = state * 1664525u + 1013904223u;
        value = static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
    }
    return values;
}

inline std::vector<float> absolute(std::vector<float> values) {
    for (float& value : values) {
        value = std::fabs(value);
    }
    return values;
}

// The operands as they went onto the card (rounded to the card's formats) and what the
// card computed.
struct GemmRun {
    std::vector<float> left;
    std::vector<float> right;
    std::vector<float> output;
};

inline std::string describe(const BlockedGemmConfig& config) {
    std::ostringstream out;
    out << config;
    return out.str();
}

// Loads deterministic operands into `plan`'s placements, runs the lowered schedule and
// reads the output back; `schedule` is the schedule to run (the plan's unless a test
// altered a copy).
inline EmulationResult<GemmRun> run_gemm(const BlockedGemmPlan& plan, const Schedule& schedule,
                                         const BlockedGemmConfig& config,
                                         ExchangeMode mode = ExchangeMode::Transfer) {
    const GemmOperandFormats formats = gemm_operand_formats(config.data_type);
    const std::vector<float> left = matrix(config.rows, config.inner_dimension, 1);
    const std::vector<float> right = matrix(config.inner_dimension, config.columns, 2);
    EmulatedCard card(config.tile_count);
    if (auto loaded =
            load_blocks(card, left, config.rows, config.inner_dimension, plan.left, formats.left);
        !loaded) {
        return std::unexpected(loaded.error());
    }
    if (auto loaded = load_blocks(card, right, config.inner_dimension, config.columns, plan.right,
                                  formats.right, formats.weight_scale);
        !loaded) {
        return std::unexpected(loaded.error());
    }
    GemmRun run;
    // Read back before running: the reference multiplies what the card holds.
    auto stored_left =
        read_blocks(card, config.rows, config.inner_dimension, plan.left, formats.left);
    auto stored_right = read_blocks(card, config.inner_dimension, config.columns, plan.right,
                                    formats.right, formats.weight_scale);
    if (!stored_left || !stored_right) {
        return std::unexpected(!stored_left ? stored_left.error() : stored_right.error());
    }
    const auto lowered = schedule.lower(exchange::Topology::brisa());
    if (!lowered) {
        return emulation_error("lowering: " + lowered.error().to_string());
    }
    if (auto ran =
            run_lowered_schedule(card, schedule, *lowered, exchange::Topology::brisa(), mode);
        !ran) {
        return std::unexpected(ran.error());
    }
    auto output = read_blocks(card, config.rows, config.columns, plan.output, formats.output);
    if (!output) {
        return std::unexpected(output.error());
    }
    return GemmRun{std::move(*stored_left), std::move(*stored_right), std::move(*output)};
}

// Returns the first element of `actual` outside the 16-bit bound around `reference`:
// |actual - reference| <= (roundings x 2^-11 + 2 x inner x 2^-24) x magnitude, where
// `magnitude` holds each element's sum of absolute products (plus |bias|), `roundings` the
// binary16 roundings of the accumulator (one per inner block, one per bias add).
inline std::optional<std::string> outside_f16_bound(const std::vector<float>& actual,
                                                    const std::vector<float>& reference,
                                                    const std::vector<float>& magnitude,
                                                    std::size_t columns, std::size_t roundings,
                                                    std::size_t inner) {
    const double factor = static_cast<double>(roundings) * std::ldexp(1.0, -11) +
                          2.0 * static_cast<double>(inner) * std::ldexp(1.0, -24);
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const double error = std::fabs(double{actual[i]} - double{reference[i]});
        if (!(error <= factor * magnitude[i])) {
            return fmt::format("row {}, column {}: {} against {}, bound {}", i / columns,
                               i % columns, actual[i], reference[i], factor * magnitude[i]);
        }
    }
    return std::nullopt;
}

}  // namespace tarn::emulator_test
