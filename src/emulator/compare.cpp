/*
 * Compares an expected and an actual row-major float matrix element by element. It counts the
 * elements whose bits differ and tracks the element with the largest absolute error and the one
 * with the largest relative error. Each of those is reported with its row, its column and the
 * block placement covering it, if there is one. The printers render a comparison as one line of
 * text.
 */
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <bit>
#include <cmath>
#include <limits>
#include <sstream>

#include "tarn/checked.hpp"
#include "tarn/emulate.hpp"

namespace tarn {

namespace {

// A NaN on either side (unless both are NaN with equal bits) or an infinity that the other
// side lacks counts as an infinite error: comparing NaN with < would hide it forever.
double absolute_error(float expected, float actual) noexcept {
    if (std::bit_cast<std::uint32_t>(expected) == std::bit_cast<std::uint32_t>(actual)) {
        return 0.0;
    }
    if (std::isnan(expected) || std::isnan(actual) || std::isinf(expected) || std::isinf(actual)) {
        return std::numeric_limits<double>::infinity();
    }
    // Subtracting in double keeps large opposite values finite: 3e38 and -3e38 differ by 6e38,
    // beyond float's range. +0 against -0 reaches here and gives 0, so a count of differences must
    // also look at the bits.
    return std::fabs(static_cast<double>(actual) - static_cast<double>(expected));
}

const BlockPlacement* covering_block(std::span<const BlockPlacement> blocks, std::size_t row,
                                     std::size_t column) noexcept {
    // The first covering block in list order wins. Each start plus extent is summed in size_t.
    for (const BlockPlacement& block : blocks) {
        if (row >= block.row_start && row < std::size_t{block.row_start} + block.rows &&
            column >= block.column_start &&
            column < std::size_t{block.column_start} + block.columns) {
            return &block;
        }
    }
    return nullptr;
}

ElementDifference difference_at(std::span<const float> expected, std::span<const float> actual,
                                std::size_t index, std::size_t columns,
                                std::span<const BlockPlacement> blocks) {
    ElementDifference difference;
    difference.row = index / columns;
    difference.column = index % columns;
    difference.expected = expected[index];
    difference.actual = actual[index];
    difference.absolute_error = absolute_error(difference.expected, difference.actual);
    // The denominator is floored at the smallest normal float, so an expected zero gives a finite
    // but very large relative error. For example, expected 0 and actual 1e-3 give about 8.5e34.
    difference.relative_error = difference.absolute_error /
                                std::max(std::fabs(static_cast<double>(difference.expected)),
                                         static_cast<double>(std::numeric_limits<float>::min()));
    // The block stays unset when no placement covers the element.
    if (const BlockPlacement* block = covering_block(blocks, difference.row, difference.column)) {
        difference.block = *block;
    }
    return difference;
}

}  // namespace

EmulationResult<MatrixComparison> compare_matrices(std::span<const float> expected,
                                                   std::span<const float> actual, std::size_t rows,
                                                   std::size_t columns,
                                                   std::span<const BlockPlacement> blocks) {
    auto elements = checked_mul(rows, columns);
    // checked_mul rejects a rows x columns product that overflows. Refusing zero elements
    // guarantees that index 0 exists, so the worst indices below always name a real element.
    if (!elements || *elements == 0 || expected.size() != *elements || actual.size() != *elements) {
        return emulation_error(
            fmt::format("cannot compare {} with {} elements as a non-empty {} x {} matrix",
                        expected.size(), actual.size(), rows, columns));
    }
    std::size_t worst_absolute = 0;
    std::size_t worst_relative = 0;
    // Starting below zero makes the first element win even when every error is 0. The strict
    // comparisons keep the earliest index on ties.
    double largest_absolute = -1.0;
    double largest_relative = -1.0;
    std::size_t differing = 0;
    for (std::size_t index = 0; index < *elements; ++index) {
        const double error = absolute_error(expected[index], actual[index]);
        if (error == 0.0) {
            if (std::bit_cast<std::uint32_t>(expected[index]) !=
                std::bit_cast<std::uint32_t>(actual[index])) {
                ++differing;  // +0 against -0
            }
        } else {
            ++differing;
        }
        // This is the same formula difference_at uses when it recomputes the values at the chosen
        // indices.
        const double relative =
            error / std::max(std::fabs(static_cast<double>(expected[index])),
                             static_cast<double>(std::numeric_limits<float>::min()));
        if (error > largest_absolute) {
            largest_absolute = error;
            worst_absolute = index;
        }
        if (relative > largest_relative) {
            largest_relative = relative;
            worst_relative = index;
        }
    }
    return MatrixComparison{difference_at(expected, actual, worst_absolute, columns, blocks),
                            difference_at(expected, actual, worst_relative, columns, blocks),
                            differing};
}

std::ostream& operator<<(std::ostream& out, const ElementDifference& difference) {
    out << "row " << difference.row << ", column " << difference.column;
    // Block details are printed only when a placement covered the element.
    if (difference.block) {
        out << " (tile " << difference.block->tile << ", block (" << difference.block->block_row
            << ", " << difference.block->block_column << "))";
    }
    return out << fmt::format(": expected {}, got {}", difference.expected, difference.actual);
}

std::ostream& operator<<(std::ostream& out, const MatrixComparison& comparison) {
    // Each position goes through to_string, so it prints as the ElementDifference text, expected
    // and actual values included.
    return out << fmt::format(
               "largest absolute error {:.6g} at {}; largest relative error "
               "{:.6g} at {}; {} elements differ",
               comparison.largest_absolute.absolute_error, to_string(comparison.largest_absolute),
               comparison.largest_relative.relative_error, to_string(comparison.largest_relative),
               comparison.differing_elements);
}

std::string to_string(const ElementDifference& difference) {
    std::ostringstream out;
    out << difference;
    return out.str();
}

}  // namespace tarn
