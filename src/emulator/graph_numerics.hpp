// Index arithmetic shared by the host evaluation of a graph and the graph kernels, so that
// both walk a transpose or a softmax lane the same way and give the same bits.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tarn::emulator {

// Returns the row-major strides of `shape`; the caller has checked that the element count
// fits a machine word, so no product here can overflow.
std::vector<std::size_t> row_major_strides(std::span<const std::size_t> shape);

// Returns true when `permutation` names every axis of a rank-`rank` tensor exactly once.
bool is_permutation(std::span<const std::size_t> permutation, std::size_t rank);

// Returns the row-major index of the input element that element `index` of a transpose
// output reads: output axis i is input axis permutation[i].
std::size_t transpose_source(std::size_t index, std::span<const std::size_t> output_shape,
                             std::span<const std::size_t> input_strides,
                             std::span<const std::size_t> permutation);

// The lanes of a softmax along one axis: element (outer, position, inner) sits at
// (outer * length + position) * inner_size + inner.
struct SoftmaxLanes {
    std::size_t length{};
    std::size_t inner_size{};

    // Returns the lanes of `shape` along `axis` (axis < rank).
    static SoftmaxLanes of(std::span<const std::size_t> shape, std::size_t axis);
    // Returns the row-major index of the first element of the lane holding `index`.
    [[nodiscard]] std::size_t lane_start(std::size_t index) const {
        const std::size_t outer = index / (length * inner_size);
        return outer * length * inner_size + index % inner_size;
    }
    // Returns the position of `index` within its lane.
    [[nodiscard]] std::size_t position(std::size_t index) const {
        return index / inner_size % length;
    }
};

}  // namespace tarn::emulator
