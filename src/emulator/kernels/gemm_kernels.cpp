// Host kernels of the GEMM family. Each checks its arguments and shape against the sizes
// of the buffers it was given before touching them: a command that disagrees with its
// buffers is a fault of the program, reported rather than guessed around.
#include "emulator/kernels/gemm_kernels.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "emulator/element_formats.hpp"
#include "emulator/kernels/kernel_support.hpp"
#include "tarn/checked.hpp"

namespace tarn::emulator {

namespace {

enum class Element : std::uint8_t { F16, F32 };

constexpr std::uint64_t bytes_of(Element element) noexcept {
    return element == Element::F16 ? 2 : 4;
}

// Panel width of a left block: one panel row is 32 bytes in both formats.
constexpr std::size_t panel_columns(Element element) noexcept {
    return element == Element::F16 ? 16 : 8;
}

// Scratch of one worker thread, reused by every command it runs.
struct GemmScratch {
    std::vector<float> left;
    std::vector<float> right;
    std::vector<float> accumulator;
};

GemmScratch& scratch() {
    thread_local GemmScratch buffers;
    return buffers;
}

struct GemmShape {
    std::uint64_t rows{};
    std::uint64_t inner{};
    std::uint64_t columns{};
};

// Returns the block shape: the profiled shape when the command carries one, checked
// against the buffers, else the only shape the three buffer sizes admit (rows^2 =
// accumulator x left / right, counted in elements).
EmulationResult<GemmShape> gemm_shape(const KernelCall& call, Element element) {
    const std::uint64_t size = bytes_of(element);
    const std::uint64_t left = call.input_bytes[0];
    const std::uint64_t right = call.input_bytes[1];
    const std::uint64_t accumulator = call.output_bytes;
    auto disagree = [&](std::string_view shape) {
        return emulation_error(
            fmt::format("{}disagrees with buffers of {} (left), {} (right) "
                        "and {} (accumulator) bytes",
                        shape, left, right, accumulator));
    };
    GemmShape shape;
    const std::vector<std::size_t>& profiled = call.command.specialization->shape;
    if (!profiled.empty()) {
        if (profiled.size() != 3) {
            return disagree(fmt::format("shape [{}] ", fmt::join(profiled, ", ")));
        }
        shape = {profiled[0], profiled[1], profiled[2]};
    } else {
        if (left % size != 0 || right % size != 0 || accumulator % size != 0 || right == 0) {
            return disagree("");
        }
        // Buffer sizes are below 2^20 bytes, so the product stays far from overflow.
        const std::uint64_t squared = (accumulator / size) * (left / size);
        if (squared % (right / size) != 0) {
            return disagree("");
        }
        const std::uint64_t rows_squared = squared / (right / size);
        auto rows = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(rows_squared)));
        while (rows * rows > rows_squared) {
            --rows;
        }
        while ((rows + 1) * (rows + 1) <= rows_squared) {
            ++rows;
        }
        if (rows == 0) {
            return disagree("");
        }
        shape = {rows, left / size / rows, accumulator / size / rows};
    }
    if (shape.rows == 0 || shape.inner == 0 || shape.columns == 0 ||
        shape.rows * shape.inner * size != left || shape.inner * shape.columns * size != right ||
        shape.rows * shape.columns * size != accumulator) {
        return disagree(profiled.empty() ? std::string{}
                                         : fmt::format("shape [{}] ", fmt::join(profiled, ", ")));
    }
    if (shape.inner % panel_columns(element) != 0) {
        return emulation_error(
            fmt::format("inner block of {} columns is no whole number of "
                        "{}-column panels",
                        shape.inner, panel_columns(element)));
    }
    return shape;
}

void decode(std::span<const std::uint8_t> bytes, Element element, float* values) {
    const std::size_t count = bytes.size() / bytes_of(element);
    if (element == Element::F32) {
        std::memcpy(values, bytes.data(), count * sizeof(float));
        return;
    }
    const float* table = f16_decode_table();
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = table[load_u16(bytes.data() + 2 * i)];
    }
}

void encode(const float* values, std::size_t count, Element element,
            std::span<std::uint8_t> bytes) {
    if (element == Element::F32) {
        std::memcpy(bytes.data(), values, count * sizeof(float));
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        store_u16(bytes.data() + 2 * i, float_to_f16(values[i]));
    }
}

// One inner block into one accumulator: C (+)= A x B with A in panels, B and C row by row.
// Every element sums its products in ascending k, each as a * b + sum in FP32, so an F32
// product over all inner blocks reproduces the reference bit for bit.
template <Element E, bool Initialize>
EmulationResult<void> gemm(const KernelCall& call) {
    if (auto inputs = expect_inputs(call, 2); !inputs) {
        return inputs;
    }
    if (!call.command.arguments.empty()) {
        return emulation_error(
            fmt::format("takes no arguments, has [{}]", fmt::join(call.command.arguments, ", ")));
    }
    auto shape = gemm_shape(call, E);
    if (!shape) {
        return std::unexpected(shape.error());
    }
    const std::size_t rows = shape->rows;
    const std::size_t inner = shape->inner;
    const std::size_t columns = shape->columns;
    GemmScratch& buffers = scratch();
    buffers.left.resize(rows * inner);
    buffers.right.resize(inner * columns);
    buffers.accumulator.resize(rows * columns);

    // Left panels to row-major.
    const std::span<const std::uint8_t> left = input_span(call, 0);
    const std::size_t panel = panel_columns(E);
    const float* table = f16_decode_table();
    for (std::size_t p = 0; p < inner / panel; ++p) {
        for (std::size_t r = 0; r < rows; ++r) {
            const std::uint8_t* row =
                left.data() + panel_offset(r, p * panel, rows, panel, bytes_of(E));
            float* into = buffers.left.data() + r * inner + p * panel;
            for (std::size_t c = 0; c < panel; ++c) {
                into[c] = E == Element::F32 ? load_f32(row + 4 * c) : table[load_u16(row + 2 * c)];
            }
        }
    }
    decode(input_span(call, 1), E, buffers.right.data());
    float* accumulator = buffers.accumulator.data();
    if (Initialize) {
        std::fill(buffers.accumulator.begin(), buffers.accumulator.end(), 0.0f);
    } else {
        decode(output_span(call), E, accumulator);
    }
    const float* a = buffers.left.data();
    const float* b = buffers.right.data();
    for (std::size_t r = 0; r < rows; ++r) {
        float* sums = accumulator + r * columns;
        for (std::size_t k = 0; k < inner; ++k) {
            const float factor = a[r * inner + k];
            const float* weights = b + k * columns;
            for (std::size_t c = 0; c < columns; ++c) {
                sums[c] = factor * weights[c] + sums[c];
            }
        }
    }
    encode(accumulator, rows * columns, E, output_span(call));
    return {};
}

// Copies n 8-byte units from the input to the output; the buffers must be n units each.
EmulationResult<void> copy_u64(const KernelCall& call) {
    if (auto inputs = expect_inputs(call, 2); !inputs) {
        return inputs;
    }
    auto units = worker_split(call);
    if (!units) {
        return std::unexpected(units.error());
    }
    const std::vector<std::size_t>& shape = call.command.specialization->shape;
    if (!shape.empty() && (shape.size() != 1 || shape[0] != *units)) {
        return emulation_error(
            fmt::format("shape [{}] disagrees with {} units", fmt::join(shape, ", "), *units));
    }
    const std::uint64_t bytes = std::uint64_t{*units} * 8;
    if (bytes != call.output_bytes || bytes != call.input_bytes[0]) {
        return emulation_error(
            fmt::format("{} units of 8 bytes disagree with an input of {} "
                        "and an output of {} bytes",
                        *units, call.input_bytes[0], call.output_bytes));
    }
    std::memmove(output_span(call).data(), input_span(call, 0).data(), bytes);
    return {};
}

// Expands n f143 weights to binary16, each times 2^scale.
EmulationResult<void> expand_f8_f143_to_f16(const KernelCall& call) {
    if (auto inputs = expect_inputs(call, 2); !inputs) {
        return inputs;
    }
    const auto& arguments = call.command.arguments;
    if (arguments.size() != 2 || arguments[1] > 0xff) {
        return emulation_error(
            fmt::format("arguments [{}] are no [count, scale byte]", fmt::join(arguments, ", ")));
    }
    const std::uint64_t count = arguments[0];
    const std::vector<std::size_t>& shape = call.command.specialization->shape;
    if (!shape.empty() && (shape.size() != 2 || std::uint64_t{shape[0]} * shape[1] != count)) {
        return emulation_error(
            fmt::format("shape [{}] disagrees with {} weights", fmt::join(shape, ", "), count));
    }
    if (count != call.input_bytes[0] || 2 * count != call.output_bytes) {
        return emulation_error(
            fmt::format("{} weights disagree with an input of {} and an "
                        "output of {} bytes",
                        count, call.input_bytes[0], call.output_bytes));
    }
    const auto scale = static_cast<std::int8_t>(static_cast<std::uint8_t>(arguments[1]));
    std::array<std::uint16_t, 256> expanded{};
    for (std::size_t code = 0; code < expanded.size(); ++code) {
        expanded[code] = expand_f143_to_f16(static_cast<std::uint8_t>(code), scale);
    }
    const std::span<const std::uint8_t> weights = input_span(call, 0);
    const std::span<std::uint8_t> output = output_span(call);
    for (std::size_t i = 0; i < count; ++i) {
        store_u16(output.data() + 2 * i, expanded[weights[i]]);
    }
    return {};
}

// Adds one binary16 bias row to every row of a C16 block, rounding each sum once.
EmulationResult<void> add_bias_f16_c16(const KernelCall& call) {
    if (auto inputs = expect_inputs(call, 2); !inputs) {
        return inputs;
    }
    auto rows = worker_split(call);
    if (!rows) {
        return std::unexpected(rows.error());
    }
    const std::vector<std::size_t>& shape = call.command.specialization->shape;
    std::uint64_t columns = call.input_bytes[1] / 2;
    if (!shape.empty()) {
        if (shape.size() != 2 || shape[0] != *rows) {
            return emulation_error(
                fmt::format("shape [{}] disagrees with {} rows", fmt::join(shape, ", "), *rows));
        }
        columns = shape[1];
    }
    const std::uint64_t block_bytes = std::uint64_t{*rows} * columns * 2;
    if (columns == 0 || block_bytes != call.output_bytes || block_bytes != call.input_bytes[0] ||
        2 * columns != call.input_bytes[1]) {
        return emulation_error(fmt::format(
            "a {} x {} block disagrees with buffers of {} "
            "(block), {} (bias) and {} (output) bytes",
            *rows, columns, call.input_bytes[0], call.input_bytes[1], call.output_bytes));
    }
    // The float sum of two binary16 values rounds to the correctly rounded binary16 sum:
    // 24 bits are at least twice 11 plus two, so the second rounding cannot go astray.
    const float* table = f16_decode_table();
    const std::span<const std::uint8_t> block = input_span(call, 0);
    const std::span<const std::uint8_t> bias = input_span(call, 1);
    const std::span<std::uint8_t> output = output_span(call);
    for (std::size_t r = 0; r < *rows; ++r) {
        for (std::size_t c = 0; c < columns; ++c) {
            const std::size_t at = 2 * (r * columns + c);
            const float sum =
                table[load_u16(block.data() + at)] + table[load_u16(bias.data() + 2 * c)];
            store_u16(output.data() + at, float_to_f16(sum));
        }
    }
    return {};
}

}  // namespace

void register_gemm_kernels(KernelRegistry& registry) {
    registry.add("gemm_f32_init_small_rows", &gemm<Element::F32, true>);
    registry.add("gemm_f32_init_large_rows", &gemm<Element::F32, true>);
    registry.add("gemm_f32_accumulate_small_rows", &gemm<Element::F32, false>);
    registry.add("gemm_f32_accumulate_large_rows", &gemm<Element::F32, false>);
    registry.add("gemm_f16_init_small_rows", &gemm<Element::F16, true>);
    registry.add("gemm_f16_init_large_rows", &gemm<Element::F16, true>);
    registry.add("gemm_f16_accumulate_small_rows", &gemm<Element::F16, false>);
    registry.add("gemm_f16_accumulate_large_rows", &gemm<Element::F16, false>);
    registry.add("expand_f8_f143_to_f16", &expand_f8_f143_to_f16);
    registry.add("copy_u64", &copy_u64);
    registry.add("add_bias_f16_c16", &add_bias_f16_c16);
}

}  // namespace tarn::emulator
