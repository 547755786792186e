// The subcommands of the tarn program. Each lives in its own file under commands/ and
// registers itself on the program's top-level App; main() calls every add_*_command once.
// A subcommand's callback plans (or reads) a schedule and hands it to report_plan(),
// storing the process exit status in `exit_status`.
#pragma once

#include <CLI/CLI.hpp>

namespace tarn::tool {

void add_attention_command(CLI::App& app, int& exit_status);
void add_block_command(CLI::App& app, int& exit_status);
void add_emulate_command(CLI::App& app, int& exit_status);
void add_encoder_command(CLI::App& app, int& exit_status);
void add_gemm_command(CLI::App& app, int& exit_status);
void add_layernorm_command(CLI::App& app, int& exit_status);
void add_lower_command(CLI::App& app, int& exit_status);
void add_mlp_command(CLI::App& app, int& exit_status);

}  // namespace tarn::tool
