// The encoder block's dataflow graph.
#include <gtest/gtest.h>

#include "tarn/compile.hpp"
#include "tarn/encoder.hpp"

namespace tarn {
namespace {

// The default configuration yields seven leaf tensors at ids 0 to 6, then one tensor per op in op
// order, so 7 + 15 = 22 tensors and op i writes tensor i + 7; the last op's tensor, 21, is the
// only graph output.
TEST(EncoderGraph, BuildsTheBlockInTableOrder) {
    auto graph = encoder_graph(EncoderConfig{});
    ASSERT_TRUE(graph.has_value());
    ASSERT_TRUE(graph->validate().has_value());
    ASSERT_EQ(graph->tensors.size(), 22u);
    ASSERT_EQ(graph->ops.size(), 15u);
    EXPECT_EQ(graph->outputs, (std::vector<TensorId>{TensorId{21}}));
    EXPECT_EQ(graph->tensors[21].kind, TensorKind::Output);

    using Shape = std::vector<std::size_t>;
    struct Leaf {
        const char* name;
        TensorKind kind;
        Shape shape;
    };
    const Leaf leaves[] = {
        {"input", TensorKind::Input, {32, 64}},  {"wq", TensorKind::Weight, {64, 64}},
        {"wk", TensorKind::Weight, {64, 64}},    {"wv", TensorKind::Weight, {64, 64}},
        {"wo", TensorKind::Weight, {64, 64}},    {"w1", TensorKind::Weight, {64, 256}},
        {"w2", TensorKind::Weight, {256, 64}},
    };
    for (std::size_t i = 0; i < std::size(leaves); ++i) {
        SCOPED_TRACE(leaves[i].name);
        const Tensor& tensor = graph->tensors[i];
        EXPECT_EQ(tensor.name, leaves[i].name);
        EXPECT_EQ(tensor.kind, leaves[i].kind);
        EXPECT_EQ(tensor.shape, leaves[i].shape);
        // Leaves are read by ops but written by none, so they carry no producer.
        EXPECT_FALSE(tensor.producer.has_value());
    }

    struct Row {
        const char* name;
        OpKind kind;
        std::vector<std::size_t> inputs;
        Shape shape;
    };
    const OpKind matmul{OpKind::MatMul{}};
    const OpKind add{OpKind::Add{}};
    const OpKind norm{OpKind::LayerNorm{1e-5f}};
    // Input lists hold tensor ids. k_transpose reads 9, the output of op 2 (k), and
    // attention_scores multiplies q (tensor 8, 32 x 64) by that transpose (tensor 11, 64 x 32) to
    // get 32 x 32 scores; attention_residual adds tensor 0, the raw input rather than norm1's
    // output, and ffn_residual adds tensor 16, the attention residual.
    const Row rows[] = {
        {"norm1", norm, {0}, {32, 64}},
        {"q", matmul, {7, 1}, {32, 64}},
        {"k", matmul, {7, 2}, {32, 64}},
        {"v", matmul, {7, 3}, {32, 64}},
        {"k_transpose", OpKind{OpKind::Transpose{{1, 0}}}, {9}, {64, 32}},
        {"attention_scores", matmul, {8, 11}, {32, 32}},
        {"attention_softmax", OpKind{OpKind::Softmax{1}}, {12}, {32, 32}},
        {"attention_context", matmul, {13, 10}, {32, 64}},
        {"attention_projection", matmul, {14, 4}, {32, 64}},
        {"attention_residual", add, {0, 15}, {32, 64}},
        {"norm2", norm, {16}, {32, 64}},
        {"ffn_up", matmul, {17, 5}, {32, 256}},
        {"ffn_gelu", OpKind{OpKind::Gelu{}}, {18}, {32, 256}},
        {"ffn_down", matmul, {19, 6}, {32, 64}},
        {"ffn_residual", add, {16, 20}, {32, 64}},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        const Op& op = graph->ops[i];
        EXPECT_EQ(op.id.value, i);
        EXPECT_EQ(op.name, rows[i].name);
        EXPECT_EQ(op.kind, rows[i].kind);
        std::vector<std::size_t> inputs;
        for (TensorId input : op.inputs) {
            inputs.push_back(input.value);
        }
        EXPECT_EQ(inputs, rows[i].inputs);
        // Output ids follow op ids offset by the seven leaves, which is why each op's name also
        // names its tensor.
        EXPECT_EQ(op.output.value, i + 7);
        EXPECT_EQ(graph->tensors[i + 7].name, rows[i].name);
        EXPECT_EQ(graph->tensors[i + 7].shape, rows[i].shape);
    }
}

// Fields run sequence, hidden, heads, feed-forward: heads 3 over hidden 64 and heads 8 over hidden
// 4 do not divide the hidden size, and every other case sets one size to zero; all fail with the
// one message.
TEST(EncoderGraph, RejectsDimensionsTheBlockIsNotDefinedFor) {
    // Feed-forward width 0 would build weights that the compiler then cannot lay out.
    const EncoderConfig cases[] = {
        {32, 64, 3, 256}, {32, 64, 0, 256}, {0, 64, 4, 256},
        {32, 0, 4, 256},  {32, 4, 8, 256},  {32, 64, 4, 0},
    };
    for (const EncoderConfig& config : cases) {
        SCOPED_TRACE(testing::Message() << config);
        auto graph = encoder_graph(config);
        ASSERT_FALSE(graph.has_value());
        EXPECT_EQ(graph.error(), CompileError::graph("invalid encoder dimensions"));
    }
}

}  // namespace
}  // namespace tarn
