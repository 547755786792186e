// Compiled graphs on the emulated card, run by the lowered-schedule runner.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "emulator/graph_shares.hpp"
#include "graph_test_support.hpp"
#include "tarn/compile.hpp"
#include "tarn/emulate.hpp"
#include "tarn/encoder.hpp"
#include "tarn/evaluate_graph.hpp"
#include "tarn/exchange/topology.hpp"

namespace tarn::emulator {
namespace {

// Returns a TileSram callback that holds `card` by reference, so the card must outlive every load
// or read that uses it; a tile the card has no SRAM for yields an empty span rather than an error
// from here.
TileSram card_sram(EmulatedCard& card) {
    return [&card](std::uint16_t tile) {
        auto image = card.sram(tile);
        return image ? *image : std::span<std::uint8_t>{};
    };
}

// Unlike the command-by-command fixture, this one keeps no tile images: the EmulatedCard owns the
// SRAM that loads write and the runner works on.
struct EmulatedEncoder {
    Graph graph;
    Schedule schedule;
    LoweredSchedule lowered;
    std::vector<std::vector<float>> expected;
};

// Compiles the default encoder block for `tiles` tiles, loads the deterministic weights and
// an input onto `card` and evaluates the graph on the host.
void prepare(EmulatedEncoder& encoder, EmulatedCard& card, std::uint16_t tiles, bool bind) {
    // ASSERT_* in a void helper only returns from the helper, so a failure here leaves the
    // caller's test running with a partly filled encoder; each caller's later assertions then fail
    // too.
    const EncoderConfig config;
    encoder.graph = *encoder_graph(config);
    CompilerOptions options;
    options.tile_count = tiles;
    auto schedule = compile(encoder.graph, options);
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    encoder.schedule = std::move(*schedule);
    auto lowered = encoder.schedule.lower(exchange::Topology::brisa());
    ASSERT_TRUE(lowered.has_value()) << lowered.error();
    encoder.lowered = std::move(*lowered);
    // Passing false leaves the lowered commands without argument words, the state
    // AnUnboundGraphCommandIsRefused needs the runner to reject.
    if (bind) {
        auto bound = bind_graph_arguments(encoder.graph, encoder.schedule, encoder.lowered);
        ASSERT_TRUE(bound.has_value()) << bound.error();
        encoder.lowered = std::move(*bound);
    }
    const EncoderWeights weights = EncoderWeights::deterministic(config);
    std::vector<float> input(config.sequence * config.hidden);
    for (std::size_t i = 0; i < input.size(); ++i) {
        input[i] = std::sin(static_cast<float>(i) * 0.1f);
    }
    // The loads below use the position as the TensorId, so this order (input, then wq, wk, wv, wo,
    // w1, w2) must be the order in which the encoder graph declares its leaf tensors.
    const std::vector<std::vector<float>> leaves = {input,      weights.wq, weights.wk, weights.wv,
                                                    weights.wo, weights.w1, weights.w2};
    auto expected = evaluate_graph(encoder.graph, leaves);
    ASSERT_TRUE(expected.has_value()) << expected.error();
    encoder.expected = std::move(*expected);
    for (std::size_t leaf = 0; leaf < leaves.size(); ++leaf) {
        auto loaded = load_graph_tensor(encoder.graph, encoder.schedule, TensorId{leaf},
                                        leaves[leaf], card_sram(card));
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
    }
}

// On one tile every share is the whole tensor, so the whole run succeeds; tensor 21 is the block's
// final tensor, the one evaluate_graph_test compares with the reference output.
TEST(EmulatedGraph, EncoderOnOneTileEqualsTheHostEvaluationBitForBit) {
    EmulatedCard card(1);
    EmulatedEncoder encoder;
    prepare(encoder, card, 1, true);
    auto ran =
        run_lowered_schedule(card, encoder.schedule, encoder.lowered, exchange::Topology::brisa());
    ASSERT_TRUE(ran.has_value()) << ran.error();
    auto output = read_graph_tensor(encoder.graph, encoder.schedule, TensorId{21}, card_sram(card));
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_TRUE(bitwise_equal(*output, encoder.expected[21]));
}

// The block compiled for 64 tiles: the first layer norm is exact, and the first projection
// stops the run, because its tile holds one column share of the weight.
TEST(EmulatedGraph, EncoderOnSixtyFourTilesStopsAtItsFirstProduct) {
    // The card has as many tiles as the schedule was compiled for, so every tile program has SRAM
    // to run on.
    EmulatedCard card(64);
    EmulatedEncoder encoder;
    prepare(encoder, card, 64, true);
    auto ran =
        run_lowered_schedule(card, encoder.schedule, encoder.lowered, exchange::Topology::brisa());
    // The runner stops at the first refused command and prefixes the kernel's message with its
    // phase, tile and kernel name.
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().message,
              "phase 1, tile 0, kernel \"matmul\": matmul on tile 0 (phase 1): right operand "
              "(tensor 1) lacks element [0, 4] of [64, 64] that output element [0, 4] needs; the "
              "tile holds 256 elements from 0 in column order");
    // Tensor 7 is norm1, written in phase 0 before the refusal; the failed run leaves it in SRAM,
    // where it still reads back bit for bit.
    auto norm1 = read_graph_tensor(encoder.graph, encoder.schedule, TensorId{7}, card_sram(card));
    ASSERT_TRUE(norm1.has_value()) << norm1.error();
    EXPECT_TRUE(bitwise_equal(*norm1, encoder.expected[7]));
}

TEST(EmulatedGraph, AnUnboundGraphCommandIsRefused) {
    EmulatedCard card(1);
    EmulatedEncoder encoder;
    prepare(encoder, card, 1, false);
    auto ran =
        run_lowered_schedule(card, encoder.schedule, encoder.lowered, exchange::Topology::brisa());
    ASSERT_FALSE(ran.has_value());
    // The unbound command carries no argument words, so the layer_norm kernel refuses on its first
    // command, before anything is computed.
    EXPECT_EQ(ran.error().message,
              "phase 0, tile 0, kernel \"layer_norm\": layer_norm on tile 0 (phase 0): expected "
              "6 argument words with known share orders, got 0");
}

// Tile 1 reads the input from the copy the exchange phase moved from tile 0, whether the
// runner copies the transfer or runs the streams on the fabric.
TEST(EmulatedGraph, AStagedShareMovedByTheExchangeComputesExactly) {
    Graph graph;
    const TensorId x = graph.input("x", {1, 1});
    const TensorId w = graph.weight("w", {1, 512});
    const TensorId y = *graph.matmul("y", x, w);
    ASSERT_TRUE(graph.mark_output(y).has_value());
    auto schedule = compile(graph, CompilerOptions{});
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    auto lowered = schedule->lower(exchange::Topology::brisa());
    ASSERT_TRUE(lowered.has_value()) << lowered.error();
    auto bound = bind_graph_arguments(graph, *schedule, *lowered);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    std::vector<std::vector<float>> leaves = {{-1.5f}, std::vector<float>(512)};
    for (std::size_t i = 0; i < 512; ++i) {
        leaves[1][i] = static_cast<float>(i) / 7.0f;
    }
    auto expected = evaluate_graph(graph, leaves);
    ASSERT_TRUE(expected.has_value()) << expected.error();
    // Both exchange modes must give the same bits; each gets a fresh card so the second run cannot
    // read values the first left in SRAM.
    for (ExchangeMode mode : {ExchangeMode::Transfer, ExchangeMode::Strict}) {
        // The enum is cast to int so the trace prints which mode failed.
        SCOPED_TRACE(static_cast<int>(mode));
        EmulatedCard card(64);
        // A new card starts with neither tensor, so both leaves are loaded again for every mode
        // before the run.
        ASSERT_TRUE(load_graph_tensor(graph, *schedule, x, leaves[0], card_sram(card)));
        ASSERT_TRUE(load_graph_tensor(graph, *schedule, w, leaves[1], card_sram(card)));
        auto ran = run_lowered_schedule(card, *schedule, *bound, exchange::Topology::brisa(), mode);
        ASSERT_TRUE(ran.has_value()) << ran.error();
        auto output = read_graph_tensor(graph, *schedule, y, card_sram(card));
        ASSERT_TRUE(output.has_value()) << output.error();
        EXPECT_TRUE(bitwise_equal(*output, (*expected)[y.value]));
    }
}

}  // namespace
}  // namespace tarn::emulator
