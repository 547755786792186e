#include <cmath>
#include <ostream>

#include "compiler/encoder/kernels.hpp"
#include "tarn/encoder.hpp"

namespace tarn {

namespace {

// Returns the rows x columns matrix of `salt`: values in [-50, 50] / sqrt(50 rows), a
// cheap spread of distinct magnitudes that keeps every layer's activations near unit
// scale. Empty when the matrix is too large for the reference.
std::vector<float> matrix(std::size_t rows, std::size_t columns, std::size_t salt) {
    auto elements = detail::reference_elements(rows, columns);
    if (!elements) {
        return {};
    }
    const float scale = std::sqrt(50.0f * static_cast<float>(rows));
    std::vector<float> values(*elements);
    for (std::size_t index = 0; index < *elements; ++index) {
        // index < 2^28, so the sum cannot wrap before the modulo.
        const std::size_t residue = (17 * index + 31 * salt) % 101;
        values[index] = (static_cast<float>(residue) - 50.0f) / scale;
    }
    return values;
}

}  // namespace

EncoderWeights EncoderWeights::deterministic(const EncoderConfig& config) {
    const std::size_t h = config.hidden;
    const std::size_t f = config.feed_forward;
    return EncoderWeights{
        .wq = matrix(h, h, 1),
        .wk = matrix(h, h, 2),
        .wv = matrix(h, h, 3),
        .wo = matrix(h, h, 4),
        .w1 = matrix(h, f, 5),
        .w2 = matrix(f, h, 6),
    };
}

std::ostream& operator<<(std::ostream& out, const EncoderWeights& weights) {
    return out << "EncoderWeights{wq: " << weights.wq.size() << ", wk: " << weights.wk.size()
               << ", wv: " << weights.wv.size() << ", wo: " << weights.wo.size()
               << ", w1: " << weights.w1.size() << ", w2: " << weights.w2.size() << "}";
}

}  // namespace tarn
