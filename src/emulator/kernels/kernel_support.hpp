// Argument and buffer checks shared by the row-wise, attention and MLP host kernels. A
// command whose words disagree with the buffers it was handed is a fault of the program:
// every helper here reports it instead of reading or writing past what the plan gave.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "emulator/element_formats.hpp"
#include "emulator/kernel_registry.hpp"

namespace tarn::emulator {

// Fails unless the command names exactly `count` inputs, each with a buffer.
inline EmulationResult<void> expect_inputs(const KernelCall& call, std::size_t count) {
    if (call.command.inputs.size() != count || call.input_bytes.size() != count) {
        return emulation_error(
            fmt::format("expects {} inputs, has {}", count, call.command.inputs.size()));
    }
    return {};
}

// Checks the [n, n / 6, n mod 6] split of a count over the six workers; returns n.
inline EmulationResult<std::uint32_t> worker_split(const KernelCall& call) {
    const auto& arguments = call.command.arguments;
    if (arguments.size() != 3 || arguments[1] != arguments[0] / 6 ||
        arguments[2] != arguments[0] % 6) {
        return emulation_error(fmt::format("arguments [{}] are no [n, n / 6, n mod 6] split",
                                           fmt::join(arguments, ", ")));
    }
    return arguments[0];
}

// Returns the profiled shape, which must have `size` entries; empty when the command
// carries none. No entry may exceed a tile's SRAM, which keeps every product of three
// entries and an element size far from 64-bit overflow.
inline EmulationResult<std::vector<std::size_t>> profiled_shape(const KernelCall& call,
                                                                std::size_t size) {
    const std::vector<std::size_t>& shape = call.command.specialization->shape;
    if (!shape.empty() && shape.size() != size) {
        return emulation_error(fmt::format("shape [{}] has {} entries, expected {}",
                                           fmt::join(shape, ", "), shape.size(), size));
    }
    for (const std::size_t entry : shape) {
        if (entry > EMULATED_TILE_SRAM_BYTES) {
            return emulation_error(
                fmt::format("shape [{}] has a dimension beyond tile SRAM", fmt::join(shape, ", ")));
        }
    }
    return shape;
}

inline std::span<std::uint8_t> output_span(const KernelCall& call) {
    return call.sram.subspan(call.command.output_address, call.output_bytes);
}

inline std::span<const std::uint8_t> input_span(const KernelCall& call, std::size_t input) {
    return call.sram.subspan(call.command.input_addresses[input], call.input_bytes[input]);
}

// Fails unless a buffer holds exactly `expected` bytes.
inline EmulationResult<void> expect_bytes(std::string_view what, std::uint64_t actual,
                                          std::uint64_t expected) {
    if (actual != expected) {
        return emulation_error(
            fmt::format("{} of {} bytes, expected {} bytes", what, actual, expected));
    }
    return {};
}

inline float f16_at(const std::uint8_t* at) noexcept {
    return f16_decode_table()[load_u16(at)];
}

inline void store_f16(std::uint8_t* at, float value) noexcept {
    store_u16(at, float_to_f16(value));
}

// Byte offset of element (row, column) of an A16 block or shard of `rows` rows.
inline std::size_t a16_offset(std::size_t row, std::size_t column, std::size_t rows) noexcept {
    return panel_offset(row, column, rows, 16, 2);
}

}  // namespace tarn::emulator
