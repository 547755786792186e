// Compiled graphs run command by command through the graph kernels, against the host
// evaluation of the same graph.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
            if (const auto* compute = step.compute()) {
                commands.push_back(PlacedCommand{program.tile, compute->command.get()});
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
        KernelRegistry::standard().find(placed.command->specialization.operation.view());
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

// Spread over tiles, the compiler gives the first projection's tile its row share of norm1
// and one column share of wq only: the layer norm before it is exact, the product cannot be
// formed on the tile and the emulation says which element is missing.
TEST(CompiledGraph, EncoderOnSixtyFourTilesLacksTheWeightColumnsOfItsFirstProduct) {
    CompiledEncoder encoder;
    prepare(encoder, 64);
    const auto commands = commands_in_phase_order(encoder.lowered);
    std::size_t layer_norms = 0;
    for (const PlacedCommand& placed : commands) {
        if (placed.command->phase > 1) {
            break;
        }
        auto ran = run(placed, encoder.images);
        if (placed.command->phase == 0) {
            ASSERT_TRUE(ran.has_value()) << ran.error();
            ++layer_norms;
            continue;
        }
        ASSERT_FALSE(ran.has_value());
        EXPECT_EQ(ran.error().message,
                  "matmul on tile 0 (phase 1): right operand (tensor 1) lacks element [0, 4] of "
                  "[64, 64] that output element [0, 4] needs; the tile holds 256 elements from 0 "
                  "in column order");
        break;
    }
    EXPECT_EQ(layer_norms, 8u);
    auto norm1 =
        read_graph_tensor(encoder.graph, encoder.schedule, TensorId{7}, encoder.images.callback());
    ASSERT_TRUE(norm1.has_value()) << norm1.error();
    EXPECT_TRUE(bitwise_equal(*norm1, encoder.expected[7]));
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
        if (const auto* compute = step.compute(); compute && compute->command->op == OpId{7}) {
            context = compute->command.get();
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
    auto& step = moved.tile_programs[0].steps.front();
    auto command = std::make_shared<LoweredComputeCommand>(*step.compute()->command);
    command->input_addresses[0] += 16;
    step = LoweredTileStep::Compute{command};
    auto refused = bind_graph_arguments(encoder.graph, encoder.schedule, moved);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              fmt::format("layer_norm on tile 0 (phase 0): input tensor 0 at {:#x} is neither a "
                          "live staging copy nor the home copy",
                          command->input_addresses[0]));
}

}  // namespace
}  // namespace tarn::emulator
