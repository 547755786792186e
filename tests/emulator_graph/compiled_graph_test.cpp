// Compiled graphs run command by command through the graph kernels, against the host
// evaluation of the same graph.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "emulator/graph_shares.hpp"
#include "emulator/kernel_registry.hpp"
#include "graph_test_support.hpp"
#include "tarn/compile.hpp"
#include "tarn/encoder.hpp"
#include "tarn/evaluate_graph.hpp"
#include "tarn/exchange/topology.hpp"

namespace tarn::emulator {
namespace {

struct CompiledEncoder {
    Graph graph;
    Schedule schedule;
    LoweredSchedule lowered;
    std::vector<std::vector<float>> expected;
    TileImages images;
};

// Compiles the default encoder for `tiles` tiles, binds its commands, loads the input and
// the deterministic weights and evaluates the graph on the host.
void prepare(CompiledEncoder& encoder, std::uint16_t tiles) {
    const EncoderConfig config;
    encoder.graph = *encoder_graph(config);
    CompilerOptions options;
    options.tile_count = tiles;
    auto schedule = compile(encoder.graph, options);
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    encoder.schedule = std::move(*schedule);
    auto lowered = encoder.schedule.lower(exchange::Topology::brisa());
    ASSERT_TRUE(lowered.has_value()) << lowered.error();
    auto bound = bind_graph_arguments(encoder.graph, encoder.schedule, *lowered);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    encoder.lowered = std::move(*bound);

    const EncoderWeights weights = EncoderWeights::deterministic(config);
    std::vector<float> input(config.sequence * config.hidden);
    for (std::size_t i = 0; i < input.size(); ++i) {
        input[i] = std::sin(static_cast<float>(i) * 0.1f);
    }
    const std::vector<std::vector<float>> leaves = {input,      weights.wq, weights.wk, weights.wv,
                                                    weights.wo, weights.w1, weights.w2};
    auto expected = evaluate_graph(encoder.graph, leaves);
    ASSERT_TRUE(expected.has_value()) << expected.error();
    encoder.expected = std::move(*expected);
    for (std::size_t leaf = 0; leaf < leaves.size(); ++leaf) {
        auto loaded = load_graph_tensor(encoder.graph, encoder.schedule, TensorId{leaf},
                                        leaves[leaf], encoder.images.callback());
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
    }
}

struct PlacedCommand {
    std::uint16_t tile{};
    const LoweredComputeCommand* command{};
};

// Returns every compute command of the programs, phase by phase and in tile order within a
// phase.
std::vector<PlacedCommand> commands_in_phase_order(const LoweredSchedule& lowered) {
    std::vector<PlacedCommand> commands;
    for (const LoweredTileProgram& program : lowered.tile_programs) {
        for (const LoweredTileStep& step : program.steps) {
            if (const auto compute = step.compute()) {
                commands.push_back(PlacedCommand{program.tile, compute->command});
            }
        }
    }
    std::stable_sort(commands.begin(), commands.end(), [](const auto& a, const auto& b) {
        return a.command->phase < b.command->phase;
    });
    return commands;
}

EmulationResult<void> run(const PlacedCommand& placed, TileImages& images) {
    HostKernel kernel =
        KernelRegistry::standard().find(placed.command->specialization->operation.view());
    if (kernel == nullptr) {
        return emulation_error("no kernel");
    }
    return kernel(KernelCall{*placed.command, placed.tile, images(placed.tile)});
}

// On one tile every share is the whole tensor: the compiled block computes every tensor
// exactly as the host evaluation does, checked right after the command that writes it
// (later tensors may reuse its storage).
TEST(CompiledGraph, EncoderOnOneTileEqualsTheHostEvaluationTensorByTensor) {
    CompiledEncoder encoder;
    prepare(encoder, 1);
    const auto commands = commands_in_phase_order(encoder.lowered);
    ASSERT_EQ(commands.size(), 15u);
    for (const PlacedCommand& placed : commands) {
        const TensorId output = placed.command->output;
        SCOPED_TRACE(encoder.graph.tensors[output.value].name);
        auto ran = run(placed, encoder.images);
        ASSERT_TRUE(ran.has_value()) << ran.error();
        auto read =
            read_graph_tensor(encoder.graph, encoder.schedule, output, encoder.images.callback());
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_TRUE(bitwise_equal(*read, encoder.expected[output.value]));
    }
}

// Spread over tiles, the compiler moves only whole shares round robin and never gathers an
// operand: a product's tile holds one column share of its weight, a transpose's tile one
// row share of its input. Every command either computes its share exactly or names the
// element its tile lacks; none computes a wrong number.
TEST(CompiledGraph, EncoderOnSixtyFourTilesComputesRowWiseWorkAndRefusesProducts) {
    CompiledEncoder encoder;
    prepare(encoder, 64);
    const auto outcomes =
        run_with_repair(encoder.schedule, encoder.lowered, encoder.expected, encoder.images);
    std::map<std::string, std::set<std::string>> by_operation;
    for (const CommandOutcome& outcome : outcomes) {
        const std::string& name = encoder.graph.ops[outcome.command->op.value].name;
        by_operation[name].insert(outcome.error ? "refused" : outcome.exact ? "exact" : "wrong");
        if (outcome.error) {
            EXPECT_NE(outcome.error->message.find(" lacks element "), std::string::npos)
                << outcome.error->message;
        }
    }
    const std::set<std::string> exact = {"exact"};
    const std::set<std::string> refused = {"refused"};
    const std::map<std::string, std::set<std::string>> expected = {
        {"norm1", exact},
        {"q", refused},
        {"k", refused},
        {"v", refused},
        {"k_transpose", refused},
        {"attention_scores", refused},
        {"attention_softmax", exact},
        {"attention_context", refused},
        {"attention_projection", refused},
        {"attention_residual", exact},
        {"norm2", exact},
        {"ffn_up", refused},
        {"ffn_gelu", exact},
        {"ffn_down", refused},
        {"ffn_residual", exact},
    };
    EXPECT_EQ(by_operation, expected);

    const auto first_refusal = std::find_if(outcomes.begin(), outcomes.end(),
                                            [](const auto& outcome) { return outcome.error; });
    ASSERT_NE(first_refusal, outcomes.end());
    EXPECT_EQ(first_refusal->error->message,
              "matmul on tile 0 (phase 1): right operand (tensor 1) lacks element [0, 4] of "
              "[64, 64] that output element [0, 4] needs; the tile holds 256 elements from 0 "
              "in column order");
    auto output =
        read_graph_tensor(encoder.graph, encoder.schedule, TensorId{21}, encoder.images.callback());
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_TRUE(bitwise_equal(*output, encoder.expected[21]));
}

// A one-by-one input times a one-row weight over two tiles: tile 1 reads the input from the
// copy tile 0 sent it, its own share of the weight, and computes its half exactly.
TEST(CompiledGraph, ACommandReadingAStagedShareComputesExactly) {
    Graph graph;
    const TensorId x = graph.input("x", {1, 1});
    const TensorId w = graph.weight("w", {1, 512});
    const TensorId y = *graph.matmul("y", x, w);
    ASSERT_TRUE(graph.mark_output(y).has_value());
    auto schedule = compile(graph, CompilerOptions{});
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    ASSERT_EQ(schedule->phases.size(), 2u);
    ASSERT_NE(schedule->phases[0].exchange(), nullptr);
    auto lowered = schedule->lower(exchange::Topology::brisa());
    ASSERT_TRUE(lowered.has_value()) << lowered.error();
    auto bound = bind_graph_arguments(graph, *schedule, *lowered);
    ASSERT_TRUE(bound.has_value()) << bound.error();

    std::vector<std::vector<float>> leaves = {{-1.5f}, std::vector<float>(512)};
    for (std::size_t i = 0; i < 512; ++i) {
        leaves[1][i] = static_cast<float>(i) / 7.0f;
    }
    TileImages images;
    ASSERT_TRUE(load_graph_tensor(graph, *schedule, x, leaves[0], images.callback()));
    ASSERT_TRUE(load_graph_tensor(graph, *schedule, w, leaves[1], images.callback()));
    auto expected = evaluate_graph(graph, leaves);
    ASSERT_TRUE(expected.has_value()) << expected.error();

    const auto outcomes = run_with_repair(*schedule, *bound, *expected, images);
    ASSERT_EQ(outcomes.size(), 2u);
    for (const CommandOutcome& outcome : outcomes) {
        SCOPED_TRACE(outcome.tile);
        EXPECT_FALSE(outcome.error.has_value()) << outcome.error->message;
        EXPECT_TRUE(outcome.exact);
    }
    const LoweredComputeCommand& second = *outcomes[1].command;
    EXPECT_EQ(outcomes[1].tile, 1);
    EXPECT_FALSE(AllocationIndex(schedule->allocations).has_home(x, 1));
    const auto arguments =
        decode_graph_arguments(std::span(second.arguments.data(), second.arguments.size()), 2);
    ASSERT_TRUE(arguments.has_value());
    EXPECT_EQ(arguments->inputs[0], (Share{ShareOrder::RowMajor, 0, 1}));
    EXPECT_EQ(arguments->inputs[1], (Share{ShareOrder::ColumnMajor, 256, 256}));
}

// The words a bound command carries: its own output rows, the staged share of the tile that
// sent an input, the inner extent.
TEST(CompiledGraph, BindingNamesTheSharesEachCommandReads) {
    CompiledEncoder encoder;
    prepare(encoder, 64);
    // attention_context (op 7) on tile 5 reads attention_softmax staged from tile 1 and its
    // own Home share of v.
    const LoweredComputeCommand* context = nullptr;
    for (const LoweredTileStep& step : encoder.lowered.tile_programs[5].steps) {
        if (const auto compute = step.compute(); compute && compute->command->op == OpId{7}) {
            context = compute->command;
        }
    }
    ASSERT_NE(context, nullptr);
    const GraphArguments expected{
        Share{ShareOrder::RowMajor, 5 * 256, 256},
        {Share{ShareOrder::RowMajor, 256, 256}, Share{ShareOrder::RowMajor, 5 * 256, 256}},
        {32}};
    auto arguments =
        decode_graph_arguments(std::span(context->arguments.data(), context->arguments.size()), 2);
    ASSERT_TRUE(arguments.has_value());
    EXPECT_EQ(*arguments, expected);

    LoweredSchedule moved = encoder.lowered;
    LoweredTileProgram& program = moved.tile_programs[0];
    auto& step = program.steps.front();
    auto command = std::make_shared<LoweredComputeCommand>(*step.compute()->command);
    command->input_addresses[0] += 16;
    step = LoweredTileStep::Compute{command.get()};
    program.storage = extend_storage(program.storage, {command});
    auto refused = bind_graph_arguments(encoder.graph, encoder.schedule, moved);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              fmt::format("layer_norm on tile 0 (phase 0): input tensor 0 at {:#x} is neither a "
                          "live staging copy nor the home copy",
                          command->input_addresses[0]));
}

}  // namespace
}  // namespace tarn::emulator
