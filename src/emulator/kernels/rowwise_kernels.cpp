// Host kernels of the row-wise family. Each checks its argument words and profiled shape
// against the buffers the lowering resolved before it touches them.
#include "emulator/kernels/rowwise_kernels.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include "emulator/kernels/kernel_support.hpp"
#include "tarn/encoder.hpp"

namespace tarn::emulator {

namespace {

// [rows, columns, epsilon_q30]: normalises every row of an A16 shard, then scales it by the
// gain row and shifts it by the bias row that follows the gain row in SRAM.
EmulationResult<void> layer_norm_affine_f16(const KernelCall& call) {
    if (auto inputs = expect_inputs(call, 2); !inputs) {
        return inputs;
    }
    const auto& arguments = call.command.arguments;
    if (arguments.size() != 3) {
        return emulation_error(fmt::format("arguments [{}] are no [rows, columns, epsilon_q30]",
                                           fmt::join(arguments, ", ")));
    }
    const std::uint32_t rows = arguments[0];
    const std::uint32_t columns = arguments[1];
    const std::uint32_t epsilon_q30 = arguments[2];
    auto shape = profiled_shape(call, 2);
    if (!shape) {
        return std::unexpected(shape.error());
    }
    if (!shape->empty() && ((*shape)[0] != rows || (*shape)[1] != columns)) {
        return emulation_error(fmt::format("shape [{}] disagrees with {} rows of {} columns",
                                           fmt::join(*shape, ", "), rows, columns));
    }
    if (rows == 0 || columns == 0 || columns % 16 != 0) {
        return emulation_error(fmt::format(
            "{} rows of {} columns are no A16 shard (columns a non-zero multiple of 16)", rows,
            columns));
    }
    // The device kernel adds epsilon in fixed point below 2^-10; zero would divide by zero
    // on a constant row.
    if (epsilon_q30 == 0 || epsilon_q30 >= 0x100000) {
        return emulation_error(fmt::format("epsilon_q30 {} lies outside (0, 2^20)", epsilon_q30));
    }
    const std::uint64_t shard_bytes = std::uint64_t{rows} * columns * 2;
    const std::uint64_t row_bytes = std::uint64_t{columns} * 2;
    if (auto in = expect_bytes("input shard", call.input_bytes[0], shard_bytes); !in) {
        return in;
    }
    if (auto out = expect_bytes("output shard", call.output_bytes, shard_bytes); !out) {
        return out;
    }
    // The gain tensor is one row (the bias follows it) or both rows as one buffer.
    if (call.input_bytes[1] != row_bytes && call.input_bytes[1] != 2 * row_bytes) {
        return emulation_error(fmt::format("gain row of {} bytes, expected {} or {} bytes",
                                           call.input_bytes[1], row_bytes, 2 * row_bytes));
    }
    const std::uint64_t gain_address = call.command.input_addresses[1];
    if (gain_address + 2 * row_bytes > call.sram.size()) {
        return emulation_error(
            fmt::format("bias row after the gain row at 0x{:x} passes the end "
                        "of tile SRAM",
                        gain_address));
    }
    const std::uint8_t* gain = call.sram.data() + gain_address;
    const std::uint8_t* bias = gain + row_bytes;
    const std::span<const std::uint8_t> input = input_span(call, 0);
    const std::span<std::uint8_t> output = output_span(call);
    // epsilon_q30 is below 2^20, so the float and its scaling by 2^-30 are exact.
    const float epsilon = std::ldexp(static_cast<float>(epsilon_q30), -30);
    const auto count = static_cast<float>(columns);
    std::vector<float> values(columns);
    for (std::size_t r = 0; r < rows; ++r) {
        // The order of the reference's sums, so that only the epsilon's fixed point and the
        // final binary16 rounding tell the two apart.
        float sum = 0.0f;
        for (std::size_t c = 0; c < columns; ++c) {
            values[c] = f16_at(input.data() + a16_offset(r, c, rows));
            sum = sum + values[c];
        }
        const float mean = sum / count;
        float squares = 0.0f;
        for (const float value : values) {
            const float centred = value - mean;
            squares = squares + centred * centred;
        }
        const float scale = 1.0f / std::sqrt(squares / count + epsilon);
        for (std::size_t c = 0; c < columns; ++c) {
            const float normalized = (values[c] - mean) * scale;
            store_f16(output.data() + a16_offset(r, c, rows),
                      normalized * f16_at(gain + 2 * c) + f16_at(bias + 2 * c));
        }
    }
    return {};
}

// [units, units / 6, units mod 6]: adds the second input to the first, element by element,
// into the output (the first input's own buffer), in units of two binary16 values.
EmulationResult<void> add_f16(const KernelCall& call) {
    if (auto inputs = expect_inputs(call, 2); !inputs) {
        return inputs;
    }
    auto units = worker_split(call);
    if (!units) {
        return std::unexpected(units.error());
    }
    auto shape = profiled_shape(call, 2);
    if (!shape) {
        return std::unexpected(shape.error());
    }
    const std::uint64_t bytes = std::uint64_t{*units} * 4;
    if (!shape->empty() && std::uint64_t{(*shape)[0]} * (*shape)[1] * 2 != bytes) {
        return emulation_error(
            fmt::format("shape [{}] disagrees with {} units", fmt::join(*shape, ", "), *units));
    }
    if (bytes != call.output_bytes || bytes != call.input_bytes[0] ||
        bytes != call.input_bytes[1]) {
        return emulation_error(
            fmt::format("{} units of 4 bytes disagree with inputs of {} and {} "
                        "and an output of {} bytes",
                        *units, call.input_bytes[0], call.input_bytes[1], call.output_bytes));
    }
    const std::span<const std::uint8_t> left = input_span(call, 0);
    const std::span<const std::uint8_t> right = input_span(call, 1);
    const std::span<std::uint8_t> output = output_span(call);
    // A float sum of two binary16 values rounds once more to the correctly rounded binary16
    // sum; the output may be the left input itself, element by element.
    for (std::size_t at = 0; at < bytes; at += 2) {
        store_f16(output.data() + at, f16_at(left.data() + at) + f16_at(right.data() + at));
    }
    return {};
}

}  // namespace

EmulationResult<GeluShape> gelu_shape(const KernelCall& call, std::uint32_t element_bytes,
                                      std::uint32_t panel_columns) {
    if (auto inputs = expect_inputs(call, 2); !inputs) {
        return std::unexpected(inputs.error());
    }
    auto rows = worker_split(call);
    if (!rows) {
        return std::unexpected(rows.error());
    }
    auto shape = profiled_shape(call, 2);
    if (!shape) {
        return std::unexpected(shape.error());
    }
    if (*rows == 0) {
        return emulation_error("a block of no rows");
    }
    std::uint64_t columns = call.input_bytes[0] / element_bytes / *rows;
    if (!shape->empty()) {
        if ((*shape)[0] != *rows) {
            return emulation_error(
                fmt::format("shape [{}] disagrees with {} rows", fmt::join(*shape, ", "), *rows));
        }
        columns = (*shape)[1];
    }
    const std::uint64_t bytes = std::uint64_t{*rows} * columns * element_bytes;
    if (columns == 0 || bytes != call.input_bytes[0] || bytes != call.input_bytes[1] ||
        bytes != call.output_bytes) {
        return emulation_error(
            fmt::format("a {} x {} block disagrees with an input of {} and an "
                        "output of {} bytes",
                        *rows, columns, call.input_bytes[0], call.output_bytes));
    }
    if (columns % panel_columns != 0) {
        return emulation_error(fmt::format("{} columns are no whole number of {}-column panels",
                                           columns, panel_columns));
    }
    return GeluShape{*rows, static_cast<std::uint32_t>(columns)};
}

namespace {

// GELU of a C16 block (binary16 row by row) into an A16 block, each value rounded once.
EmulationResult<void> gelu_f16_c16_to_a16(const KernelCall& call) {
    auto shape = gelu_shape(call, 2, 16);
    if (!shape) {
        return std::unexpected(shape.error());
    }
    const std::span<const std::uint8_t> input = input_span(call, 0);
    const std::span<std::uint8_t> output = output_span(call);
    for (std::size_t r = 0; r < shape->rows; ++r) {
        for (std::size_t c = 0; c < shape->columns; ++c) {
            const float value = f16_at(input.data() + 2 * (r * shape->columns + c));
            store_f16(output.data() + a16_offset(r, c, shape->rows), gelu(value));
        }
    }
    return {};
}

}  // namespace

void register_rowwise_kernels(KernelRegistry& registry) {
    registry.add("layer_norm_affine_f16", &layer_norm_affine_f16);
    registry.add("add_f16", &add_f16);
    registry.add("gelu_f16_c16_to_a16", &gelu_f16_c16_to_a16);
}

}  // namespace tarn::emulator
