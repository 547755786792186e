// The tarn program run as users run it: summaries with their key figures, the files it
// writes, and failures that end with the error text and a non-zero status.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tarn/attention.hpp"
#include "tarn/encoder_block.hpp"
#include "tarn/gemm.hpp"
#include "tarn/json.hpp"
#include "tarn/mlp.hpp"
#include "tarn/rowwise.hpp"

namespace {

// Result of one run of the tarn program. Status stays -1 when the pipe cannot be opened or the
// program does not exit normally.
struct CommandRun {
    int status{-1};
    // Standard output and standard error, interleaved.
    std::string output;
};

// Wraps an argument in single quotes for the shell, so spaces and other shell characters pass
// through literally. Each embedded quote becomes '\'' (close, escaped quote, reopen), so it's
// becomes 'it'\''s'.
std::string quote(const std::string& argument) {
    std::string quoted = "'";
    for (const char c : argument) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Runs TARN_COMMAND through the shell with every argument quoted and standard error folded into
// standard output. It reads the whole output until end of file and takes the exit code from
// pclose.
CommandRun tarn_command(const std::vector<std::string>& arguments) {
    std::string command = quote(TARN_COMMAND);
    for (const std::string& argument : arguments) {
        command += " " + quote(argument);
    }
    command += " 2>&1";
    CommandRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        // A failed popen yields status -1 with empty output.
        return run;
    }
    char buffer[4096];
    std::size_t read = 0;
    // Reads in 4096-byte chunks until fread returns 0 at the end of the output.
    while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.output.append(buffer, read);
    }
    const int status = pclose(pipe);
    // A program ended by a signal counts as status -1 rather than its raw wait status.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Reads a whole file as bytes, for comparing the JSON, PNG and SVG files the command writes.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// The summary lines a plan's schedule determines without lowering: its phases, allocations
// and transfers.
std::vector<std::string> schedule_figures(const tarn::Schedule& schedule) {
    // Counts the exchange phases, their transfers and the bytes those transfers move. Every other
    // phase is counted as compute.
    std::size_t exchange_phases = 0;
    std::size_t transfers = 0;
    std::uint64_t bytes = 0;
    for (const tarn::Phase& phase : schedule.phases) {
        if (const auto* exchange = phase.exchange()) {
            ++exchange_phases;
            transfers += exchange->transfers.size();
            for (const tarn::Transfer& transfer : exchange->transfers) {
                bytes += transfer.bytes;
            }
        }
    }
    const std::size_t phases = schedule.phases.size();
    // The allocations figure stops at its opening parenthesis because the home and staging split
    // is not derived here, so only the total is checked.
    return {fmt::format("phases:           {} ({} compute, {} exchange)\n", phases,
                        phases - exchange_phases, exchange_phases),
            fmt::format("allocations:      {} (", schedule.allocations.size()),
            fmt::format("transfers:        {} moving {} bytes\n", transfers, bytes)};
}

// Checks that each figure occurs somewhere in the output, printing the whole output on a miss.
void expect_figures(const std::string& output, const std::vector<std::string>& figures) {
    for (const std::string& figure : figures) {
        EXPECT_NE(output.find(figure), std::string::npos) << figure << "\nin\n" << output;
    }
}

// Gives each test its own directory under the test temporary directory, so files written by
// different tests do not collide. Every test is skipped when the tarn program was not built.
class TarnCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string_view(TARN_COMMAND).empty()) {
            GTEST_SKIP() << "the tarn program is not built (TARN_BUILD_TOOLS=OFF)";
        }
        // The directory is named after the running test. create_directories leaves an existing
        // directory in place, so reruns reuse it.
        directory_ = std::filesystem::path(::testing::TempDir()) /
                     ("tarn_cli_" +
                      std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::create_directories(directory_);
    }
    // Path of `name` inside this test's directory.
    std::string file(const std::string& name) const { return (directory_ / name).string(); }

    std::filesystem::path directory_;
};

// The key figures of the default encoder block on 64 tiles, as the library plans it.
const char* const ENCODER_FIGURES[] = {
    "tiles used:       64 of 64\n",
    "phases:           17 (15 compute, 2 exchange)\n",
    "kernel commands:  160\n",
    "allocations:      388 (360 home, 28 staging)\n",
    "transfers:        28 moving 28672 bytes\n",
    "peak SRAM:        max 9216 bytes on tile 0, mean 3712 bytes, of 950272 bytes per tile",
    "exchange cycles:  776 in 2 exchange phases\n  per phase: 7:432 12:344\n",
    "verification:     clean, no hazards (",
};

TEST_F(TarnCommand, EncoderSummaryGivesTheKeyFigures) {
    // Runs with no flags, so the figures are those of the default encoder block.
    const CommandRun run = tarn_command({"encoder"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.output.starts_with("encoder block: sequence 32, hidden 64, 4 heads"));
    for (const char* figure : ENCODER_FIGURES) {
        EXPECT_NE(run.output.find(figure), std::string::npos) << figure << "\nin\n" << run.output;
    }
    EXPECT_NE(run.output.find("planning:"), std::string::npos);
    EXPECT_NE(run.output.find("lowering:"), std::string::npos);
}

TEST_F(TarnCommand, GemmFlagsReachThePlannerInDecimalAndHex) {
    // The library plan the command must reproduce. Block dimension, inner block dimension and data
    // base are not passed on the command line, so the command's defaults must equal 64, 32 and
    // 0xa0000 for the schedules to match.
    const tarn::BlockedGemmConfig config{.rows = 96,
                                         .inner_dimension = 128,
                                         .columns = 128,
                                         .block_dimension = 64,
                                         .inner_block_dimension = 32,
                                         .row_block_dimension = 48,
                                         .tile_count = 8,
                                         .data_base = 0xa0000,
                                         .data_limit = 0xe0000,
                                         .data_type = tarn::GemmDataType::F16{},
                                         .retain_profile_metadata = true};
    const auto plan = tarn::plan_blocked_gemm(config);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const std::string json = file("gemm.json");
    // 0x60 and 0x80 are 96 and 128 in hex, matching the rows and columns above.
    const CommandRun run =
        tarn_command({"gemm", "--rows", "0x60", "--inner-dimension", "128", "--columns", "0x80",
                      "--row-block-dimension", "48", "--tile-count", "8", "--data-limit", "0xe0000",
                      "--data-type", "f16", "--retain-profile-metadata", "--json", json});
    ASSERT_EQ(run.status, 0) << run.output;
    // The saved schedule is the library's plan for the same configuration.
    EXPECT_EQ(tarn::schedule_from_json(read_file(json)), plan->schedule);
    // The printed phases, allocation total and transfers must match figures computed from that
    // schedule.
    expect_figures(run.output, schedule_figures(plan->schedule));
    EXPECT_NE(run.output.find("tiles used:       8 of 8\n"), std::string::npos) << run.output;
}

TEST_F(TarnCommand, GemmEmulateComparesTheCardWithTheReference) {
    const CommandRun run =
        tarn_command({"gemm", "--rows", "24", "--inner-dimension", "32", "--columns", "128",
                      "--inner-block-dimension", "16", "--row-block-dimension", "12",
                      "--tile-count", "4", "--emulate"});
    ASSERT_EQ(run.status, 0) << run.output;
    // The summary comes first, then what the emulated card computed: an F32 plan is exact.
    EXPECT_LT(run.output.find("verification:"), run.output.find("emulation:        transfer "
                                                                 "exchange, 4 tiles touched"))
        << run.output;
    // 24 rows × 128 columns make the 3072 elements counted below.
    EXPECT_NE(run.output.find("  largest absolute error 0 at row 0, column 0 (tile 1, block "
                              "(0, 0))"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("  0 of 3072 elements differ from the reference\n"),
              std::string::npos)
        << run.output;
}

TEST_F(TarnCommand, LayerNormFlagsReachThePlanner) {
    // Columns 0x40 = 64 match the "--columns 0x40" flag. The epsilon is compared as the bit
    // pattern of the float 2e-5 that the command parses from its --epsilon text.
    const tarn::AffineLayerNormConfig config{.rows = 64,
                                             .columns = 0x40,
                                             .row_block_dimension = 12,
                                             .tile_count = 8,
                                             .data_base = 0xa0000,
                                             .data_limit = 0xe8000,
                                             .epsilon_bits = std::bit_cast<std::uint32_t>(2e-5f)};
    const auto plan = tarn::plan_affine_layer_norm_f16(config);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const std::string json = file("layernorm.json");
    const CommandRun run =
        tarn_command({"layernorm", "--rows", "64", "--columns", "0x40", "--row-block-dimension",
                      "12", "--tile-count", "8", "--epsilon", "2e-5", "--json", json});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(tarn::schedule_from_json(read_file(json)), plan->schedule);
    // Six shards of at most 12 rows, one per tile.
    EXPECT_NE(run.output.find("tiles used:       6 of 8\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("verification:     clean, no hazards"), std::string::npos);
}

TEST_F(TarnCommand, BlockFlagsReachTheStackPlanner) {
    // A default encoder configuration with F8 weights of scale 3. For the schedules to match, the
    // flags below (sequence 32, hidden 0x40 = 64, 4 heads, feed-forward 256) must describe the
    // same block, and the planner's 2 matches --layers 2.
    tarn::EncoderBlockConfig config;
    config.weights = tarn::GemmDataType::F16F8Weights{3};
    const auto plan = tarn::plan_encoder_f16(config, 2);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const std::string json = file("block.json");
    const CommandRun run = tarn_command({"block", "--sequence", "32", "--hidden", "0x40",
                                         "--heads", "4", "--feed-forward", "256", "--tile-count",
                                         "64", "--layers", "2", "--weights", "f8",
                                         "--weight-scale", "3", "--json", json});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.output.starts_with(
        "encoder stack of 2 blocks: sequence 32, hidden 64, 4 heads, feed-forward 256 (f8 "
        "weights), row blocks of 16, 64 tiles\n"))
        << run.output;
    EXPECT_EQ(tarn::schedule_from_json(read_file(json)), plan->schedule);
    expect_figures(run.output, schedule_figures(plan->schedule));
    EXPECT_NE(run.output.find("verification:     clean, no hazards"), std::string::npos);
}

TEST_F(TarnCommand, AttentionSummaryGivesTheKeyFiguresOfTheDefault) {
    const CommandRun run = tarn_command({"attention"});
    ASSERT_EQ(run.status, 0) << run.output;
    // The blocks left to the planner are named as it chose them.
    EXPECT_TRUE(
        run.output.starts_with("flash attention: batch 1, 4 heads of 64, 256 query x 256 "
                               "key rows, blocks 6 query / 128 key rows, 1472 tiles\n"))
        << run.output;
    // Only 172 of the default card's 1472 tiles hold work. The 16810 exchange cycles are the two
    // phases of 8405 each that the trace test finds on tile 0.
    expect_figures(
        run.output,
        {"tiles used:       172 of 1472\n", "phases:           11 (9 compute, 2 exchange)\n",
         "kernel commands:  1548\n", "allocations:      1548 (876 home, 672 staging)\n",
         "transfers:        672 moving 11010048 bytes\n",
         "peak SRAM:        max 71008 bytes on tile 0, mean 4641 bytes",
         "exchange cycles:  16810 in 2 exchange phases\n",
         "verification:     clean, no hazards ("});
}

TEST_F(TarnCommand, AttentionFlagsReachThePlannerInDecimalAndHex) {
    // A query block of 0 leaves the choice to the planner, and the summary line is checked against
    // the plan's chosen query_block_rows. The data limit 0xe8000 is not passed, so it must be the
    // command's default.
    const tarn::FlashAttentionConfig config{.batch_size = 2,
                                            .query_sequence_length = 48,
                                            .sequence_length = 64,
                                            .hidden_size = 96,
                                            .attention_heads = 2,
                                            .query_block_rows = 0,
                                            .key_block_rows = 32,
                                            .tile_count = 16,
                                            .data_base = 0xb0000,
                                            .data_limit = 0xe8000};
    const auto plan = tarn::plan_flash_attention(config);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const std::string json = file("attention.json");
    // 0x30 = 48, 0x60 = 96 and 0x20 = 32. 96 hidden over 2 heads gives the heads of 48 named in
    // the summary.
    const CommandRun run = tarn_command(
        {"attention", "--batch-size", "2", "--query-sequence-length", "0x30", "--sequence-length",
         "64", "--hidden-size", "0x60", "--attention-heads", "2", "--key-block-rows", "0x20",
         "--tile-count", "16", "--data-base", "0xb0000", "--json", json});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(tarn::schedule_from_json(read_file(json)), plan->schedule);
    EXPECT_TRUE(run.output.starts_with(
        fmt::format("flash attention: batch 2, 2 heads of 48, 48 query x 64 key rows, blocks {} "
                    "query / 32 key rows, 16 tiles\n",
                    plan->query_block_rows)))
        << run.output;
    expect_figures(run.output, schedule_figures(plan->schedule));
    EXPECT_NE(run.output.find("verification:     clean, no hazards"), std::string::npos);
}

TEST_F(TarnCommand, MlpFlagsReachThePlannerWithTheTunedRowBlock) {
    const tarn::GemmDataType f16 = tarn::GemmDataType::F16{};
    // Asks the library for the tuned row block with these arguments; the command, given no
    // row-block flag, must arrive at the same one.
    const auto row_block = tarn::choose_gemm_row_block_for(64, 64, 128, 64, 8, f16);
    ASSERT_TRUE(row_block.has_value());
    const tarn::BlockedMlpConfig config{.batch = 64,
                                        .width = 128,
                                        .layers = 3,
                                        .block_dimension = 64,
                                        .inner_block_dimension = 64,
                                        .row_block_dimension = *row_block,
                                        .tile_count = 8,
                                        .data_base = 0xa0000,
                                        .data_limit = 0xe8000,
                                        .data_type = f16};
    const auto plan = tarn::plan_blocked_mlp(config);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const std::string json = file("mlp.json");
    const std::string png = file("mlp.png");
    const CommandRun run =
        tarn_command({"mlp", "--batch", "0x40", "--width", "128", "--layers", "3", "--tile-count",
                      "0x8", "--json", json, "--plot", png});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(tarn::schedule_from_json(read_file(json)), plan->schedule);
    // The file must start with the eight-byte PNG signature.
    EXPECT_TRUE(read_file(png).starts_with("\x89PNG\r\n\x1a\n"));
    EXPECT_TRUE(run.output.starts_with(
        fmt::format("blocked MLP: 3 layers of 128 x 128 on 64 rows (f16), blocks 64 / inner 64 / "
                    "rows {}, 8 tiles\n",
                    *row_block)))
        << run.output;
    expect_figures(run.output, schedule_figures(plan->schedule));
    EXPECT_NE(run.output.find("verification:     clean, no hazards"), std::string::npos);
}

TEST_F(TarnCommand, LowerReadsWhatJsonWroteAndSummarisesItAlike) {
    // Both the schedule-only and the lowered JSON must be readable by `lower` and summarise to the
    // same encoder figures.
    for (const bool lowered : {false, true}) {
        SCOPED_TRACE(lowered ? "with --lowered" : "schedule only");
        const std::string json = file(lowered ? "lowered.json" : "schedule.json");
        std::vector<std::string> arguments{"encoder", "--json", json};
        if (lowered) {
            arguments.push_back("--lowered");
        }
        // Only the exit status of the saving run is checked.
        ASSERT_EQ(tarn_command(arguments).status, 0);
        // Parsing without exceptions marks malformed JSON as discarded instead of throwing.
        const auto document = nlohmann::json::parse(read_file(json), nullptr, false);
        ASSERT_FALSE(document.is_discarded());
        // Only the lowered file carries tile programs.
        EXPECT_EQ(document.contains("tile_programs"), lowered);

        // `lower` takes the JSON file as its one positional argument.
        const CommandRun run = tarn_command({"lower", json});
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(run.output.starts_with("schedule from " + json)) << run.output;
        for (const char* figure : ENCODER_FIGURES) {
            EXPECT_NE(run.output.find(figure), std::string::npos) << figure;
        }
        EXPECT_NE(run.output.find("reading:"), std::string::npos);
    }
}

TEST_F(TarnCommand, PlotWritesPngAndSvg) {
    const std::string png = file("memory.png");
    const std::string svg = file("memory.svg");
    // The extension of the --plot path selects the image format.
    ASSERT_EQ(tarn_command({"encoder", "--plot", png}).status, 0);
    ASSERT_EQ(tarn_command({"encoder", "--plot", svg, "--tile", "12"}).status, 0);
    EXPECT_TRUE(read_file(png).starts_with("\x89PNG\r\n\x1a\n"));
    const std::string text = read_file(svg);
    EXPECT_TRUE(text.starts_with("<?xml")) << text.substr(0, 80);
    EXPECT_NE(text.find("<svg"), std::string::npos);
    EXPECT_NE(text.find("</svg>"), std::string::npos);
}

TEST_F(TarnCommand, TraceHasOneTrackPerTileShownAndExchangeSlicesOfTheirHorizon) {
    struct Case {
        std::vector<std::string> arguments;
        std::size_t tracks;
        // The durations of tile 0's exchange slices: the lowered horizons of its phases.
        std::vector<std::uint64_t> tile0_exchange;
    };
    // The encoder's exchange slices on tile 0 last 432 and 344 cycles, its per-phase figures in
    // ENCODER_FIGURES. "0-3,10,2" names tiles 0, 1, 2, 3 and 10: five tracks, since 2 repeats.
    // Attention's two slices of 8405 make up its 16810 exchange cycles.
    const Case cases[] = {
        {{"encoder"}, 64, {432, 344}},
        {{"encoder", "--tiles-shown", "0-3,10,2"}, 5, {432, 344}},
        {{"attention", "--tiles-shown", "0-3"}, 4, {8405, 8405}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front() + ", " + std::to_string(c.tracks) + " tracks");
        const std::string trace = file("trace.json");
        std::vector<std::string> arguments = c.arguments;
        // --trace is appended to each case's own flags.
        arguments.insert(arguments.end(), {"--trace", trace});
        ASSERT_EQ(tarn_command(arguments).status, 0);
        const auto document = nlohmann::json::parse(read_file(trace), nullptr, false);
        ASSERT_FALSE(document.is_discarded());
        std::size_t tracks = 0;
        std::size_t sends = 0;
        std::vector<std::uint64_t> tile0_exchange;
        for (const auto& event : document["traceEvents"]) {
            // Each thread_name metadata event names one tile track. Events of category "slot"
            // count the sends, and there must be at least one.
            tracks += event["name"] == "thread_name" ? 1u : 0u;
            sends += event.value("cat", "") == "slot" ? 1u : 0u;
            // Only exchange slices on thread 0, tile 0's track, are collected, in trace order.
            if (event.value("cat", "") == "exchange" && event["tid"] == 0) {
                tile0_exchange.push_back(event["dur"].get<std::uint64_t>());
            }
        }
        EXPECT_EQ(tracks, c.tracks);
        EXPECT_GT(sends, 0u);
        EXPECT_EQ(tile0_exchange, c.tile0_exchange);
    }
}

TEST_F(TarnCommand, FailuresEndWithTheErrorTextAndANonZeroStatus) {
    const std::string malformed = file("malformed.json");
    // tile_count holds a boolean, which the reader rejects as not an integer from 0 to 65535.
    std::ofstream(malformed) << "{\"format\":\"tarn-schedule\",\"version\":1,\"tile_count\":true}";
    // A schedule that reads well but cannot be lowered: its receiver has no staging buffer.
    tarn::Schedule unlowerable;
    unlowerable.tile_count = 2;
    // Tensor 0 is sent from tile 0 to tile 1 but has only its home allocation on tile 0.
    unlowerable.phases.push_back(tarn::Phase::Exchange{{tarn::Transfer{
        .source_tile = 0, .destination_tile = 1, .tensor = tarn::TensorId{0}, .bytes = 64}}});
    unlowerable.allocations.push_back(tarn::Allocation{.tensor = tarn::TensorId{0},
                                                       .tile = 0,
                                                       .address = 0x60000,
                                                       .size = 64,
                                                       .live_from = 0,
                                                       .live_until = tarn::LIVE_FOREVER,
                                                       .kind = tarn::AllocationKind::Home{}});
    const std::string unlowerable_file = file("unlowerable.json");
    std::ofstream(unlowerable_file) << tarn::schedule_to_json(unlowerable);
    // One that lowers (every address resolves) but reads its input before it is live.
    tarn::Schedule early_read;
    early_read.tile_count = 2;
    early_read.phases.push_back(tarn::Phase::Compute{
        .op = tarn::OpId{0},
        .commands = {tarn::KernelCommand{.tile = 0,
                                         .output = tarn::TensorId{1},
                                         .inputs = {tarn::TensorId{0}},
                                         .arguments = {},
                                         .specialization = {.operation = "copy",
                                                            .shape = {},
                                                            .worker_count = 1,
                                                            .role = "body",
                                                            .alignment = 4},
                                         .metadata = {}}}});
    // Tensor 0 is live only from phase 5 to 6, yet the single compute phase 0 reads it. The hazard
    // check reports the dead read, and the command refuses the schedule.
    early_read.allocations = {tarn::Allocation{.tensor = tarn::TensorId{0},
                                               .tile = 0,
                                               .address = 0x60000,
                                               .size = 64,
                                               .live_from = 5,
                                               .live_until = 6,
                                               .kind = tarn::AllocationKind::Home{}},
                              tarn::Allocation{.tensor = tarn::TensorId{1},
                                               .tile = 0,
                                               .address = 0x61000,
                                               .size = 64,
                                               .live_from = 0,
                                               .live_until = 1,
                                               .kind = tarn::AllocationKind::Home{}}};
    const std::string early_read_file = file("early_read.json");
    std::ofstream(early_read_file) << tarn::schedule_to_json(early_read);

    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // Each case checks only that its message occurs in the output, so the early-read file appears
    // twice to check two separate lines of its report. 70000 lies above the 16-bit range, and 0x
    // has no digits.
    const Case cases[] = {
        {{}, "A subcommand is required"},
        {{"encoder", "--bogus"}, "--bogus"},
        {{"gemm", "--rows", "70000"}, "--rows: 70000 is not a number from 0 to 65535"},
        {{"gemm", "--rows", "0x"}, "--rows: 0x is not a number"},
        {{"gemm", "--data-type", "f64"}, "--data-type"},
        {{"layernorm", "--row-block-dimension", "0"}, "tarn: invalid graph: "},
        {{"gemm", "--tile-count", "1"},
         "tarn: invalid graph: blocked GEMM requires at least 2 tiles"},
        {{"encoder", "--heads", "3"}, "tarn: invalid graph: invalid encoder dimensions"},
        {{"attention", "--data-base", "0x80000"},
         "tarn: invalid graph: flash attention data arena 0x80000..0xe8000 overlaps the score "
         "blocks 0x80000..0x88000"},
        {{"attention", "--attention-heads", "3"},
         "tarn: invalid graph: flash attention requires non-zero dimensions, integral heads"},
        {{"attention", "--sequence-length", "0x10000"},
         "--sequence-length: 0x10000 is not a number from 0 to 65535"},
        {{"mlp", "--layers", "0"}, "tarn: invalid graph: blocked MLP requires at least one layer"},
        {{"mlp", "--tile-count", "4"},
         "tarn: SRAM allocation failed: GEMM resident data exhausts tile 0"},
        {{"mlp", "--data-type", "f8"}, "--data-type"},
        {{"block", "--weights", "f32"}, "--weights"},
        {{"block", "--layers", "0"}, "tarn: invalid graph: encoder stack requires at least one layer"},
        {{"block", "--heads", "5"},
         "tarn: invalid graph: encoder block requires non-zero sizes, hidden divisible by heads"},
        {{"encoder", "--data-arena", "0x58000"}, "--data-arena: 0x58000 is not BASE:LIMIT"},
        {{"encoder", "--exchange-base", "0x40000"},
         "tarn: invalid graph: invalid compiler options"},
        {{"encoder", "--tiles-shown", "60-70"}, "--tiles-shown: \"60-70\" is not a tile or range"},
        {{"encoder", "--tile", "64"}, "--tile: tile 64 is not below the tile count 64"},
        {{"encoder", "--plot", file("picture.gif")}, "must end in .svg or .png"},
        {{"encoder", "--json", file("missing/dir/x.json")}, "cannot write"},
        {{"lower"}, "FILE is required"},
        {{"lower", file("absent.json")}, "cannot read"},
        {{"lower", malformed},
         "invalid graph: schedule JSON: tile_count: expected an integer from 0 to 65535"},
        {{"lower", early_read_file}, "tarn: hazard: phase 0, tile 0: dead read"},
        {{"lower", early_read_file}, "tarn: the schedule has a hazard"},
        {{"lower", unlowerable_file},
         "tarn: SRAM allocation failed: missing staging allocation for tensor 0 on tile 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const CommandRun run = tarn_command(c.arguments);
        // The status must be non-zero whatever the failure.
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    }
}

// The report from "emulation:" on, without the time taken: what the emulated card computed.
std::string emulation_report(const std::string& output) {
    // Returns the report from "emulation:" to the end, with the elapsed time cut out so two runs
    // compare equal. It is empty when there is no emulation line.
    const std::size_t start = output.find("emulation:");
    if (start == std::string::npos) {
        return {};
    }
    std::string report = output.substr(start);
    const std::size_t ms = report.find(" ms\n");
    const std::size_t comma = report.rfind(", ", ms);
    if (ms != std::string::npos && comma != std::string::npos) {
        // Removes the span from the last ", " before the first " ms\n" up to that " ms", so "A, 12
        // ms\n" becomes "A ms\n". When either marker is missing, the report is kept whole.
        report.erase(comma, ms - comma);
    }
    return report;
}

TEST_F(TarnCommand, EmulateFilePlansAgainAndReportsAsEmulateDoes) {
    const std::vector<std::string> gemm{
        "gemm", "--rows", "24", "--inner-dimension", "32", "--columns", "128",
        "--inner-block-dimension", "16", "--row-block-dimension", "12", "--tile-count", "4",
        // A flag, a negative number and a word from a list must come back as given.
        "--data-type", "f16-f8", "--weight-scale", "-3", "--retain-profile-metadata"};
    const std::vector<std::string> block{"block", "--sequence",   "32", "--hidden",
                                         "64",    "--heads",      "4",  "--feed-forward",
                                         "128",   "--tile-count", "32"};
    // json_flags are added only when saving. strict runs the direct command with --strict-exchange
    // instead of --emulate and passes the same flag to `emulate`.
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> json_flags;
        bool strict;
    };
    const Case cases[] = {
        {gemm, {}, false},
        {gemm, {}, true},
        {block, {"--lowered"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}{}{}", c.arguments.front(),
                                 c.json_flags.empty() ? "" : " lowered",
                                 c.strict ? " strict" : ""));
        const std::string json = file(c.arguments.front() + ".json");
        std::vector<std::string> save = c.arguments;
        save.insert(save.end(), {"--json", json});
        save.insert(save.end(), c.json_flags.begin(), c.json_flags.end());
        ASSERT_EQ(tarn_command(save).status, 0);

        std::vector<std::string> direct = c.arguments;
        direct.push_back(c.strict ? "--strict-exchange" : "--emulate");
        // The direct run gives the reference output that the run from the file must reproduce.
        const CommandRun expected = tarn_command(direct);
        ASSERT_EQ(expected.status, 0) << expected.output;
        std::vector<std::string> from_file{"emulate", json};
        if (c.strict) {
            from_file.push_back("--strict-exchange");
        }
        const CommandRun run = tarn_command(from_file);
        ASSERT_EQ(run.status, 0) << run.output;
        // The same title and summary, then the same comparison with the reference.
        EXPECT_EQ(run.output.substr(0, run.output.find('\n')),
                  expected.output.substr(0, expected.output.find('\n')));
        EXPECT_NE(emulation_report(run.output).find(c.strict ? "strict" : "transfer"),
                  std::string::npos)
            << run.output;
        EXPECT_NE(emulation_report(run.output).find("largest absolute error"), std::string::npos);
        // The reports must match once the times are removed.
        EXPECT_EQ(emulation_report(run.output), emulation_report(expected.output));
        if (!c.strict) {
            // A file written again by `tarn lower` keeps the record and emulates the same.
            const std::string rewritten = file(c.arguments.front() + ".lowered-again.json");
            ASSERT_EQ(tarn_command({"lower", json, "--json", rewritten}).status, 0);
            const CommandRun again = tarn_command({"emulate", rewritten});
            ASSERT_EQ(again.status, 0) << again.output;
            EXPECT_EQ(emulation_report(again.output), emulation_report(expected.output));
        }
    }
}

TEST_F(TarnCommand, EmulateFileRefusesFilesItCannotTrust) {
    const std::string saved = file("gemm.json");
    ASSERT_EQ(tarn_command({"gemm", "--rows", "24", "--inner-dimension", "32", "--columns", "128",
                            "--inner-block-dimension", "16", "--row-block-dimension", "12",
                            "--tile-count", "4", "--json", saved})
                  .status,
              0);
    // ordered_json keeps the saved key order, so an edited copy differs from the file only where a
    // case changes it.
    const auto original = nlohmann::ordered_json::parse(read_file(saved));
    // A saved GEMM file records the command that planned it.
    ASSERT_EQ(original["plan"]["command"], "gemm");
    // The encoder file serves the last check: a file with no plan record.
    const std::string encoder = file("encoder.json");
    ASSERT_EQ(tarn_command({"encoder", "--json", encoder}).status, 0);

    // Gives flag `name` of the saved record `value` in place of the one recorded.
    const auto set_word = [](nlohmann::ordered_json& d, const std::string& name,
                             const std::string& value) {
        // The record stores flags as "--name=value" words, and every word with that prefix is
        // replaced.
        for (auto& word : d["plan"]["arguments"]) {
            if (word.get<std::string>().starts_with(name + "=")) {
                word = name + "=" + value;
            }
        }
    };
    using Edit = std::function<void(nlohmann::ordered_json&)>;
    struct Case {
        const char* name;
        Edit edit;
        std::string message;
    };
    const Case cases[] = {
        {"one transfer's byte count changed",
         [](nlohmann::ordered_json& d) {
             // Adds 4 bytes to the first transfer of the first exchange phase only, then stops.
             for (auto& phase : d["phases"]) {
                 if (phase["kind"] == "exchange") {
                     auto& bytes = phase["transfers"][0]["bytes"];
                     bytes = bytes.get<std::uint64_t>() + 4;
                     return;
                 }
             }
         },
         "gemm.json: the saved schedule differs from the one its plan record plans (first "
         "difference: phases[0]); the file was edited or written by another version of tarn"},
        {"another configuration recorded",
         [&](nlohmann::ordered_json& d) { set_word(d, "--tile-count", "5"); },
         "the saved schedule differs from the one its plan record plans (first difference: "
         "tile_count)"},
        {"no record", [](nlohmann::ordered_json& d) { d.erase("plan"); },
         "gemm.json cannot be emulated: it has no \"plan\" record"},
        {"a command that plans nothing",
         [](nlohmann::ordered_json& d) { d["plan"]["command"] = "lower"; },
         "plan record: command \"lower\" is not one of gemm, layernorm, attention, mlp or block"},
        {"an output flag among the words",
         [](nlohmann::ordered_json& d) { d["plan"]["arguments"].push_back("--json=/tmp/x"); },
         "plan record for tarn gemm: The following argument was not expected: --json=/tmp/x"},
        {"a word that is not a flag",
         [&](nlohmann::ordered_json& d) { set_word(d, "--rows", "-1"); },
         "plan record for tarn gemm: --rows: -1 is not a number"},
        {"words that are not strings",
         [](nlohmann::ordered_json& d) {
             // Numbers in place of strings.
             d["plan"]["arguments"] = {1, 2};
         },
         "plan record: arguments: expected an array of strings"},
        {"a record that plans nothing valid",
         [&](nlohmann::ordered_json& d) { set_word(d, "--tile-count", "1"); },
         "gemm.json: invalid graph: blocked GEMM requires at least 2 tiles"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits a fresh copy of the original record and overwrites the saved file with
        // it.
        nlohmann::ordered_json document = original;
        c.edit(document);
        std::ofstream(saved) << document.dump();
        const CommandRun run = tarn_command({"emulate", saved});
        // These refusals exit with status exactly 1.
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        // Nothing is emulated from a file that failed.
        EXPECT_EQ(run.output.find("emulation:"), std::string::npos) << run.output;
    }
    // The encoder command compiles a graph: its files hold no plan to emulate.
    const CommandRun run = tarn_command({"emulate", encoder});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("encoder.json cannot be emulated"), std::string::npos) << run.output;
}

}  // namespace
