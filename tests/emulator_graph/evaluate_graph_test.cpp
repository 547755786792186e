// The host evaluation of a graph: the numbers compiled graphs are compared with.
#include "tarn/evaluate_graph.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "graph_test_support.hpp"
#include "tarn/encoder.hpp"

namespace tarn {
namespace {

using emulator::bitwise_equal;

// The same sin(i * 0.1) input the compiled and emulated tests load, sequence by hidden elements in
// row order, so all three files compare against the same numbers.
std::vector<float> encoder_input(const EncoderConfig& config) {
    std::vector<float> input(config.sequence * config.hidden);
    for (std::size_t i = 0; i < input.size(); ++i) {
        input[i] = std::sin(static_cast<float>(i) * 0.1f);
    }
    return input;
}

// evaluate_graph takes one array per leaf tensor in declaration order: the input, then the six
// weights.
std::vector<std::vector<float>> encoder_leaves(const EncoderConfig& config) {
    EncoderWeights weights = EncoderWeights::deterministic(config);
    return {encoder_input(config),
            weights.wq,
            weights.wk,
            weights.wv,
            weights.wo,
            weights.w1,
            weights.w2};
}

// The graph writes attention as one product over the whole width, unscaled; the reference
// splits the width into heads and scales each head's scores. Up to the scores they agree
// bit for bit, after them they part.
TEST(EvaluateGraph, EncoderGraphEqualsTheReferenceBeforeAttentionAndDiffersAfter) {
    const EncoderConfig config;
    auto graph = encoder_graph(config);
    ASSERT_TRUE(graph.has_value());
    const auto leaves = encoder_leaves(config);
    auto values = evaluate_graph(*graph, leaves);
    ASSERT_TRUE(values.has_value()) << values.error();
    // Seven leaves plus one tensor for each of the encoder's fifteen operations.
    ASSERT_EQ(values->size(), 22u);

    const std::size_t s = config.sequence;
    const std::size_t h = config.hidden;
    // Tensor 7, the first after the seven leaves, is the first layer norm of the input.
    auto norm1 = layer_norm(leaves[0], s, h, ENCODER_LAYER_NORM_EPSILON);
    ASSERT_TRUE(norm1.has_value());
    EXPECT_TRUE(bitwise_equal((*values)[7], *norm1));
    // Leaves 1 to 3 are wq, wk and wv; each s-by-h times h-by-h product lands in tensors 8, 9 and
    // 10.
    for (std::size_t projection = 1; projection <= 3; ++projection) {
        SCOPED_TRACE(projection);
        auto expected = matmul(*norm1, leaves[projection], s, h, h);
        ASSERT_TRUE(expected.has_value());
        EXPECT_TRUE(bitwise_equal((*values)[7 + projection], *expected));
    }

    // A second deterministic() call builds the same weights the leaves hold, so input and weights
    // match the graph run exactly.
    auto reference = encoder_reference(config, leaves[0], EncoderWeights::deterministic(config));
    ASSERT_TRUE(reference.has_value());
    const auto& output = (*values)[21];
    ASSERT_EQ(output.size(), reference->size());
    float largest = 0.0f;
    for (std::size_t i = 0; i < output.size(); ++i) {
        // Finiteness is checked too, so the gap below cannot come from a NaN or an infinity.
        EXPECT_TRUE(std::isfinite(output[i]));
        largest = std::max(largest, std::abs(output[i] - (*reference)[i]));
    }
    // A gap above 1e-2 is too large for rounding alone: the outputs differ because the
    // computations differ.
    EXPECT_GT(largest, 1e-2f);
}

TEST(EvaluateGraph, TransposeAndSoftmaxFollowTheirAxes) {
    Graph graph;
    const TensorId x = graph.input("x", {2, 3});
    const TensorId transposed = *graph.transpose("t", x, {1, 0});
    const TensorId across_rows = *graph.softmax("s0", x, 0);
    const TensorId along_rows = *graph.softmax("s1", x, 1);
    ASSERT_TRUE(graph.mark_output(transposed).has_value());
    // x is [[0, 1, 2], [0, 1, 2]]; its 3-by-2 transpose is [[0, 0], [1, 1], [2, 2]], read in row
    // order below.
    const std::vector<std::vector<float>> leaves = {{0, 1, 2, 0, 1, 2}};
    auto values = evaluate_graph(graph, leaves);
    ASSERT_TRUE(values.has_value()) << values.error();
    EXPECT_EQ((*values)[transposed.value], (std::vector<float>{0, 0, 1, 1, 2, 2}));
    // Equal values down each column: every column normalises to halves.
    EXPECT_EQ((*values)[across_rows.value], std::vector<float>(6, 0.5f));
    // softmax_rows normalises this one row in place; both rows of x are equal, so both rows of
    // along_rows must equal it.
    std::vector<float> row = {0, 1, 2};
    ASSERT_TRUE(softmax_rows(row, 1, 3).has_value());
    EXPECT_EQ((*values)[along_rows.value],
              (std::vector<float>{row[0], row[1], row[2], row[0], row[1], row[2]}));
}

TEST(EvaluateGraph, RefusesInputsAndOperationsItCannotEvaluate) {
    Graph graph;
    const TensorId a = graph.input("a", {2, 3});
    const TensorId b = graph.weight("b", {3, 2});
    const TensorId product = *graph.matmul("ab", a, b);
    ASSERT_TRUE(graph.mark_output(product).has_value());
    const std::vector<float> six(6, 1.0f);

    struct Case {
        const char* name;
        Graph graph;
        std::vector<std::vector<float>> leaves;
        const char* message;
    };
    // Each copy below breaks one thing in the valid product graph; the test checks only the
    // message.
    Graph reordered = graph;
    // An operation reading a tensor that a later operation produces.
    const TensorId doubled = *reordered.add("doubled", product, product);
    // After the swap the ids and producers are rewritten to match, so the graph stays consistent
    // and only the order of evaluation is wrong.
    std::swap(reordered.ops[0], reordered.ops[1]);
    reordered.ops[0].id = OpId{0};
    reordered.ops[1].id = OpId{1};
    reordered.tensors[doubled.value].producer = OpId{0};
    reordered.tensors[product.value].producer = OpId{1};
    Graph misfit = graph;
    // A 2-by-3 times 3-by-2 product is 2-by-2, so a 3-by-3 output shape cannot fit.
    misfit.tensors[product.value].shape = {3, 3};
    Graph bare = graph;
    // Op 0 becomes a transpose with no inputs; it fails the same shape check as the misfit.
    bare.ops[0].inputs.clear();
    bare.ops[0].kind = OpKind{OpKind::Transpose{{1, 0}}};
    // A graph with no outputs fails validation before evaluation starts, so its message lacks the
    // evaluate_graph prefix.
    Graph empty;

    const Case cases[] = {
        {"too few arrays",
         graph,
         {six},
         "invalid graph: evaluate_graph: expected 2 input arrays, got 1"},
        {"a short array",
         graph,
         {six, {1.0f}},
         "invalid graph: evaluate_graph: b holds 6 elements, got 1"},
        {"an input computed later",
         reordered,
         {six, six},
         "invalid graph: evaluate_graph: doubled: input ab is not computed yet"},
        {"a hand-built shape",
         misfit,
         {six, six},
         "invalid graph: evaluate_graph: ab: shapes do not fit the operation"},
        {"an operation without inputs",
         bare,
         {six, six},
         "invalid graph: evaluate_graph: ab: shapes do not fit the operation"},
        {"an invalid graph", empty, {}, "invalid graph: graph has no outputs"},
    };
    // Every case must fail, each with exactly its own message.
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto values = evaluate_graph(entry.graph, entry.leaves);
        ASSERT_FALSE(values.has_value());
        EXPECT_EQ(values.error().to_string(), entry.message);
    }
}

}  // namespace
}  // namespace tarn
