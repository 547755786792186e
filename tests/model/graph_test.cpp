/*
 * Exercises how a Graph is built, checked and sized. Builders give out dense tensor and op ids in
 * call order. Each builder records an op that links its inputs to a new Intermediate tensor named
 * after the operation. Each returns a Result whose error is a CompileError::graph message prefixed
 * by that name. A failed builder leaves tensors and ops untouched and uses up no id. validate
 * checks tensors first, then ops, then outputs, and reports only the first invariant that is
 * broken; a table of hand-damaged graphs drives it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tarn/graph.hpp"

namespace tarn {
namespace {

using Shape = std::vector<std::size_t>;

// Tensor ids and op ids count separately: x and w take tensor ids 0 and 1, and the first op takes
// op id 0 while its output takes tensor id 2.
TEST(GraphBuilders, IdsAreDenseAndTheOutputCarriesTheOperationName) {
    Graph graph;
    TensorId x = graph.input("x", {2, 3});
    TensorId w = graph.weight("w", {3, 5});
    auto y = graph.matmul("mm", x, w);
    ASSERT_TRUE(y.has_value());
    EXPECT_EQ(x.value, 0u);
    EXPECT_EQ(w.value, 1u);
    EXPECT_EQ(y->value, 2u);
    ASSERT_EQ(graph.ops.size(), 1u);
    EXPECT_EQ(graph.ops[0].id.value, 0u);
    EXPECT_EQ(graph.ops[0].output, *y);
    EXPECT_EQ(graph.ops[0].inputs, (std::vector<TensorId>{x, w}));
    const Tensor& out = graph.tensors[2];
    EXPECT_EQ(out.producer, std::optional<OpId>(OpId{0}));
    EXPECT_EQ(out.name, "mm");
    // [2, 3] x [3, 5] gives [2, 5]: the outer extents of the two operands.
    EXPECT_EQ(out.shape, (Shape{2, 5}));
    EXPECT_EQ(out.kind, TensorKind::Intermediate);
    EXPECT_EQ(graph.tensors[0].kind, TensorKind::Input);
    EXPECT_EQ(graph.tensors[1].kind, TensorKind::Weight);
    // Only a tensor made by an op has a producer; inputs and weights have none.
    EXPECT_FALSE(graph.tensors[0].producer.has_value());
}

// One row per builder rule: the shapes of the operands, the builder, and either the
// expected output shape or the exact message.
struct BuilderCase {
    const char* label;
    Shape left;
    Shape right;
    // Every builder takes both operands; the unary rows ignore the second.
    std::function<Result<TensorId>(Graph&, TensorId, TensorId)> build;
    Shape expected_shape;
    // A null message marks a success row; otherwise expected_shape is not read.
    const char* expected_message;
};

Result<TensorId> mm(Graph& g, TensorId a, TensorId b) { return g.matmul("mm", a, b); }
Result<TensorId> sum(Graph& g, TensorId a, TensorId b) { return g.add("sum", a, b); }
auto transpose(std::vector<std::size_t> permutation) {
    // The permutation is captured by value, so the lambda can run after the call that made it has
    // returned.
    return [permutation](Graph& g, TensorId a, TensorId) { return g.transpose("t", a, permutation); };
}
auto softmax(std::size_t axis) {
    return [axis](Graph& g, TensorId a, TensorId) { return g.softmax("sm", a, axis); };
}

// The rules pinned here: matmul wants both operands of rank 2 with equal inner extents; add wants
// identical shapes, so a transpose or an extra axis fails; a transpose permutation must use each
// of 0..rank-1 exactly once; the softmax axis must be below the rank. For transpose, output axis i
// takes input axis perm[i]: {2, 0, 1} on [2, 3, 4] gives [4, 2, 3]. layer_norm takes an epsilon of
// -1 without complaint.
TEST(GraphBuilders, ShapeRulesAndMessages) {
    const BuilderCase cases[] = {
        {"matmul", {2, 3}, {3, 5}, mm, {2, 5}, nullptr},
        {"matmul inner mismatch", {2, 3}, {4, 5}, mm, {}, "mm: incompatible matmul [2, 3] x [4, 5]"},
        {"matmul rank 1", {3}, {3, 5}, mm, {}, "mm: incompatible matmul [3] x [3, 5]"},
        {"matmul rank 3", {2, 3}, {3, 5, 1}, mm, {}, "mm: incompatible matmul [2, 3] x [3, 5, 1]"},
        {"add", {4, 8}, {4, 8}, sum, {4, 8}, nullptr},
        {"add transposed", {4, 8}, {8, 4}, sum, {}, "sum: binary shapes differ"},
        {"add rank differs", {4, 8}, {4, 8, 1}, sum, {}, "sum: binary shapes differ"},
        {"transpose 3d", {2, 3, 4}, {1}, transpose({2, 0, 1}), {4, 2, 3}, nullptr},
        {"transpose repeat", {2, 3}, {1}, transpose({0, 0}), {}, "t: invalid transpose permutation"},
        {"transpose out of range", {2, 3}, {1}, transpose({1, 2}), {}, "t: invalid transpose permutation"},
        {"transpose too long", {2, 3}, {1}, transpose({1, 0, 2}), {}, "t: invalid transpose permutation"},
        {"softmax last axis", {2, 3}, {1}, softmax(1), {2, 3}, nullptr},
        {"softmax axis = rank", {2, 3}, {1}, softmax(2), {}, "sm: softmax axis out of range"},
        {"layer_norm", {2, 3}, {1}, [](Graph& g, TensorId a, TensorId) { return g.layer_norm("ln", a, -1.0f); }, {2, 3}, nullptr},
        {"gelu", {7}, {1}, [](Graph& g, TensorId a, TensorId) { return g.gelu("g", a); }, {7}, nullptr},
    };
    for (const BuilderCase& c : cases) {
        SCOPED_TRACE(c.label);
        Graph graph;
        TensorId a = graph.input("a", c.left);
        // The unary rows give the right operand shape {1}, which their lambdas never read.
        TensorId b = graph.input("b", c.right);
        auto result = c.build(graph, a, b);
        if (c.expected_message == nullptr) {
            // Streaming the error shows the message if an expected success fails.
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(graph.tensors[result->value].shape, c.expected_shape);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), CompileError::graph(c.expected_message));
            // A failed builder leaves the graph exactly as it was.
            EXPECT_EQ(graph.tensors.size(), 2u);
            EXPECT_TRUE(graph.ops.empty());
        }
    }
}

TEST(GraphBuilders, UnknownInputIsRejectedByEveryBuilder) {
    Graph graph;
    TensorId a = graph.input("a", {2, 2});
    // Only tensor 0 exists, so id 7 is unknown to every builder; the message is the same whichever
    // operand is missing.
    TensorId missing{7};
    const std::vector<std::pair<const char*, Result<TensorId>>> results = {
        {"mm: unknown input", graph.matmul("mm", a, missing)},
        {"s: unknown input", graph.add("s", missing, a)},
        {"t: unknown input", graph.transpose("t", missing, {1, 0})},
        {"ln: unknown input", graph.layer_norm("ln", missing, 1e-5f)},
        {"sm: unknown input", graph.softmax("sm", missing, 0)},
        {"g: unknown input", graph.gelu("g", missing)},
    };
    for (const auto& [message, result] : results) {
        SCOPED_TRACE(message);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), CompileError::graph(message));
    }
    // Only a remains, and no rejected call added an op.
    EXPECT_EQ(graph.tensors.size(), 1u);
    EXPECT_TRUE(graph.ops.empty());
}

TEST(GraphBuilders, FailedBuilderDoesNotConsumeAnId) {
    Graph graph;
    TensorId a = graph.input("a", {2, 3});
    // The argument graph.input("b", ...) runs before add and takes tensor id 1. The add then fails
    // on [2, 3] vs [3, 2], so gelu's output gets id 2 and its op gets op id 0.
    ASSERT_FALSE(graph.add("bad", a, graph.input("b", {3, 2})).has_value());
    auto next = graph.gelu("g", a);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->value, 2u);
    EXPECT_EQ(graph.ops.at(0).id.value, 0u);
}

TEST(GraphBuilders, StoredKindsCarryTheirPayload) {
    Graph graph;
    TensorId a = graph.input("a", {2, 3});
    // Result converts to bool here, true on success.
    ASSERT_TRUE(graph.transpose("t", a, {1, 0}));
    ASSERT_TRUE(graph.layer_norm("ln", a, 0.25f));
    ASSERT_TRUE(graph.softmax("sm", a, 1));
    // Each stored op keeps what its builder was given: the permutation, the epsilon and the axis.
    EXPECT_EQ(graph.ops[0].kind, (OpKind{OpKind::Transpose{{1, 0}}}));
    EXPECT_EQ(graph.ops[1].kind, OpKind{OpKind::LayerNorm{0.25f}});
    EXPECT_EQ(graph.ops[2].kind, OpKind{OpKind::Softmax{1}});
}

TEST(GraphMarkOutput, MarksTwiceAndRejectsUnknownTensors) {
    Graph graph;
    TensorId a = graph.input("a", {2});
    ASSERT_TRUE(graph.mark_output(a));
    ASSERT_TRUE(graph.mark_output(a));
    // Marking the same tensor twice appends it twice; nothing removes the duplicate.
    EXPECT_EQ(graph.outputs, (std::vector<TensorId>{a, a}));
    EXPECT_EQ(graph.tensors[0].kind, TensorKind::Output);

    // The whole graph is copied so the rejected call can be shown to change nothing at all.
    Graph before = graph;
    auto rejected = graph.mark_output(TensorId{1});
    ASSERT_FALSE(rejected.has_value());
    // The message names the raw id number.
    EXPECT_EQ(rejected.error(), CompileError::graph("mark_output: unknown tensor 1"));
    EXPECT_EQ(graph, before);
}

// Graphs broken by hand in every way validate must notice, with the first failure winning.
TEST(GraphValidate, ReportsTheFirstBrokenInvariant) {
    // The valid base graph has x as tensor 0 and act as tensor 1, made by op 0 and marked as the
    // output.
    auto valid_graph = [] {
        Graph graph;
        TensorId x = graph.input("x", {2, 3});
        TensorId y = *graph.gelu("act", x);
        EXPECT_TRUE(graph.mark_output(y));
        return graph;
    };
    struct Case {
        const char* label;
        std::function<void(Graph&)> damage;
        const char* message;
    };
    // A zero extent or an empty shape makes a tensor invalid, as does an id that differs from its
    // index. Bad op ids, inputs, outputs or a missing producer blame the op. Output 2 fails
    // because only tensors 0 and 1 exist. The last row breaks both a tensor and an op, and the
    // tensor error wins, which fixes the order of the checks.
    const Case cases[] = {
        {"valid", [](Graph&) {}, nullptr},
        {"zero extent", [](Graph& g) { g.tensors[0].shape = {4, 0}; }, "invalid tensor x"},
        {"empty shape", [](Graph& g) { g.tensors[0].shape.clear(); }, "invalid tensor x"},
        {"tensor id", [](Graph& g) { g.tensors[1].id = TensorId{5}; }, "invalid tensor act"},
        {"op id", [](Graph& g) { g.ops[0].id = OpId{3}; }, "invalid op act"},
        {"op input", [](Graph& g) { g.ops[0].inputs = {TensorId{9}}; }, "invalid op act"},
        {"op output", [](Graph& g) { g.ops[0].output = TensorId{9}; }, "invalid op act"},
        {"producer", [](Graph& g) { g.tensors[1].producer.reset(); }, "invalid op act"},
        {"no outputs", [](Graph& g) { g.outputs.clear(); }, "graph has no outputs"},
        {"output not a tensor", [](Graph& g) { g.outputs.push_back(TensorId{2}); }, "output 2 is not a tensor"},
        {"tensor before op", [](Graph& g) { g.tensors[0].shape = {}; g.ops[0].id = OpId{3}; }, "invalid tensor x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Graph graph = valid_graph();
        c.damage(graph);
        auto result = graph.validate();
        if (c.message == nullptr) {
            EXPECT_TRUE(result.has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), CompileError::graph(c.message));
        }
    }
    // An empty graph has nothing to reject until the outputs check.
    EXPECT_EQ(Graph{}.validate().error(), CompileError::graph("graph has no outputs"));
}

// The input builder accepts an extent of 0; only validate rejects it.
TEST(GraphValidate, ZeroExtentPassesTheBuilderButNotValidate) {
    Graph graph;
    TensorId x = graph.input("x", {4, 0});
    ASSERT_TRUE(graph.mark_output(x));
    EXPECT_EQ(graph.validate().error().to_string(), "invalid graph: invalid tensor x");
}

TEST(TensorElements, MultipliesExtentsAndRefusesOverflow) {
    Tensor t;
    t.shape = {2, 3, 4};
    EXPECT_EQ(t.elements(), std::optional<std::size_t>(24));
    // 2^40 * 2^40 = 2^80, which overflows a 64-bit size_t, so elements() gives no count.
    t.shape = {std::size_t{1} << 40, std::size_t{1} << 40};
    EXPECT_EQ(t.elements(), std::nullopt);
    EXPECT_EQ(size(DType::F32), 4u);
}

}  // namespace
}  // namespace tarn
