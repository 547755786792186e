// `--emulate`: runs a planned GEMM on the host emulator with deterministic operands and
// prints how far its output lies from the FP32 reference product, and where.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarn/emulate.hpp"
#include "tarn/gemm.hpp"

namespace tarn::tool {

struct EmulationOptions {
    bool emulate = false;
    bool strict_exchange = false;
};

// Adds --emulate and --strict-exchange to `sub`.
void add_emulation_options(CLI::App& sub, EmulationOptions& options);

// Returns the exchange mode the options ask for.
[[nodiscard]] ExchangeMode exchange_mode(const EmulationOptions& options);

// Returns `count` values in [-1, 1) fixed by `seed`, so that every run compares the same
// numbers.
[[nodiscard]] std::vector<float> deterministic_values(std::size_t count, std::uint32_t seed);

// Prints how far `output` (rows x columns, as emulated on `card`) lies from `reference`,
// naming the tile and block of the largest errors when `blocks` are given. Returns the
// process exit status.
int print_comparison(const std::vector<float>& reference, const std::vector<float>& output,
                     std::size_t rows, std::size_t columns, const EmulatedCard& card,
                     const EmulationOptions& options, double emulated_ms,
                     std::span<const BlockPlacement> blocks = {});

// Emulates `plan` of `config` and prints the comparison with the reference. Returns the
// process exit status: 0, or 1 after printing the emulation error on standard error.
int emulate_gemm(const BlockedGemmPlan& plan, const BlockedGemmConfig& config,
                 const EmulationOptions& options);

}  // namespace tarn::tool
