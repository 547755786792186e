/*
 * Moves graph tensors between row-major host values and per-tile shares in tile SRAM, and fills in
 * the argument words of lowered graph kernel commands. place_shares resolves each layout tile's
 * share and its Home allocation and checks the fit, so load_graph_tensor and read_graph_tensor
 * touch bytes only after every tile has passed. bind_graph_arguments validates the graph and
 * copies the lowered schedule. For each compute step, Binder matches the command to its operation,
 * finds whose share each input address holds, encodes shares and kernel parameters, and repoints
 * the step at a bound copy kept in a new storage block. decode_graph_arguments reads the same word
 * layout back.
 */
#include "emulator/graph_shares.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <memory>

#include "tarn/checked.hpp"
#include "tarn/compile.hpp"

namespace tarn::emulator {

namespace {

constexpr std::size_t FLOAT_BYTES = 4;

// Returns the tile's index in the layout's tile list, or the list's size when the tile is absent;
// share_on treats that size as "not found".
std::size_t layout_position(const Layout& layout, std::uint16_t tile) {
    const auto found = std::find(layout.tiles.begin(), layout.tiles.end(), tile);
    return static_cast<std::size_t>(found - layout.tiles.begin());
}

// Returns the tensor's layout, or an error when the schedule has none for it.
EmulationResult<const Layout*> layout_of(const Graph& graph, const Schedule& schedule,
                                         TensorId tensor) {
    // The layout must sit at the tensor's own index in the schedule and name that tensor. The
    // graph bound also keeps the callers' later graph.tensors lookups in range.
    if (tensor.value >= graph.tensors.size() || tensor.value >= schedule.layouts.size() ||
        schedule.layouts[tensor.value].tensor != tensor) {
        return emulation_error(
            fmt::format("tensor {} has no layout in the compiled schedule", tensor.value));
    }
    return &schedule.layouts[tensor.value];
}

// Takes the first Home-kind allocation the index yields for this tensor on this tile, skipping
// staging copies; nullptr when there is none.
const Allocation* first_home(const AllocationIndex& index, TensorId tensor, std::uint16_t tile) {
    auto candidates = index.at(tensor, tile);
    while (const Allocation* allocation = candidates.next()) {
        if (allocation->kind.is_home()) {
            return allocation;
        }
    }
    return nullptr;
}

// One tile's share of a tensor and the Home storage that holds it, checked to fit.
struct PlacedShare {
    std::uint16_t tile{};
    Share share;
    // Byte offset of the Home allocation in the tile's SRAM image, where the share's first element
    // goes.
    std::uint32_t address{};
};

EmulationResult<std::vector<PlacedShare>> place_shares(const Graph& graph, const Schedule& schedule,
                                                       TensorId tensor, const TileSram& sram) {
    auto layout = layout_of(graph, schedule, tensor);
    if (!layout) {
        return std::unexpected(std::move(layout.error()));
    }
    const Tensor& described = graph.tensors[tensor.value];
    const AllocationIndex index(schedule.allocations);
    std::vector<PlacedShare> placed;
    // Shares are taken in layout order, so the p-th tile of the layout holds share p.
    for (std::size_t position = 0; position < (*layout)->tiles.size(); ++position) {
        const std::uint16_t tile = (*layout)->tiles[position];
        auto share = graph_share(described, **layout, position);
        if (!share) {
            return std::unexpected(std::move(share.error()));
        }
        const Allocation* home = first_home(index, tensor, tile);
        if (home == nullptr) {
            return emulation_error(fmt::format("tensor {} ({}) has no home allocation on tile {}",
                                               tensor.value, described.name, tile));
        }
        // A share of 1000 elements needs 4000 bytes, which must fit the allocation, and the
        // allocation's end must lie within the tile's image.
        const std::uint64_t bytes = std::uint64_t{share->count} * FLOAT_BYTES;
        if (bytes > home->size || home->end() > sram(tile).size()) {
            return emulation_error(fmt::format(
                "tensor {} ({}): the home allocation on tile {} at {:#x} holds {} bytes, its "
                "share needs {} within the tile's {:#x}",
                tensor.value, described.name, tile, home->address, home->size, bytes,
                sram(tile).size()));
        }
        placed.push_back(PlacedShare{tile, *share, home->address});
    }
    return placed;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Share& share) {
    return out << "Share(" << (share.order == ShareOrder::RowMajor ? "row" : "column")
               << " order, first " << share.first << ", count " << share.count << ")";
}

std::ostream& operator<<(std::ostream& out, const GraphArguments& arguments) {
    out << "GraphArguments(output " << arguments.output << ", inputs [";
    for (std::size_t i = 0; i < arguments.inputs.size(); ++i) {
        out << (i == 0 ? "" : ", ") << arguments.inputs[i];
    }
    out << "], parameters [";
    for (std::size_t i = 0; i < arguments.parameters.size(); ++i) {
        out << (i == 0 ? "" : ", ") << arguments.parameters[i];
    }
    return out << "])";
}

// For an R x C tensor, row-major index i is row i / C, column i % C, and its column-major position
// is column * R + row. For 2 x 3, index 4 (row 1, column 1) is position 1 * 2 + 1 = 3.
std::size_t sequence_position(ShareOrder order, std::span<const std::size_t> shape,
                              std::size_t index) {
    if (order == ShareOrder::RowMajor) {
        return index;
    }
    const std::size_t columns = shape[1];
    return (index % columns) * shape[0] + index / columns;
}

// Inverse of sequence_position: position p is row p % R, column p / R. In a 2 x 3 tensor, position
// 3 maps back to 1 * 3 + 1 = 4.
std::size_t row_major_index(ShareOrder order, std::span<const std::size_t> shape,
                            std::size_t position) {
    if (order == ShareOrder::RowMajor) {
        return position;
    }
    const std::size_t rows = shape[0];
    return (position % rows) * shape[1] + position / rows;
}

std::optional<InlineVector<std::uint32_t, 3>> encode_graph_arguments(
    const GraphArguments& arguments) {
    InlineVector<std::uint32_t, 3> words;
    // Appends the value only when narrow yields a 32-bit word. A false return makes the caller
    // return nullopt, so a partial word list never escapes.
    auto push = [&words](std::size_t value) {
        auto word = narrow<std::uint32_t>(value);
        if (word) {
            words.push_back(*word);
        }
        return word.has_value();
    };
    if (!push(arguments.output.first) || !push(arguments.output.count)) {
        return std::nullopt;
    }
    for (const Share& input : arguments.inputs) {
        // The order word needs no narrowing because the enum's underlying type is already 32 bits.
        words.push_back(static_cast<std::uint32_t>(input.order));
        if (!push(input.first) || !push(input.count)) {
            return std::nullopt;
        }
    }
    // Parameters are already 32-bit words and follow the shares, so the decoder finds them after 2
    // + 3 * inputs words.
    words.insert(words.end(), arguments.parameters.begin(), arguments.parameters.end());
    return words;
}

std::optional<GraphArguments> decode_graph_arguments(std::span<const std::uint32_t> words,
                                                     std::size_t inputs) {
    // Needs the two output words plus three per input, so with 8 words at most (8 - 2) / 3 = 2
    // inputs fit. The min keeps the subtraction from wrapping when fewer than two words arrive.
    if (inputs > (words.size() - std::min<std::size_t>(words.size(), 2)) / 3 || words.size() < 2) {
        return std::nullopt;
    }
    GraphArguments arguments;
    // No order word is stored for the output, so it always decodes as row-major.
    arguments.output = Share{ShareOrder::RowMajor, words[0], words[1]};
    for (std::size_t operand = 0; operand < inputs; ++operand) {
        const std::uint32_t order = words[2 + 3 * operand];
        // Any order word above ColumnMajor (1) names no ShareOrder and is refused.
        if (order > static_cast<std::uint32_t>(ShareOrder::ColumnMajor)) {
            return std::nullopt;
        }
        arguments.inputs.push_back(
            Share{static_cast<ShareOrder>(order), words[3 + 3 * operand], words[4 + 3 * operand]});
    }
    // Every word after the input shares is a kernel parameter, possibly none.
    arguments.parameters.assign(words.begin() + static_cast<std::ptrdiff_t>(2 + 3 * inputs),
                                words.end());
    return arguments;
}

EmulationResult<Share> graph_share(const Tensor& tensor, const Layout& layout,
                                   std::size_t position) {
    auto elements = tensor.elements();
    auto bytes = local_bytes(tensor, layout);
    // Either optional may be empty; without both sizes there is no share to cut.
    if (!elements || !bytes) {
        return emulation_error(
            fmt::format("tensor {} ({}) has no share size", tensor.id.value, tensor.name));
    }
    if (*bytes % FLOAT_BYTES != 0) {
        return emulation_error(
            fmt::format("tensor {} ({}): a share of {} bytes cuts a 4-byte element in two",
                        tensor.id.value, tensor.name, *bytes));
    }
    Share share;
    // Column order applies only to rank-2 tensors; a Columns layout of any other rank keeps the
    // row-major sequence.
    share.order = layout.sharding == Sharding::Columns && tensor.shape.size() == 2
                      ? ShareOrder::ColumnMajor
                      : ShareOrder::RowMajor;
    const std::size_t per_share = *bytes / FLOAT_BYTES;
    // position < tiles and tiles * per_share covers the tensor, so the product is at most
    // one share past the element count.
    share.first = std::min(position * per_share, *elements);
    // With 10 elements and per_share 4, the shares are [0,4), [4,8) and [8,10). A position
    // starting at or past the end gets first = elements and count 0.
    share.count = std::min(per_share, *elements - share.first);
    return share;
}

std::vector<float> read_floats(std::span<const std::uint8_t> sram, std::uint32_t address,
                               std::size_t count) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = address + i * FLOAT_BYTES;
        // Assembles each element with the lowest address as the lowest byte, so the result does
        // not depend on host byte order. Indexing is unchecked.
        const std::uint32_t bits = std::uint32_t{sram[at]} | std::uint32_t{sram[at + 1]} << 8 |
                                   std::uint32_t{sram[at + 2]} << 16 |
                                   std::uint32_t{sram[at + 3]} << 24;
        values[i] = std::bit_cast<float>(bits);
    }
    return values;
}

void write_floats(std::span<std::uint8_t> sram, std::uint32_t address,
                  std::span<const float> values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::size_t at = address + i * FLOAT_BYTES;
        const auto bits = std::bit_cast<std::uint32_t>(values[i]);
        for (std::size_t byte = 0; byte < FLOAT_BYTES; ++byte) {
            // Stores byte k of the bit pattern at at + k, the same order read_floats assembles.
            sram[at + byte] = static_cast<std::uint8_t>(bits >> (8 * byte));
        }
    }
}

EmulationResult<void> load_graph_tensor(const Graph& graph, const Schedule& schedule,
                                        TensorId tensor, std::span<const float> values,
                                        const TileSram& sram) {
    auto placed = place_shares(graph, schedule, tensor, sram);
    if (!placed) {
        return std::unexpected(std::move(placed.error()));
    }
    const Tensor& described = graph.tensors[tensor.value];
    // Compares against the optional element count, so an absent count also fails here.
    if (values.size() != described.elements()) {
        return emulation_error(fmt::format("tensor {} ({}) holds {} elements, got {}", tensor.value,
                                           described.name, described.elements().value_or(0),
                                           values.size()));
    }
    // Every check passed before the first byte is written: a refused load changes nothing.
    std::vector<float> run;
    // Each share is gathered through its order. For a column-major share, sequence positions first
    // to first + count - 1 become the tile's contiguous run.
    for (const PlacedShare& part : *placed) {
        // One scratch buffer is reused across tiles; only its length changes per share.
        run.resize(part.share.count);
        for (std::size_t k = 0; k < run.size(); ++k) {
            run[k] =
                values[row_major_index(part.share.order, described.shape, part.share.first + k)];
        }
        write_floats(sram(part.tile), part.address, run);
    }
    return {};
}

EmulationResult<std::vector<float>> read_graph_tensor(const Graph& graph, const Schedule& schedule,
                                                      TensorId tensor, const TileSram& sram) {
    auto placed = place_shares(graph, schedule, tensor, sram);
    if (!placed) {
        return std::unexpected(std::move(placed.error()));
    }
    const Tensor& described = graph.tensors[tensor.value];
    // Starts zeroed; each element is overwritten by the share covering its position, and any
    // element no share covers stays zero.
    std::vector<float> values(described.elements().value_or(0));
    for (const PlacedShare& part : *placed) {
        const auto run = read_floats(sram(part.tile), part.address, part.share.count);
        for (std::size_t k = 0; k < run.size(); ++k) {
            values[row_major_index(part.share.order, described.shape, part.share.first + k)] =
                run[k];
        }
    }
    return values;
}

namespace {

// Fills the argument words of one graph command.
struct Binder {
    // References only, so a Binder must not outlive the graph, schedule and index it was built
    // from.
    const Graph& graph;
    const Schedule& schedule;
    const AllocationIndex& index;

    // Prefixes every Binder error with the kernel's operation name, the tile and the phase.
    [[nodiscard]] std::unexpected<EmulationError> fail(const LoweredComputeCommand& command,
                                                       std::uint16_t tile,
                                                       const std::string& what) const {
        return emulation_error(fmt::format("{} on tile {} (phase {}): {}",
                                           command.specialization->operation.view(), tile,
                                           command.phase, what));
    }

    // Returns the tile whose share of `tensor` the command reads at `address`.
    EmulationResult<std::uint16_t> holder(const LoweredComputeCommand& command, std::uint16_t tile,
                                          TensorId tensor, std::uint32_t address) const {
        auto candidates = index.at(tensor, tile);
        while (const Allocation* allocation = candidates.next()) {
            const auto* staging = allocation->kind.staging();
            // Skips non-staging allocations and any not live at this phase. A copy counts as live
            // when live_from < phase <= live_until.
            if (staging == nullptr || allocation->live_from >= command.phase ||
                allocation->live_until < command.phase) {
                continue;
            }
            // The first live staging copy ends the search. If it sits at another address, or its
            // phase has no exchange, the read is checked against the Home copy instead.
            if (allocation->address != address || staging->phase >= schedule.phases.size() ||
                schedule.phases[staging->phase].exchange() == nullptr) {
                break;
            }
            for (const Transfer& transfer : schedule.phases[staging->phase].exchange()->transfers) {
                // The holder is the source tile of the exchange transfer that delivered this
                // tensor to this tile; a matching copy with no such transfer fails.
                if (transfer.destination_tile == tile && transfer.tensor == tensor) {
                    return transfer.source_tile;
                }
            }
            return fail(
                command, tile,
                fmt::format("the staging copy of tensor {} was sent by no transfer", tensor.value));
        }
        // With no usable staging copy, the address must be the tile's own Home copy, whose share
        // is the tile's own.
        auto home = index.home_address(tensor, tile);
        if (!home || *home != address) {
            return fail(command, tile,
                        fmt::format("input tensor {} at {:#x} is neither a live staging copy "
                                    "nor the home copy",
                                    tensor.value, address));
        }
        return tile;
    }

    EmulationResult<Share> share_on(const LoweredComputeCommand& command, std::uint16_t tile,
                                    TensorId tensor, std::uint16_t holder_tile) const {
        auto layout = layout_of(graph, schedule, tensor);
        if (!layout) {
            return fail(command, tile, layout.error().message);
        }
        // The share index is the holder's place in the layout, so a staged input gets the sender's
        // share rather than this tile's.
        const std::size_t position = layout_position(**layout, holder_tile);
        if (position == (*layout)->tiles.size()) {
            return fail(
                command, tile,
                fmt::format("tile {} holds no share of tensor {}", holder_tile, tensor.value));
        }
        auto share = graph_share(graph.tensors[tensor.value], **layout, position);
        if (!share) {
            return fail(command, tile, share.error().message);
        }
        return share;
    }

    EmulationResult<std::vector<std::uint32_t>> parameters(const LoweredComputeCommand& command,
                                                           std::uint16_t tile, const Op& op) const {
        std::vector<std::uint32_t> words;
        auto push = [&words](std::size_t value) {
            auto word = narrow<std::uint32_t>(value);
            if (word) {
                words.push_back(*word);
            }
            return word.has_value();
        };
        bool fits = true;
        // MatMul's word is the first input's column count: a 4 x 16 left operand gives 16. A
        // missing or non-rank-2 first input fails.
        if (op.kind.is<OpKind::MatMul>()) {
            fits = !op.inputs.empty() && graph.tensors[op.inputs[0].value].shape.size() == 2 &&
                   push(graph.tensors[op.inputs[0].value].shape[1]);
        } else if (const auto* norm = std::get_if<OpKind::LayerNorm>(&op.kind.value)) {
            // Epsilon travels as its raw binary32 bits, so the kernel gets the exact float.
            words.push_back(std::bit_cast<std::uint32_t>(norm->epsilon));
        } else if (const auto* softmax = std::get_if<OpKind::Softmax>(&op.kind.value)) {
            fits = push(softmax->axis);
        } else if (const auto* transpose = std::get_if<OpKind::Transpose>(&op.kind.value)) {
            // Each permutation entry becomes one word in order. Once an entry fails to narrow,
            // fits stays false and push is no longer called.
            for (std::size_t axis : transpose->permutation) {
                fits = fits && push(axis);
            }
        }
        if (!fits) {
            return fail(command, tile, "an operation parameter does not fit an argument word");
        }
        return words;
    }

    EmulationResult<LoweredComputeCommand> bind(const LoweredComputeCommand& command,
                                                std::uint16_t tile) const {
        // Checked before indexing graph.ops, since the op number comes from the lowered command.
        if (command.op.value >= graph.ops.size()) {
            return fail(command, tile,
                        fmt::format("operation {} is not in the graph", command.op.value));
        }
        const Op& op = graph.ops[command.op.value];
        // The command must be this operation: the same kernel name and output, the same inputs in
        // the same order, and one input address per input.
        if (command.specialization->operation.view() != operation_name(op.kind) ||
            command.output != op.output || command.inputs.size() != op.inputs.size() ||
            !std::equal(op.inputs.begin(), op.inputs.end(), command.inputs.begin()) ||
            command.input_addresses.size() != op.inputs.size()) {
            return fail(command, tile,
                        fmt::format("the command is not operation {} ({})", op.id.value, op.name));
        }
        GraphArguments arguments;
        // A command's output is always this tile's own share.
        auto output = share_on(command, tile, op.output, tile);
        if (!output) {
            return std::unexpected(std::move(output.error()));
        }
        // The encoding stores no order word for the output, so a column-major output share could
        // not be expressed.
        if (output->order != ShareOrder::RowMajor) {
            return fail(command, tile, "graph kernels write row-major shares only");
        }
        arguments.output = *output;
        for (std::size_t operand = 0; operand < op.inputs.size(); ++operand) {
            // Each input address picks a holder tile, and the holder's layout position picks the
            // share.
            auto from = holder(command, tile, op.inputs[operand], command.input_addresses[operand]);
            if (!from) {
                return std::unexpected(std::move(from.error()));
            }
            auto share = share_on(command, tile, op.inputs[operand], *from);
            if (!share) {
                return std::unexpected(std::move(share.error()));
            }
            arguments.inputs.push_back(*share);
        }
        auto own = parameters(command, tile, op);
        if (!own) {
            return std::unexpected(std::move(own.error()));
        }
        arguments.parameters = std::move(*own);
        // Parameters were already narrowed, so only a share's first or count beyond 32 bits fails
        // here.
        auto words = encode_graph_arguments(arguments);
        if (!words) {
            return fail(command, tile, "a share position does not fit an argument word");
        }
        // The source command is untouched; the copy differs only in its argument words.
        LoweredComputeCommand bound = command;
        bound.arguments = std::move(*words);
        return bound;
    }
};

}  // namespace

// Works on a copy of `lowered`, which is left unchanged even when binding fails.
EmulationResult<LoweredSchedule> bind_graph_arguments(const Graph& graph, const Schedule& schedule,
                                                      const LoweredSchedule& lowered) {
    // Every tensor and operation number below is read through the graph's own check.
    if (auto valid = graph.validate(); !valid) {
        return emulation_error(valid.error().to_string());
    }
    const AllocationIndex index(schedule.allocations);
    const Binder binder{graph, schedule, index};
    LoweredSchedule bound = lowered;
    // Counts compute steps first, so the block can reserve exactly that many commands.
    std::size_t commands = 0;
    for (const LoweredTileProgram& program : bound.tile_programs) {
        for (const LoweredTileStep& step : program.steps) {
            commands += step.compute().has_value() ? 1U : 0U;
        }
    }
    // The bound commands live in one block the programs' storage keeps beside the old one;
    // reserved up front, so the steps' pointers into it stay put.
    auto block = std::make_shared<std::vector<LoweredComputeCommand>>();
    block->reserve(commands);
    for (LoweredTileProgram& program : bound.tile_programs) {
        for (LoweredTileStep& step : program.steps) {
            const auto compute = step.compute();
            if (!compute) {
                continue;
            }
            auto command = binder.bind(*compute->command, program.tile);
            if (!command) {
                return std::unexpected(std::move(command.error()));
            }
            // The step now points at the bound copy inside the new block.
            step = LoweredTileStep::Compute{&block->emplace_back(std::move(*command))};
        }
    }
    // A new storage is built only when the previous one's base differs from this program's
    // storage. Consecutive programs that shared storage therefore keep sharing one extended
    // storage, and each carries the block holding its bound commands.
    std::shared_ptr<const LoweredProgramStorage> storage;
    for (LoweredTileProgram& program : bound.tile_programs) {
        if (storage == nullptr || storage->base != program.storage) {
            storage = extend_storage(program.storage, {block});
        }
        program.storage = storage;
    }
    return bound;
}

}  // namespace tarn::emulator
