// One pre-norm transformer encoder block: its dataflow graph and its numerical reference.
//
// encoder_graph() builds the standard workload of the graph compiler (22 tensors, 15
// operations, output "ffn_residual"). encoder_reference() computes the same block on the
// host in IEEE single precision, in a fixed order of operations with every sum accumulated
// left to right from its first term, so two runs give the same bits; it is the ground truth
// for compiled programs. Matrices are dense row-major float arrays. Nothing here touches
// tiles or SRAM. Sizes are checked before anything is read or allocated: a mismatched or
// oversized argument is a Graph error, never an out-of-range read.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "tarn/error.hpp"
#include "tarn/graph.hpp"

namespace tarn {

struct EncoderConfig {
    std::size_t sequence{32};
    std::size_t hidden{64};
    std::size_t heads{4};
    std::size_t feed_forward{256};

    bool operator==(const EncoderConfig&) const = default;
};

// The largest matrix, in elements (1 GiB of floats), that the host reference builds. Larger
// configurations are refused rather than left to exhaust host memory.
inline constexpr std::size_t ENCODER_REFERENCE_MAX_ELEMENTS = std::size_t{1} << 28;

// The layer-norm epsilon of both norms of the block: the float nearest to 1e-5.
inline constexpr float ENCODER_LAYER_NORM_EPSILON = 1e-5f;

// Returns the encoder block's graph, or Graph "invalid encoder dimensions" when sequence,
// hidden, heads or feed_forward is 0 or hidden is not a multiple of heads.
Result<Graph> encoder_graph(const EncoderConfig& config);

struct EncoderWeights {
    std::vector<float> wq;  // hidden x hidden
    std::vector<float> wk;  // hidden x hidden
    std::vector<float> wv;  // hidden x hidden
    std::vector<float> wo;  // hidden x hidden
    std::vector<float> w1;  // hidden x feed_forward
    std::vector<float> w2;  // feed_forward x hidden

    // Returns the weights of `config` whose element i of a rows x columns matrix with salt s
    // is (((17 i + 31 s) mod 101) - 50) / sqrt(50 rows), salts 1 to 6 in field order. A
    // matrix above ENCODER_REFERENCE_MAX_ELEMENTS is left empty, which encoder_reference()
    // rejects.
    static EncoderWeights deterministic(const EncoderConfig& config);

    bool operator==(const EncoderWeights&) const = default;
};

// Returns the block's sequence x hidden output for `input`. Fails with Graph "invalid
// encoder dimensions" for a configuration encoder_graph() rejects, "encoder dimensions too
// large for the reference" when a matrix would exceed ENCODER_REFERENCE_MAX_ELEMENTS,
// "encoder input size mismatch" when input is not sequence x hidden, and "encoder weights
// size mismatch" when a weight matrix does not have its configured size.
Result<std::vector<float>> encoder_reference(const EncoderConfig& config,
                                             std::span<const float> input,
                                             const EncoderWeights& weights);

// Returns left (rows x inner) times right (inner x columns), each element summed over k in
// order as left * right + sum. Fails with Graph "matmul: operand sizes do not match",
// "matmul: result too large" (above ENCODER_REFERENCE_MAX_ELEMENTS) or "matmul: dimension
// too large" (one dimension above ENCODER_REFERENCE_MAX_ELEMENTS, even for empty operands).
Result<std::vector<float>> matmul(std::span<const float> left, std::span<const float> right,
                                  std::size_t rows, std::size_t inner, std::size_t columns);

// Returns each row of a rows x columns matrix normalised to zero mean and unit variance
// (population variance plus epsilon), without gain or bias. Fails with Graph
// "layer_norm: input size does not match" when input is not rows x columns and
// "layer_norm: dimension too large" when rows or columns exceeds
// ENCODER_REFERENCE_MAX_ELEMENTS.
Result<std::vector<float>> layer_norm(std::span<const float> input, std::size_t rows,
                                      std::size_t columns, float epsilon);

// Normalises each row of a rows x columns matrix in place into exp(x - max) / sum. A NaN
// never becomes the row maximum. Fails with Graph "softmax_rows: input size does not match"
// when it is not rows x columns and "softmax_rows: dimension too large" when rows or
// columns exceeds ENCODER_REFERENCE_MAX_ELEMENTS, leaving `values` unchanged.
Result<void> softmax_rows(std::span<float> values, std::size_t rows, std::size_t columns);

// Returns the tanh form of GELU: 0.5 x (1 + tanh(0.7978846 (x + 0.044715 x^3))).
float gelu(float value);

std::ostream& operator<<(std::ostream& out, const EncoderConfig& config);
// Prints the element count of every matrix, not the values.
std::ostream& operator<<(std::ostream& out, const EncoderWeights& weights);

}  // namespace tarn
