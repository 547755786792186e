/*
 * Evaluates the graph compiler's commands on one emulated tile, for the eight names registered at
 * the end. Each runs a GraphKernel of a fixed Kind. The kernel first decodes and checks the
 * command: input and argument counts, the output and input shares, addresses, alignment and
 * allocation sizes. It then reads each input share out of the tile's SRAM as floats, computes the
 * output share one element at a time, and writes it back. An input element is looked up by its
 * row-major index through Operand::at, and one missing from the tile's share is reported as an
 * error rather than filled in. Layer norm and softmax compute a whole lane at once and cache it,
 * so the next element of the same lane reuses it.
 */
#include "emulator/kernels/graph_kernels.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <bit>
#include <optional>
#include <string>
#include <vector>

#include "compiler/encoder/kernels.hpp"
#include "emulator/graph_numerics.hpp"
#include "emulator/graph_shares.hpp"
#include "tarn/checked.hpp"
#include "tarn/encoder.hpp"

namespace tarn::emulator {

namespace {

// Selects, per command, the arity, the number of parameter words, the rule that derives input
// shapes from the output shape, and the formula in element.
enum class Kind { MatMul, Add, Mul, Reshape, Transpose, LayerNorm, Softmax, Gelu };

// Every operand and output element is a 32-bit float, so element counts become byte extents by
// multiplying by this.
constexpr std::size_t FLOAT_BYTES = 4;

// Matmul, add and mul take a left and a right operand; every other kind takes one input.
std::size_t arity(Kind kind) {
    return kind == Kind::MatMul || kind == Kind::Add || kind == Kind::Mul ? 2 : 1;
}

// Returns the number of the kernel's own argument words for an output of rank `rank`.
std::size_t parameter_count(Kind kind, std::size_t rank) {
    // Matmul's word is its inner dimension, layer norm's is the bit pattern of epsilon, softmax's
    // is the axis, and transpose has one word per output axis. decode adds these to 2 + 3 per
    // operand, so a rank-3 transpose expects 2 + 3 + 3 = 8 words.
    switch (kind) {
        case Kind::MatMul:
        case Kind::LayerNorm:
        case Kind::Softmax:
            return 1;
        case Kind::Transpose:
            return rank;
        default:
            return 0;
    }
}

// Returns the row-major coordinates of `index` in `shape`, as "[r, c]".
std::string coordinates(std::span<const std::size_t> shape, std::size_t index) {
    std::vector<std::size_t> coordinate(shape.size());
    // Peels axes from last to first. For example, index 7 in shape [2, 3, 4] gives 7 % 4 = 3
    // (leaving 1), then 1 % 3 = 1 (leaving 0), then 0, which prints "[0, 1, 3]".
    for (std::size_t axis = shape.size(); axis > 0; --axis) {
        coordinate[axis - 1] = index % shape[axis - 1];
        index /= shape[axis - 1];
    }
    return fmt::format("[{}]", fmt::join(coordinate, ", "));
}

// One input share of the command, decoded from the tile image.
struct Operand {
    const char* role{};
    TensorId tensor;
    std::vector<std::size_t> shape;
    Share share;
    std::vector<float> values;

    // Returns the row-major element `index`, or nullptr when the tile does not hold it.
    [[nodiscard]] const float* at(std::size_t index) const {
        // sequence_position turns the row-major index into a position in the share's stored order.
        // The share holds positions first to first + count - 1, and the lower-bound test comes
        // first so that the subtraction cannot wrap.
        const std::size_t position = sequence_position(share.order, shape, index);
        if (position < share.first || position - share.first >= share.count) {
            return nullptr;
        }
        return &values[position - share.first];
    }
};

class GraphKernel {
  public:
    // call_ is kept by reference, so the KernelCall must outlive the kernel; run_graph_kernel
    // builds and runs it within a single call.
    GraphKernel(const KernelCall& call, Kind kind) : call_(call), kind_(kind) {}

    EmulationResult<void> run() {
        if (auto checked = decode(); !checked) {
            return checked;
        }
        // Only the tile's share is produced: element is asked for output indices first to first +
        // count - 1, in that sequence.
        std::vector<float> output(output_share_.count);
        for (std::size_t k = 0; k < output.size(); ++k) {
            auto value = element(output_share_.first + k);
            if (!value) {
                return std::unexpected(std::move(value.error()));
            }
            output[k] = *value;
        }
        // Reached only after every element succeeded, so an error leaves the tile's output bytes
        // as they were.
        write_floats(call_.sram, call_.command.output_address, output);
        return {};
    }

  private:
    // Prefixes every message with the operation, tile and phase, so one error names the failing
    // command.
    [[nodiscard]] std::unexpected<EmulationError> fail(const std::string& what) const {
        return emulation_error(fmt::format("{} on tile {} (phase {}): {}",
                                           call_.command.specialization->operation.view(),
                                           call_.tile, call_.command.phase, what));
    }

    // Returns an error unless `count` elements at `address` lie inside the tile image at the
    // alignment the command promises.
    EmulationResult<void> check_range(const char* role, std::uint32_t address,
                                      std::size_t count) const {
        const std::uint32_t alignment = call_.command.specialization->alignment;
        // The end is computed in 64 bits so that a 32-bit address plus the byte length cannot wrap
        // around and pass the size check.
        const std::uint64_t end = std::uint64_t{address} + std::uint64_t{count} * FLOAT_BYTES;
        if (end > call_.sram.size()) {
            return fail(fmt::format("{} of {} elements at {:#x} runs past the tile's {:#x} bytes",
                                    role, count, address, call_.sram.size()));
        }
        // An alignment of zero means the command promises none, so no alignment is checked.
        if (alignment != 0 && address % alignment != 0) {
            return fail(
                fmt::format("{} at {:#x} is not aligned to {} bytes", role, address, alignment));
        }
        return {};
    }

    // Returns an error unless `count` elements fit an allocation of `bytes` bytes.
    EmulationResult<void> check_fits(const char* role, std::size_t count,
                                     std::uint32_t bytes) const {
        // Widened to 64 bits before comparing, so a large count cannot wrap below the allocation
        // size.
        if (std::uint64_t{count} * FLOAT_BYTES > bytes) {
            return fail(fmt::format("{} share of {} elements overflows its {}-byte allocation",
                                    role, count, bytes));
        }
        return {};
    }

    // Returns an error unless `share` lies within a tensor of `elements` elements.
    EmulationResult<void> check_share(const char* role, const Share& share,
                                      std::size_t elements) const {
        // checked_add guards first + count against wrapping; a failed sum is treated like a share
        // past the tensor's end.
        auto end = checked_add(share.first, share.count);
        if (!end || *end > elements) {
            return fail(fmt::format("{} share of {} elements from {} exceeds its {} elements", role,
                                    share.count, share.first, elements));
        }
        return {};
    }

    // Returns the input shape operand `operand` must have, or an error.
    EmulationResult<std::vector<std::size_t>> input_shape(std::size_t operand) const {
        // Input shapes are never read from the command; they are derived from the output shape and
        // the parameter words.
        const auto& out = output_shape_;
        switch (kind_) {
            case Kind::MatMul: {
                if (out.size() != 2) {
                    return fail(fmt::format("output shape {} is not a matrix", format_shape(out)));
                }
                // For output [4, 6] with inner 8, the left operand must be [4, 8] and the right
                // [8, 6].
                const std::size_t inner = parameters_[0];
                return operand == 0 ? std::vector<std::size_t>{out[0], inner}
                                    : std::vector<std::size_t>{inner, out[1]};
            }
            case Kind::Reshape:
                // The input is seen as a flat vector of the output's element count, so input and
                // output row-major indices coincide.
                return std::vector<std::size_t>{output_elements_};
            case Kind::Transpose: {
                std::vector<std::size_t> permutation(parameters_.begin(), parameters_.end());
                if (!is_permutation(permutation, out.size())) {
                    return fail(fmt::format("[{}] is no permutation of {} axes",
                                            fmt::join(permutation, ", "), out.size()));
                }
                std::vector<std::size_t> shape(out.size());
                for (std::size_t axis = 0; axis < out.size(); ++axis) {
                    // permutation[axis] names the input axis that output axis takes its extent
                    // from. For example, output [3, 2] with permutation [1, 0] needs input [2, 3].
                    shape[permutation[axis]] = out[axis];
                }
                return shape;
            }
            case Kind::Softmax:
                // The softmax axis must name an output axis; the input keeps the output's shape.
                if (parameters_[0] >= out.size()) {
                    return fail(fmt::format("axis {} is out of range for shape {}", parameters_[0],
                                            format_shape(out)));
                }
                return out;
            default:
                // Add, mul, gelu and layer norm read inputs shaped exactly like the output.
                return out;
        }
    }

    EmulationResult<void> decode() {
        const LoweredComputeCommand& command = call_.command;
        const std::size_t operands = arity(kind_);
        // Both the tensor list and the address list must match the arity; later code indexes both
        // by operand.
        if (command.inputs.size() != operands || command.input_addresses.size() != operands) {
            return fail(fmt::format("expected {} inputs, got {} with {} addresses", operands,
                                    command.inputs.size(), command.input_addresses.size()));
        }
        output_shape_ = command.specialization->shape;
        // An empty output shape counts as having no elements rather than one scalar, and any
        // overflowing product also ends as nullopt; both are refused.
        std::optional<std::size_t> elements =
            output_shape_.empty() ? std::nullopt : std::optional<std::size_t>(1);
        for (std::size_t extent : output_shape_) {
            elements = elements ? checked_mul(*elements, extent) : std::nullopt;
        }
        if (!elements) {
            return fail(
                fmt::format("output shape {} has no element count", format_shape(output_shape_)));
        }
        output_elements_ = *elements;
        const std::size_t expected =
            2 + 3 * operands + parameter_count(kind_, output_shape_.size());
        auto arguments = decode_graph_arguments(
            std::span(command.arguments.data(), command.arguments.size()), operands);
        // The word count is checked apart from decode_graph_arguments, so a list that decodes but
        // has the wrong length is still refused.
        if (command.arguments.size() != expected || !arguments) {
            return fail(fmt::format("expected {} argument words with known share orders, got {}",
                                    expected, command.arguments.size()));
        }
        output_share_ = arguments->output;
        parameters_ = arguments->parameters;
        // The share is validated against the tensor before its address range, so the range check
        // uses a count already known to fit.
        if (auto checked = check_share("output", output_share_, output_elements_); !checked) {
            return checked;
        }
        if (auto checked = check_range("output", command.output_address, output_share_.count);
            !checked) {
            return checked;
        }
        // A runner that resolved the operands' allocations says how many bytes each holds; a
        // share larger than its allocation would spill into a neighbour's storage.
        const bool sized = !call_.input_bytes.empty();
        // When sizes are given at all, there must be exactly one per operand, because input_bytes
        // is indexed by operand below.
        if (sized && call_.input_bytes.size() != operands) {
            return fail(fmt::format("expected {} input allocation sizes, got {}", operands,
                                    call_.input_bytes.size()));
        }
        if (sized) {
            if (auto checked = check_fits("output", output_share_.count, call_.output_bytes);
                !checked) {
                return checked;
            }
        }
        static constexpr const char* BINARY_ROLES[] = {"left operand", "right operand"};
        for (std::size_t operand = 0; operand < operands; ++operand) {
            Operand input;
            // The role only labels error messages.
            input.role = operands == 2 ? BINARY_ROLES[operand] : "input";
            input.tensor = command.inputs[operand];
            input.share = arguments->inputs[operand];
            auto shape = input_shape(operand);
            if (!shape) {
                return std::unexpected(std::move(shape.error()));
            }
            input.shape = std::move(*shape);
            // Unlike the output count, this starts at 1 without an empty-shape test, so an empty
            // input shape would count one element.
            std::optional<std::size_t> count = 1;
            for (std::size_t extent : input.shape) {
                count = count ? checked_mul(*count, extent) : std::nullopt;
            }
            if (!count) {
                return fail(fmt::format("{} shape {} has no element count", input.role,
                                        format_shape(input.shape)));
            }
            // Column order is defined only for matrices, so any other rank held in column order is
            // refused.
            if (input.share.order == ShareOrder::ColumnMajor && input.shape.size() != 2) {
                return fail(fmt::format("{} of shape {} cannot be held in column order", input.role,
                                        format_shape(input.shape)));
            }
            if (auto checked = check_share(input.role, input.share, *count); !checked) {
                return checked;
            }
            const std::uint32_t address = command.input_addresses[operand];
            if (auto checked = check_range(input.role, address, input.share.count); !checked) {
                return checked;
            }
            if (sized) {
                if (auto checked =
                        check_fits(input.role, input.share.count, call_.input_bytes[operand]);
                    !checked) {
                    return checked;
                }
            }
            // Only the share's count of floats is copied; Operand::at subtracts share.first to
            // index into them.
            input.values = read_floats(call_.sram, address, input.share.count);
            inputs_.push_back(std::move(input));
        }
        if (kind_ == Kind::LayerNorm) {
            // The layer-norm parameter word carries epsilon as raw float bits, so it is
            // reinterpreted rather than converted.
            epsilon_ = std::bit_cast<float>(parameters_[0]);
        }
        if (kind_ == Kind::Softmax) {
            // SoftmaxLanes gives, for an output index, its lane's start, the lane length, the
            // stride between lane elements (inner_size) and the index's position within the lane.
            lanes_ = SoftmaxLanes::of(output_shape_, parameters_[0]);
        }
        if (kind_ == Kind::Transpose) {
            permutation_.assign(parameters_.begin(), parameters_.end());
            // transpose_source uses these strides to map an output index through the permutation
            // to the input's row-major index.
            input_strides_ = row_major_strides(inputs_[0].shape);
        }
        return {};
    }

    // Returns input element `index` of `operand`, or an error naming the element that the
    // output element `output_index` needs and the tile lacks.
    EmulationResult<float> fetch(const Operand& operand, std::size_t index,
                                 std::size_t output_index) const {
        if (const float* value = operand.at(index)) {
            return *value;
        }
        return fail(fmt::format(
            "{} (tensor {}) lacks element {} of {} that output element {} needs; the tile "
            "holds {} elements from {} in {} order",
            operand.role, operand.tensor.value, coordinates(operand.shape, index),
            format_shape(operand.shape), coordinates(output_shape_, output_index),
            operand.share.count, operand.share.first,
            operand.share.order == ShareOrder::RowMajor ? "row" : "column"));
    }

    // Gathers `length` elements of `operand` from `start` with `stride`, the same lane of
    // the input as the output lane being computed.
    EmulationResult<void> gather(const Operand& operand, std::size_t start, std::size_t stride,
                                 std::size_t output_index) {
        // resize(0) keeps the buffer's capacity across lanes. lane_length_ must be set before each
        // call.
        lane_.resize(0);
        for (std::size_t k = 0; k < lane_length_; ++k) {
            auto value = fetch(operand, start + k * stride, output_index);
            if (!value) {
                return std::unexpected(std::move(value.error()));
            }
            lane_.push_back(*value);
        }
        return {};
    }

    EmulationResult<float> element(std::size_t index) {
        switch (kind_) {
            case Kind::MatMul: {
                // For example, with 6 columns, output index 14 is row 2, column 2; it reads left
                // elements row * inner + k and right elements k * columns + column.
                const std::size_t columns = output_shape_[1];
                const std::size_t inner = parameters_[0];
                const std::size_t row = index / columns;
                const std::size_t column = index % columns;
                float sum = 0.0f;
                for (std::size_t k = 0; k < inner; ++k) {
                    auto left = fetch(inputs_[0], row * inner + k, index);
                    if (!left) {
                        return left;
                    }
                    auto right = fetch(inputs_[1], k * columns + column, index);
                    if (!right) {
                        return right;
                    }
                    // The sum runs over k in increasing order in this exact form; the header
                    // promises equality with the reference kernels bit for bit, which depends on
                    // this float rounding order.
                    sum = *left * *right + sum;
                }
                return sum;
            }
            case Kind::Add:
            case Kind::Mul: {
                auto left = fetch(inputs_[0], index, index);
                if (!left) {
                    return left;
                }
                auto right = fetch(inputs_[1], index, index);
                if (!right) {
                    return right;
                }
                return kind_ == Kind::Add ? *left + *right : *left * *right;
            }
            case Kind::Reshape:
                return fetch(inputs_[0], index, index);
            case Kind::Transpose:
                return fetch(inputs_[0],
                             transpose_source(index, output_shape_, input_strides_, permutation_),
                             index);
            case Kind::Gelu: {
                auto value = fetch(inputs_[0], index, index);
                if (!value) {
                    return value;
                }
                return gelu(*value);
            }
            case Kind::LayerNorm: {
                const std::size_t columns = output_shape_.back();
                // The row's first element: with 4 columns, index 10 starts at 8.
                const std::size_t start = index - index % columns;
                // cached_lane_ starts at the largest size_t, so the first element always computes
                // its lane. Output indices come in ascending order, so each row is normalised
                // once.
                if (cached_lane_ != start) {
                    lane_length_ = columns;
                    if (auto gathered = gather(inputs_[0], start, 1, index); !gathered) {
                        return std::unexpected(std::move(gathered.error()));
                    }
                    // lane_ is replaced by the normalised row, which the next elements of that row
                    // read from.
                    lane_ = detail::layer_norm_unchecked(lane_, 1, columns, epsilon_);
                    cached_lane_ = start;
                }
                return lane_[index % columns];
            }
            case Kind::Softmax: {
                const std::size_t start = lanes_.lane_start(index);
                if (cached_lane_ != start) {
                    lane_length_ = lanes_.length;
                    // The softmax lane runs along the chosen axis, so successive elements are
                    // inner_size apart in row-major order.
                    if (auto gathered = gather(inputs_[0], start, lanes_.inner_size, index);
                        !gathered) {
                        return std::unexpected(std::move(gathered.error()));
                    }
                    // Normalises the gathered lane in place, as one row of lanes_.length elements.
                    detail::softmax_rows_unchecked(lane_, 1, lanes_.length);
                    cached_lane_ = start;
                }
                return lane_[lanes_.position(index)];
            }
        }
        // Reached only if kind_ holds a value outside the eight enumerators.
        return fail("unknown graph kernel");
    }

    const KernelCall& call_;
    Kind kind_;
    std::vector<std::size_t> output_shape_;
    std::size_t output_elements_{};
    Share output_share_;
    std::vector<std::uint32_t> parameters_;
    std::vector<Operand> inputs_;
    float epsilon_{};
    SoftmaxLanes lanes_;
    std::vector<std::size_t> permutation_;
    std::vector<std::size_t> input_strides_;
    // The lane (a layer-norm row or a softmax lane) last computed, by its first element.
    std::size_t cached_lane_{static_cast<std::size_t>(-1)};
    // The number of elements gather reads: the row width for layer norm, the axis length for
    // softmax.
    std::size_t lane_length_{};
    std::vector<float> lane_;
};

// One instantiation per Kind gives the registry a plain function for each operation name.
template <Kind kind>
EmulationResult<void> run_graph_kernel(const KernelCall& call) {
    return GraphKernel(call, kind).run();
}

}  // namespace

// Each add is evaluated before `&& added`, so every name is still tried after one fails, and the
// result is false if any name was rejected.
bool register_graph_kernels(KernelRegistry& registry) {
    bool added = true;
    added = registry.add("matmul", run_graph_kernel<Kind::MatMul>) && added;
    added = registry.add("add", run_graph_kernel<Kind::Add>) && added;
    added = registry.add("mul", run_graph_kernel<Kind::Mul>) && added;
    added = registry.add("reshape", run_graph_kernel<Kind::Reshape>) && added;
    added = registry.add("transpose", run_graph_kernel<Kind::Transpose>) && added;
    added = registry.add("layer_norm", run_graph_kernel<Kind::LayerNorm>) && added;
    added = registry.add("softmax", run_graph_kernel<Kind::Softmax>) && added;
    added = registry.add("gelu", run_graph_kernel<Kind::Gelu>) && added;
    return added;
}

}  // namespace tarn::emulator
