/*
 * Builds the compiler graph of one encoder block and prints encoder configurations. encoder_graph
 * first checks the dimensions with the rule the reference also uses. It then declares a sequence x
 * hidden input and six weights, and chains pre-norm attention and a pre-norm feed-forward branch,
 * each closed by a residual add, before marking the last add as the output. Every builder call
 * returns a Result, and the first error is passed back unchanged, so a partly built graph is never
 * returned.
 */
#include <ostream>

#include "compiler/encoder/kernels.hpp"
#include "tarn/encoder.hpp"

namespace tarn {

Result<Graph> encoder_graph(const EncoderConfig& config) {
    // Zero widths, and heads that do not divide hidden, are refused before any tensor is declared.
    if (!detail::encoder_dimensions_valid(config)) {
        return graph_error("invalid encoder dimensions");
    }
    const std::size_t s = config.sequence;
    const std::size_t h = config.hidden;
    const std::size_t f = config.feed_forward;

    Graph graph;
    TensorId input = graph.input("input", {s, h});
    TensorId wq = graph.weight("wq", {h, h});
    TensorId wk = graph.weight("wk", {h, h});
    TensorId wv = graph.weight("wv", {h, h});
    TensorId wo = graph.weight("wo", {h, h});
    TensorId w1 = graph.weight("w1", {h, f});
    TensorId w2 = graph.weight("w2", {f, h});

    // Attention over the full width is one product here; the heads only exist in the
    // reference numerics, which split the width and scale each head's scores.
    auto norm1 = graph.layer_norm("norm1", input, ENCODER_LAYER_NORM_EPSILON);
    if (!norm1) return std::unexpected(norm1.error());
    auto q = graph.matmul("q", *norm1, wq);
    if (!q) return std::unexpected(q.error());
    auto k = graph.matmul("k", *norm1, wk);
    if (!k) return std::unexpected(k.error());
    auto v = graph.matmul("v", *norm1, wv);
    if (!v) return std::unexpected(v.error());
    // k is s x h, so its h x s transpose makes q times k^T an s x s score matrix; for example, s =
    // 128 gives 128 x 128 scores.
    auto k_transpose = graph.transpose("k_transpose", *k, {1, 0});
    if (!k_transpose) return std::unexpected(k_transpose.error());
    auto scores = graph.matmul("attention_scores", *q, *k_transpose);
    if (!scores) return std::unexpected(scores.error());
    // Axis 1 normalises each row of the scores, so each query's weights over the s keys are
    // normalised together.
    auto softmax = graph.softmax("attention_softmax", *scores, 1);
    if (!softmax) return std::unexpected(softmax.error());
    auto context = graph.matmul("attention_context", *softmax, *v);
    if (!context) return std::unexpected(context.error());
    auto projection = graph.matmul("attention_projection", *context, wo);
    if (!projection) return std::unexpected(projection.error());
    // The residual adds the raw input, not norm1, so the normalisation stays inside the branch;
    // the feed-forward residual below adds residual in the same way.
    auto residual = graph.add("attention_residual", input, *projection);
    if (!residual) return std::unexpected(residual.error());
    auto norm2 = graph.layer_norm("norm2", *residual, ENCODER_LAYER_NORM_EPSILON);
    if (!norm2) return std::unexpected(norm2.error());
    // w1 is h x f and w2 is f x h, so the branch widens to f columns and comes back to h, which
    // lets it add onto residual.
    auto up = graph.matmul("ffn_up", *norm2, w1);
    if (!up) return std::unexpected(up.error());
    auto activated = graph.gelu("ffn_gelu", *up);
    if (!activated) return std::unexpected(activated.error());
    auto down = graph.matmul("ffn_down", *activated, w2);
    if (!down) return std::unexpected(down.error());
    auto output = graph.add("ffn_residual", *residual, *down);
    if (!output) return std::unexpected(output.error());
    if (auto marked = graph.mark_output(*output); !marked) {
        return std::unexpected(marked.error());
    }
    return graph;
}

std::ostream& operator<<(std::ostream& out, const EncoderConfig& config) {
    return out << "EncoderConfig{sequence: " << config.sequence << ", hidden: " << config.hidden
               << ", heads: " << config.heads << ", feed_forward: " << config.feed_forward
               << "}";
}

}  // namespace tarn
