// Host kernels of flash attention. The online-softmax state is nowhere but in the buffers
// the plan gives it: a block's maximum and sum follow its weights, the running maximum and
// sum follow the FP32 accumulator, so a plan that sizes or places them wrongly computes
// wrong numbers here as it would on the tile.
#include "emulator/kernels/attention_kernels.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "emulator/kernels/kernel_support.hpp"

namespace tarn::emulator {

namespace {

constexpr std::uint64_t round_up_16(std::uint64_t value) noexcept {
    return (value + 15) / 16 * 16;
}

// Returns the profiled shape of `size` entries, which these kernels cannot do without: the
// head dimension and the key rows are nowhere else.
EmulationResult<std::vector<std::size_t>> required_shape(const KernelCall& call, std::size_t size) {
    auto shape = profiled_shape(call, size);
    if (!shape) {
        return shape;
    }
    if (shape->empty()) {
        return emulation_error(fmt::format("needs its {}-entry profiled shape", size));
    }
    for (const std::size_t entry : *shape) {
        if (entry == 0) {
            return emulation_error(
                fmt::format("shape [{}] has an empty dimension", fmt::join(*shape, ", ")));
        }
    }
    return shape;
}

EmulationResult<void> no_arguments(const KernelCall& call) {
    if (!call.command.arguments.empty()) {
        return emulation_error(
            fmt::format("takes no arguments, has [{}]", fmt::join(call.command.arguments, ", ")));
    }
    return {};
}

// Whether a kernel's argument words are its own to check or must be absent.
enum class ArgumentWords : std::uint8_t { None, Own };

// Checks what every attention kernel shares, in this order: its two inputs, no argument
// words where it takes none, and its profiled shape of `size` entries, which it returns.
EmulationResult<std::vector<std::size_t>> checked_shape(const KernelCall& call, std::size_t size,
                                                        ArgumentWords words) {
    if (auto inputs = expect_inputs(call, 2); !inputs) {
        return std::unexpected(inputs.error());
    }
    if (words == ArgumentWords::None) {
        if (auto none = no_arguments(call); !none) {
            return std::unexpected(none.error());
        }
    }
    return required_shape(call, size);
}

EmulationResult<void> at_least(std::string_view what, std::uint64_t actual, std::uint64_t needed) {
    if (actual < needed) {
        return emulation_error(
            fmt::format("{} of {} bytes, too small for {} bytes", what, actual, needed));
    }
    return {};
}

// Returns the key block columns of a weights buffer: rows x (columns x 2 + 8) bytes, the
// binary16 weights followed by the block's per-row maximum and sum.
EmulationResult<std::uint64_t> weight_columns(std::uint64_t bytes, std::uint64_t rows) {
    if (bytes % rows != 0 || bytes / rows < 8 || (bytes / rows - 8) % 32 != 0 ||
        bytes / rows == 8) {
        return emulation_error(
            fmt::format("weights buffer of {} bytes is no {} rows of 16-column "
                        "multiples of binary16 plus 8 bytes of statistics",
                        bytes, rows));
    }
    return (bytes / rows - 8) / 2;
}

// Row statistics: the maximum, then the sum, both FP32.
struct RowStatistics {
    float maximum{};
    float sum{};
};

RowStatistics load_statistics(const std::uint8_t* at) noexcept {
    return {load_f32(at), load_f32(at + 4)};
}

void store_statistics(std::uint8_t* at, RowStatistics statistics) noexcept {
    store_f32(at, statistics.maximum);
    store_f32(at + 4, statistics.sum);
}

// scores = query x key^T for every key row of the block, padding rows included: [rows,
// padded head dimension, key block columns], query and key row by row, scores row by row
// (key block columns wide) at the start of the score buffer.
EmulationResult<void> attention_qk(const KernelCall& call) {
    auto shape = checked_shape(call, 3, ArgumentWords::None);
    if (!shape) {
        return std::unexpected(shape.error());
    }
    const std::uint64_t rows = (*shape)[0];
    const std::uint64_t depth = (*shape)[1];
    const std::uint64_t keys = (*shape)[2];
    if (depth % 16 != 0 || keys % 16 != 0) {
        return emulation_error(
            fmt::format("shape [{}] is not padded to 16 columns", fmt::join(*shape, ", ")));
    }
    if (auto in = expect_bytes("query block", call.input_bytes[0], rows * depth * 2); !in) {
        return in;
    }
    if (auto in = expect_bytes("key block", call.input_bytes[1], keys * depth * 2); !in) {
        return in;
    }
    if (auto out = at_least("score buffer", call.output_bytes, rows * keys * 2); !out) {
        return out;
    }
    const std::uint8_t* query = input_span(call, 0).data();
    const std::uint8_t* key = input_span(call, 1).data();
    std::uint8_t* scores = output_span(call).data();
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t j = 0; j < keys; ++j) {
            float sum = 0.0f;
            for (std::size_t k = 0; k < depth; ++k) {
                sum = f16_at(query + 2 * (r * depth + k)) * f16_at(key + 2 * (j * depth + k)) + sum;
            }
            store_f16(scores + 2 * (r * keys + j), sum);
        }
    }
    return {};
}

// Returns the head dimension the softmax scales by: the command's "head_dimension".
EmulationResult<float> score_scale(const KernelCall& call) {
    std::uint32_t dimension = 0;
    if (const auto found = call.command.metadata.text("head_dimension")) {
        const std::string& text = *found;
        const auto [end, error] =
            std::from_chars(text.data(), text.data() + text.size(), dimension);
        if (error != std::errc{} || end != text.data() + text.size()) {
            dimension = 0;
        }
    }
    if (dimension == 0) {
        return emulation_error("needs a non-zero decimal \"head_dimension\" to scale its scores");
    }
    return 1.0f / std::sqrt(static_cast<float>(dimension));
}

// Block softmax: [rows, key rows]. Scales the first key-rows scores of every row by
// 1 / sqrt(head dimension), writes exp(score - block maximum) as binary16 weights (zero in
// the padding columns) and, after all weights, each row's block maximum and the sum of its
// stored weights.
EmulationResult<void> attention_softmax(const KernelCall& call) {
    auto shape = checked_shape(call, 2, ArgumentWords::None);
    if (!shape) {
        return std::unexpected(shape.error());
    }
    const std::uint64_t rows = (*shape)[0];
    const std::uint64_t key_rows = (*shape)[1];
    auto columns = weight_columns(call.output_bytes, rows);
    if (!columns) {
        return std::unexpected(columns.error());
    }
    if (key_rows > *columns) {
        return emulation_error(fmt::format("{} key rows do not fit a weights buffer of {} columns",
                                           key_rows, *columns));
    }
    if (auto in = at_least("score buffer", call.input_bytes[0], rows * *columns * 2); !in) {
        return in;
    }
    auto scale = score_scale(call);
    if (!scale) {
        return std::unexpected(scale.error());
    }
    const std::uint8_t* scores = input_span(call, 0).data();
    std::uint8_t* weights = output_span(call).data();
    std::uint8_t* statistics = weights + rows * *columns * 2;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* row = scores + 2 * r * *columns;
        float maximum = -std::numeric_limits<float>::infinity();
        for (std::size_t j = 0; j < key_rows; ++j) {
            maximum = std::fmax(maximum, f16_at(row + 2 * j) * *scale);
        }
        float sum = 0.0f;
        for (std::size_t j = 0; j < *columns; ++j) {
            std::uint8_t* weight = weights + 2 * (r * *columns + j);
            if (j >= key_rows) {
                store_u16(weight, 0);
                continue;
            }
            // The sum is of the weights as stored, the ones the value product multiplies.
            store_f16(weight, std::exp(f16_at(row + 2 * j) * *scale - maximum));
            sum = f16_at(weight) + sum;
        }
        store_statistics(statistics + 8 * r, {maximum, sum});
    }
    return {};
}

// Block output = weights x value: [rows, key block columns, padded head dimension], the
// binary16 product row by row at the start of the score buffer.
EmulationResult<void> attention_pv(const KernelCall& call) {
    auto shape = checked_shape(call, 3, ArgumentWords::None);
    if (!shape) {
        return std::unexpected(shape.error());
    }
    const std::uint64_t rows = (*shape)[0];
    const std::uint64_t keys = (*shape)[1];
    const std::uint64_t depth = (*shape)[2];
    if (depth % 16 != 0 || keys % 16 != 0) {
        return emulation_error(
            fmt::format("shape [{}] is not padded to 16 columns", fmt::join(*shape, ", ")));
    }
    if (auto in = expect_bytes("weights buffer", call.input_bytes[0], rows * (keys * 2 + 8)); !in) {
        return in;
    }
    if (auto in = expect_bytes("value block", call.input_bytes[1], keys * depth * 2); !in) {
        return in;
    }
    if (auto out = at_least("score buffer", call.output_bytes, rows * depth * 2); !out) {
        return out;
    }
    const std::uint8_t* weights = input_span(call, 0).data();
    const std::uint8_t* value = input_span(call, 1).data();
    std::uint8_t* output = output_span(call).data();
    std::vector<float> sums(depth);
    for (std::size_t r = 0; r < rows; ++r) {
        std::fill(sums.begin(), sums.end(), 0.0f);
        for (std::size_t j = 0; j < keys; ++j) {
            const float weight = f16_at(weights + 2 * (r * keys + j));
            for (std::size_t c = 0; c < depth; ++c) {
                sums[c] = weight * f16_at(value + 2 * (j * depth + c)) + sums[c];
            }
        }
        for (std::size_t c = 0; c < depth; ++c) {
            store_f16(output + 2 * (r * depth + c), sums[c]);
        }
    }
    return {};
}

enum class MergeRole : std::uint8_t { Single, Initial, Middle, Final };

// Merges a block output into the FP32 accumulator: [rows, head dimension]. The first block
// starts the running state, later ones rescale both sides to the larger maximum, and the
// last (or only) one divides by the running sum, which leaves the attention output.
template <MergeRole Role>
EmulationResult<void> attention_merge(const KernelCall& call) {
    auto shape = checked_shape(call, 2, ArgumentWords::None);
    if (!shape) {
        return std::unexpected(shape.error());
    }
    const std::uint64_t rows = (*shape)[0];
    const std::uint64_t dimension = (*shape)[1];
    const std::uint64_t padded = round_up_16(dimension);
    if (auto in = at_least("score buffer", call.input_bytes[0], rows * padded * 2); !in) {
        return in;
    }
    auto columns = weight_columns(call.input_bytes[1], rows);
    if (!columns) {
        return std::unexpected(columns.error());
    }
    if (auto out = expect_bytes("accumulator", call.output_bytes, rows * (dimension * 4 + 8));
        !out) {
        return out;
    }
    const std::uint8_t* block = input_span(call, 0).data();
    const std::uint8_t* block_statistics = input_span(call, 1).data() + rows * *columns * 2;
    std::uint8_t* accumulator = output_span(call).data();
    std::uint8_t* running_statistics = accumulator + rows * dimension * 4;
    for (std::size_t r = 0; r < rows; ++r) {
        const RowStatistics incoming = load_statistics(block_statistics + 8 * r);
        std::uint8_t* row = accumulator + 4 * r * dimension;
        RowStatistics state = incoming;
        float keep = 0.0f;
        float take = 1.0f;
        if constexpr (Role == MergeRole::Middle || Role == MergeRole::Final) {
            const RowStatistics running = load_statistics(running_statistics + 8 * r);
            state.maximum = std::fmax(running.maximum, incoming.maximum);
            keep = std::exp(running.maximum - state.maximum);
            take = std::exp(incoming.maximum - state.maximum);
            state.sum = running.sum * keep + incoming.sum * take;
        }
        const bool normalize = Role == MergeRole::Single || Role == MergeRole::Final;
        for (std::size_t c = 0; c < dimension; ++c) {
            const float value = f16_at(block + 2 * (r * padded + c)) * take;
            float merged = value;
            if constexpr (Role == MergeRole::Middle || Role == MergeRole::Final) {
                merged = load_f32(row + 4 * c) * keep + value;
            }
            store_f32(row + 4 * c, normalize ? merged / state.sum : merged);
        }
        store_statistics(running_statistics + 8 * r, state);
    }
    return {};
}

// [pairs]: the first rows x head dimension FP32 values of the accumulator as binary16,
// row by row; shape [rows, head dimension]. The second input (the query) is not read.
EmulationResult<void> attention_f32_to_f16(const KernelCall& call) {
    auto shape = checked_shape(call, 2, ArgumentWords::Own);
    if (!shape) {
        return std::unexpected(shape.error());
    }
    const std::uint64_t rows = (*shape)[0];
    const std::uint64_t dimension = (*shape)[1];
    const auto& arguments = call.command.arguments;
    if (arguments.size() != 1 || std::uint64_t{arguments[0]} * 2 != rows * dimension) {
        return emulation_error(fmt::format("arguments [{}] are no [{} pairs] of a {} x {} block",
                                           fmt::join(arguments, ", "), (rows * dimension + 1) / 2,
                                           rows, dimension));
    }
    if (auto in = expect_bytes("accumulator", call.input_bytes[0], rows * (dimension * 4 + 8));
        !in) {
        return in;
    }
    if (auto in =
            expect_bytes("query block", call.input_bytes[1], rows * round_up_16(dimension) * 2);
        !in) {
        return in;
    }
    if (auto out = expect_bytes("output block", call.output_bytes, rows * dimension * 2); !out) {
        return out;
    }
    const std::uint8_t* accumulator = input_span(call, 0).data();
    std::uint8_t* output = output_span(call).data();
    for (std::size_t i = 0; i < rows * dimension; ++i) {
        store_f16(output + 2 * i, load_f32(accumulator + 4 * i));
    }
    return {};
}

// [rows, window columns, offset]: cuts head-dimension columns from `offset` on out of an
// A16 window of `rows` rows into a row-by-row block of the head dimension padded to 16,
// zero in the padding columns and in the block's rows past `rows`.
EmulationResult<void> attention_pack(const KernelCall& call) {
    auto shape = checked_shape(call, 2, ArgumentWords::Own);
    if (!shape) {
        return std::unexpected(shape.error());
    }
    const auto& arguments = call.command.arguments;
    if (arguments.size() != 3) {
        return emulation_error(fmt::format("arguments [{}] are no [rows, columns, offset]",
                                           fmt::join(arguments, ", ")));
    }
    const std::uint64_t rows = arguments[0];
    const std::uint64_t window = arguments[1];
    const std::uint64_t offset = arguments[2];
    const std::uint64_t dimension = (*shape)[1];
    const std::uint64_t padded = round_up_16(dimension);
    if ((*shape)[0] != rows || window % 16 != 0 || offset >= 16 || offset + dimension > window) {
        return emulation_error(
            fmt::format("arguments [{}] and shape [{}] are no head window of "
                        "whole 16-column panels",
                        fmt::join(arguments, ", "), fmt::join(*shape, ", ")));
    }
    if (auto in = expect_bytes("source window", call.input_bytes[0], rows * window * 2); !in) {
        return in;
    }
    const std::uint64_t block_rows = call.output_bytes / (padded * 2);
    if (call.output_bytes % (padded * 2) != 0 || block_rows < rows) {
        return emulation_error(
            fmt::format("output block of {} bytes is no whole number of at "
                        "least {} rows of {} binary16 columns",
                        call.output_bytes, rows, padded));
    }
    const std::uint8_t* source = input_span(call, 0).data();
    const std::span<std::uint8_t> output = output_span(call);
    std::fill(output.begin(), output.end(), std::uint8_t{0});
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < dimension; ++c) {
            std::memcpy(output.data() + 2 * (r * padded + c),
                        source + a16_offset(r, offset + c, rows), 2);
        }
    }
    return {};
}

// [rows, first column]: writes a row-by-row head output block into the columns from
// `first column` on of the A16 row shard that is the output.
EmulationResult<void> attention_unpack_head_f16(const KernelCall& call) {
    auto shape = checked_shape(call, 2, ArgumentWords::Own);
    if (!shape) {
        return std::unexpected(shape.error());
    }
    const auto& arguments = call.command.arguments;
    const std::uint64_t dimension = (*shape)[1];
    if (arguments.size() != 2 || arguments[0] != (*shape)[0]) {
        return emulation_error(
            fmt::format("arguments [{}] are no [rows, first column] of shape "
                        "[{}]",
                        fmt::join(arguments, ", "), fmt::join(*shape, ", ")));
    }
    const std::uint64_t rows = arguments[0];
    const std::uint64_t first = arguments[1];
    if (auto in = expect_bytes("head output", call.input_bytes[0], rows * dimension * 2); !in) {
        return in;
    }
    const std::uint64_t columns = call.output_bytes / (rows * 2);
    if (call.output_bytes % (rows * 2) != 0 || columns % 16 != 0 || first + dimension > columns) {
        return emulation_error(
            fmt::format("row shard of {} bytes has no columns {} to {} of an "
                        "A16 shard of {} rows",
                        call.output_bytes, first, first + dimension, rows));
    }
    const std::uint8_t* head = input_span(call, 0).data();
    std::uint8_t* shard = output_span(call).data();
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < dimension; ++c) {
            std::memcpy(shard + a16_offset(r, first + c, rows), head + 2 * (r * dimension + c), 2);
        }
    }
    return {};
}

}  // namespace

void register_attention_kernels(KernelRegistry& registry) {
    for (const char* size : {"large", "small"}) {
        registry.add(fmt::format("attention_qk_init_{}_rows", size), &attention_qk);
        registry.add(fmt::format("attention_pv_init_{}_rows", size), &attention_pv);
        for (const char* key : {"large", "small"}) {
            registry.add(fmt::format("attention_softmax_{}_query_{}_key_f16", size, key),
                         &attention_softmax);
        }
        registry.add(fmt::format("attention_merge_{}_query_single_block_f16", size),
                     &attention_merge<MergeRole::Single>);
        registry.add(fmt::format("attention_merge_{}_query_initial_block_f16", size),
                     &attention_merge<MergeRole::Initial>);
        registry.add(fmt::format("attention_merge_{}_query_middle_block_f16", size),
                     &attention_merge<MergeRole::Middle>);
        registry.add(fmt::format("attention_merge_{}_query_final_block_f16", size),
                     &attention_merge<MergeRole::Final>);
    }
    registry.add("attention_f32_to_f16", &attention_f32_to_f16);
    registry.add("attention_pack_query_f16", &attention_pack);
    registry.add("attention_pack_key_f16", &attention_pack);
    registry.add("attention_pack_value_f16", &attention_pack);
    registry.add("attention_unpack_head_f16", &attention_unpack_head_f16);
}

}  // namespace tarn::emulator
