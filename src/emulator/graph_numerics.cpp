/*
 * Computes row-major strides, checks that a transpose permutation names each axis once, maps a
 * transpose output index back to its input element, and sizes softmax lanes. The functions share
 * no state.
 */
#include "emulator/graph_numerics.hpp"

#include <set>

namespace tarn::emulator {

std::vector<std::size_t> row_major_strides(std::span<const std::size_t> shape) {
    std::vector<std::size_t> strides(shape.size(), 1);
    // Shape {2, 3, 4} gives strides {12, 4, 1}. The last stride keeps its initial 1, and rank 0 or
    // 1 skips the loop.
    for (std::size_t axis = shape.size(); axis > 1; --axis) {
        strides[axis - 2] = strides[axis - 1] * shape[axis - 1];
    }
    return strides;
}

bool is_permutation(std::span<const std::size_t> permutation, std::size_t rank) {
    if (permutation.size() != rank) {
        return false;
    }
    std::set<std::size_t> seen;
    for (std::size_t axis : permutation) {
        if (axis >= rank || !seen.insert(axis).second) {
            return false;
        }
    }
    return true;
}

std::size_t transpose_source(std::size_t index, std::span<const std::size_t> output_shape,
                             std::span<const std::size_t> input_strides,
                             std::span<const std::size_t> permutation) {
    std::size_t source = 0;
    // Peels output coordinates from the last axis first. With output shape {3, 2}, index 5 gives
    // coordinate 1 on axis 1 (5 % 2) and then 2 on axis 0 (2 % 3).
    for (std::size_t axis = output_shape.size(); axis > 0; --axis) {
        const std::size_t extent = output_shape[axis - 1];
        source += (index % extent) * input_strides[permutation[axis - 1]];
        index /= extent;
    }
    return source;
}

SoftmaxLanes SoftmaxLanes::of(std::span<const std::size_t> shape, std::size_t axis) {
    SoftmaxLanes lanes;
    lanes.length = shape[axis];
    lanes.inner_size = 1;
    for (std::size_t later = axis + 1; later < shape.size(); ++later) {
        lanes.inner_size *= shape[later];
    }
    return lanes;
}

}  // namespace tarn::emulator
