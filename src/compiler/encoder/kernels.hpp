// The reference kernels without size checks, for callers that checked every size already.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tarn::detail {

// Returns rows * columns when it fits a machine word and ENCODER_REFERENCE_MAX_ELEMENTS.
std::optional<std::size_t> reference_elements(std::size_t rows, std::size_t columns);

// Returns left (rows x inner) times right (inner x columns); sizes must match.
std::vector<float> matmul_unchecked(std::span<const float> left, std::span<const float> right,
                                    std::size_t rows, std::size_t inner, std::size_t columns);

// Returns the row-wise normalisation of a rows x columns matrix; sizes must match.
std::vector<float> layer_norm_unchecked(std::span<const float> input, std::size_t rows,
                                        std::size_t columns, float epsilon);

// Normalises each row of a rows x columns matrix in place; sizes must match.
void softmax_rows_unchecked(std::span<float> values, std::size_t rows, std::size_t columns);

}  // namespace tarn::detail
