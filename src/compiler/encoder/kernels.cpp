#include "compiler/encoder/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tarn/checked.hpp"
#include "tarn/encoder.hpp"

// Every sum below starts at 0 and adds the terms in index order, each product formed
// before it is added (the build forbids contracting the two into a fused multiply-add),
// so results are bit-identical across runs and across conforming implementations.

namespace tarn {

namespace detail {

std::optional<std::size_t> reference_elements(std::size_t rows, std::size_t columns) {
    auto elements = checked_mul(rows, columns);
    if (!elements || *elements > ENCODER_REFERENCE_MAX_ELEMENTS) {
        return std::nullopt;
    }
    return elements;
}

bool reference_dimensions(std::initializer_list<std::size_t> dimensions) {
    return std::all_of(dimensions.begin(), dimensions.end(), [](std::size_t dimension) {
        return dimension <= ENCODER_REFERENCE_MAX_ELEMENTS;
    });
}

bool encoder_dimensions_valid(const EncoderConfig& config) {
    // A zero feed-forward width would give weights [hidden, 0] and [0, hidden], which the
    // graph compiler cannot lay out; the block is undefined there, not merely small.
    return config.sequence != 0 && config.hidden != 0 && config.heads != 0 &&
           config.feed_forward != 0 && config.hidden % config.heads == 0;
}

std::vector<float> matmul_unchecked(std::span<const float> left, std::span<const float> right,
                                    std::size_t rows, std::size_t inner, std::size_t columns) {
    std::vector<float> output(rows * columns);
    // An empty result has no element to sum, however many rows or columns the other
    // dimension counts: leave before walking them.
    if (output.empty()) {
        return output;
    }
    for (std::size_t row = 0; row < rows; ++row) {
        for (std::size_t column = 0; column < columns; ++column) {
            float sum = 0.0f;
            for (std::size_t k = 0; k < inner; ++k) {
                sum = left[row * inner + k] * right[k * columns + column] + sum;
            }
            output[row * columns + column] = sum;
        }
    }
    return output;
}

std::vector<float> layer_norm_unchecked(std::span<const float> input, std::size_t rows,
                                        std::size_t columns, float epsilon) {
    std::vector<float> output(input.size());
    if (output.empty()) {
        return output;  // zero-length rows: nothing to normalise, however many
    }
    const auto count = static_cast<float>(columns);
    for (std::size_t row = 0; row < rows; ++row) {
        std::span<const float> values = input.subspan(row * columns, columns);
        float sum = 0.0f;
        for (float value : values) {
            sum = sum + value;
        }
        const float mean = sum / count;
        float squares = 0.0f;
        for (float value : values) {
            const float centred = value - mean;
            squares = squares + centred * centred;
        }
        const float variance = squares / count;
        const float scale = 1.0f / std::sqrt(variance + epsilon);
        for (std::size_t column = 0; column < columns; ++column) {
            output[row * columns + column] = (values[column] - mean) * scale;
        }
    }
    return output;
}

void softmax_rows_unchecked(std::span<float> values, std::size_t rows, std::size_t columns) {
    if (values.empty()) {
        return;  // zero-length rows: nothing to normalise, however many
    }
    for (std::size_t row = 0; row < rows; ++row) {
        std::span<float> items = values.subspan(row * columns, columns);
        float maximum = -std::numeric_limits<float>::infinity();
        for (float item : items) {
            // Written as a comparison so that a NaN never becomes the maximum.
            if (item > maximum) {
                maximum = item;
            }
        }
        float total = 0.0f;
        for (float& item : items) {
            item = std::exp(item - maximum);
            total = item + total;
        }
        for (float& item : items) {
            item = item / total;
        }
    }
}

}  // namespace detail

Result<std::vector<float>> matmul(std::span<const float> left, std::span<const float> right,
                                  std::size_t rows, std::size_t inner, std::size_t columns) {
    auto left_size = checked_mul(rows, inner);
    auto right_size = checked_mul(inner, columns);
    if (!left_size || !right_size || *left_size != left.size() || *right_size != right.size()) {
        return graph_error("matmul: operand sizes do not match");
    }
    if (!detail::reference_elements(rows, columns)) {
        return graph_error("matmul: result too large");
    }
    if (!detail::reference_dimensions({rows, inner, columns})) {
        return graph_error("matmul: dimension too large");
    }
    return detail::matmul_unchecked(left, right, rows, inner, columns);
}

Result<std::vector<float>> layer_norm(std::span<const float> input, std::size_t rows,
                                      std::size_t columns, float epsilon) {
    auto elements = checked_mul(rows, columns);
    if (!elements || *elements != input.size()) {
        return graph_error("layer_norm: input size does not match");
    }
    if (!detail::reference_dimensions({rows, columns})) {
        return graph_error("layer_norm: dimension too large");
    }
    return detail::layer_norm_unchecked(input, rows, columns, epsilon);
}

Result<void> softmax_rows(std::span<float> values, std::size_t rows, std::size_t columns) {
    auto elements = checked_mul(rows, columns);
    if (!elements || *elements != values.size()) {
        return graph_error("softmax_rows: input size does not match");
    }
    if (!detail::reference_dimensions({rows, columns})) {
        return graph_error("softmax_rows: dimension too large");
    }
    detail::softmax_rows_unchecked(values, rows, columns);
    return {};
}

float gelu(float value) {
    const float half = 0.5f * value;
    const float cube = value * value * value;
    const float inner = value + 0.044715f * cube;
    const float t = std::tanh(0.7978846f * inner);
    return half * (1.0f + t);
}

}  // namespace tarn
