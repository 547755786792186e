// Host kernels of the encoder block. The gather writes into a shard that several commands
// share, so a command must stay inside its own panels: every bound is checked against the
// buffers before a byte moves.
#include "emulator/kernels/encoder_block_kernels.hpp"

#include <cstring>

#include "emulator/kernels/kernel_support.hpp"

namespace tarn::emulator {

namespace {

// The GEMMs that feed the gather produce 64-column blocks; the device kernel copies four
// 16-column panels per block and nothing else.
constexpr std::uint32_t GATHER_BLOCK_COLUMNS = 64;

// [rows, column]: copies a rows x 64 C16 block into columns [column, column + 64) of an
// A16 row shard of `rows` rows, bit for bit. The output buffer is the whole shard.
EmulationResult<void> convert_f16_c16_to_a16(const KernelCall& call) {
    if (auto inputs = expect_inputs(call, 2); !inputs) {
        return inputs;
    }
    const auto& arguments = call.command.arguments;
    if (arguments.size() != 2) {
        return emulation_error(
            fmt::format("arguments [{}] are no [rows, column]", fmt::join(arguments, ", ")));
    }
    const std::uint32_t rows = arguments[0];
    const std::uint32_t column = arguments[1];
    auto shape = profiled_shape(call, 2);
    if (!shape) {
        return std::unexpected(shape.error());
    }
    if (!shape->empty() && ((*shape)[0] != rows || (*shape)[1] != GATHER_BLOCK_COLUMNS)) {
        return emulation_error(
            fmt::format("shape [{}] disagrees with a block of {} rows of {} columns",
                        fmt::join(*shape, ", "), rows, GATHER_BLOCK_COLUMNS));
    }
    if (rows == 0) {
        return emulation_error("a block of no rows");
    }
    if (column % GATHER_BLOCK_COLUMNS != 0) {
        return emulation_error(
            fmt::format("column {} is no multiple of {}", column, GATHER_BLOCK_COLUMNS));
    }
    // rows and the column are 32-bit words: their products below stay far inside 64 bits.
    const std::uint64_t block_bytes = std::uint64_t{rows} * GATHER_BLOCK_COLUMNS * 2;
    if (auto in = expect_bytes("input block", call.input_bytes[0], block_bytes); !in) {
        return in;
    }
    const std::uint64_t shard_row_bytes = std::uint64_t{rows} * 2;
    const std::uint64_t width = call.output_bytes / shard_row_bytes;
    if (call.output_bytes % (shard_row_bytes * 16) != 0 ||
        std::uint64_t{column} + GATHER_BLOCK_COLUMNS > width) {
        return emulation_error(
            fmt::format("columns {} to {} of {} rows do not lie in a shard of {} bytes", column,
                        std::uint64_t{column} + GATHER_BLOCK_COLUMNS, rows, call.output_bytes));
    }
    const std::span<const std::uint8_t> input = input_span(call, 0);
    const std::span<std::uint8_t> output = output_span(call);
    // A panel row of the shard is 16 consecutive values, as is a 16-column piece of a block
    // row: the copy moves 32-byte runs and never looks at the values.
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < GATHER_BLOCK_COLUMNS; c += 16) {
            std::memcpy(output.data() + a16_offset(r, column + c, rows),
                        input.data() + 2 * (r * GATHER_BLOCK_COLUMNS + c), 32);
        }
    }
    return {};
}

}  // namespace

void register_encoder_block_kernels(KernelRegistry& registry) {
    registry.add("convert_f16_c16_to_a16", &convert_f16_c16_to_a16);
}

}  // namespace tarn::emulator
