// The reference kernels without size checks, for callers that checked every size already.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "tarn/encoder.hpp"

namespace tarn::detail {

// Returns rows * columns when it fits a machine word and ENCODER_REFERENCE_MAX_ELEMENTS.
std::optional<std::size_t> reference_elements(std::size_t rows, std::size_t columns);

// Returns true when no dimension exceeds ENCODER_REFERENCE_MAX_ELEMENTS: a row or column
// longer than the largest matrix the reference builds is refused even when the other
// dimension is 0 and the matrix therefore empty.
bool reference_dimensions(std::initializer_list<std::size_t> dimensions);

// Returns true when the encoder block is defined for `config`: every width is non-zero and
// the heads split the hidden width evenly. The graph and the reference share this rule.
bool encoder_dimensions_valid(const EncoderConfig& config);

// Returns left (rows x inner) times right (inner x columns); sizes must match.
std::vector<float> matmul_unchecked(std::span<const float> left, std::span<const float> right,
                                    std::size_t rows, std::size_t inner, std::size_t columns);

// Returns the row-wise normalisation of a rows x columns matrix; sizes must match.
std::vector<float> layer_norm_unchecked(std::span<const float> input, std::size_t rows,
                                        std::size_t columns, float epsilon);

// Normalises each row of a rows x columns matrix in place; sizes must match.
void softmax_rows_unchecked(std::span<float> values, std::size_t rows, std::size_t columns);

}  // namespace tarn::detail
