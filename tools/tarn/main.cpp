// The tarn command: plans a kernel from flags (or reads a saved schedule), lowers it for the
// brisa card, prints what it costs and writes JSON, memory pictures and an exchange trace;
// it can run a plan on the host emulator, from flags or from a saved plan.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>

#include "commands.hpp"
#include "large_pages.hpp"
#include "memory_picture.hpp"

int main(int argc, char** argv) {
    tarn::tool::restart_with_large_pages(argv);
    CLI::App app{"tarn: plan, lower and inspect schedules for the brisa card"};
    app.require_subcommand(1);
    int exit_status = 0;
    tarn::tool::add_encoder_command(app, exit_status);
    tarn::tool::add_gemm_command(app, exit_status);
    tarn::tool::add_layernorm_command(app, exit_status);
    tarn::tool::add_attention_command(app, exit_status);
    tarn::tool::add_mlp_command(app, exit_status);
    tarn::tool::add_block_command(app, exit_status);
    tarn::tool::add_lower_command(app, exit_status);
    tarn::tool::add_emulate_command(app, exit_status);
    try {
        app.parse(argc, argv);
        tarn::tool::release_picture_caches();
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    } catch (const std::exception& error) {
        // Only the flag parser and the standard library throw here (the library returns
        // errors as values); say what happened rather than abort.
        std::fprintf(stderr, "tarn: %s\n", error.what());
        return 1;
    }
    return exit_status;
}
