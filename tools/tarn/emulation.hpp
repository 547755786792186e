// `--emulate`: runs a planned GEMM on the host emulator with deterministic operands and
// prints how far its output lies from the FP32 reference product, and where.
#pragma once

#include <CLI/CLI.hpp>

#include "tarn/gemm.hpp"

namespace tarn::tool {

struct EmulationOptions {
    bool emulate = false;
    bool strict_exchange = false;
};

// Adds --emulate and --strict-exchange to `sub`.
void add_emulation_options(CLI::App& sub, EmulationOptions& options);

// Emulates `plan` of `config` and prints the comparison with the reference. Returns the
// process exit status: 0, or 1 after printing the emulation error on standard error.
int emulate_gemm(const BlockedGemmPlan& plan, const BlockedGemmConfig& config,
                 const EmulationOptions& options);

}  // namespace tarn::tool
