// Graph tensors in tile SRAM: which elements of a tensor each tile of its layout holds, in
// what order, and the words that tell a graph kernel what its operands hold.
//
// A tensor laid out over n tiles is cut into n shares of E = share bytes / 4 elements
// (share bytes being local_bytes(), the same figure the compiler sizes storage and
// transfers by): share p holds elements [p E, min((p + 1) E, elements)) of the tensor's
// element sequence, from the first byte of its allocation, each element an IEEE binary32
// in little-endian byte order. The sequence is row-major, except for rank-2 tensors sharded
// by Columns, whose sequence is column-major so that a share holds whole columns, top to
// bottom, when E is a multiple of the row count. A share size that is not a multiple of 4
// would cut an element in two: such a layout has no float format and is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

#include "emulator/fabric/strict_exchange.hpp"
#include "tarn/emulate.hpp"
#include "tarn/graph.hpp"
#include "tarn/lowering.hpp"
#include "tarn/schedule.hpp"

namespace tarn::emulator {

// The element sequence a share is cut from; the values are argument words.
enum class ShareOrder : std::uint32_t { RowMajor = 0, ColumnMajor = 1 };

// The run of a tensor's element sequence one tile holds.
struct Share {
    ShareOrder order{ShareOrder::RowMajor};
    std::size_t first{};
    std::size_t count{};
    bool operator==(const Share&) const = default;
};

// Returns the position in `order`'s sequence of the row-major element `index` of a tensor
// of `shape` (column-major only for rank 2).
std::size_t sequence_position(ShareOrder order, std::span<const std::size_t> shape,
                              std::size_t index);
// Returns the row-major index of position `position` of `order`'s sequence.
std::size_t row_major_index(ShareOrder order, std::span<const std::size_t> shape,
                            std::size_t position);

// What a graph kernel's argument words say: the output share, one share per input in operand
// order, and the kernel's own words (matmul: the inner extent; layer_norm: epsilon as
// binary32 bits; softmax: the axis; transpose: the permutation; the others: none). Words:
// output first, output count, then order, first, count per input, then the kernel's own.
struct GraphArguments {
    Share output;
    std::vector<Share> inputs;
    std::vector<std::uint32_t> parameters;
    bool operator==(const GraphArguments&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Share& share);
std::ostream& operator<<(std::ostream& out, const GraphArguments& arguments);

// Returns the words of `arguments`, or nullopt when a first or count exceeds 32 bits.
std::optional<InlineVector<std::uint32_t, 3>> encode_graph_arguments(
    const GraphArguments& arguments);
// Returns the arguments of a command with `inputs` operands, or nullopt when the words are
// too few for them or an order word is unknown; the rest are the kernel's own words.
std::optional<GraphArguments> decode_graph_arguments(std::span<const std::uint32_t> words,
                                                     std::size_t inputs);

// Returns share `position` (0-based, in layout order) of `tensor` laid out by `layout`.
// Fails when the share size is not a whole number of elements or the layout has no tiles.
EmulationResult<Share> graph_share(const Tensor& tensor, const Layout& layout,
                                   std::size_t position);

// Reads `count` floats at `address` of a tile image; the caller checked the range.
std::vector<float> read_floats(std::span<const std::uint8_t> sram, std::uint32_t address,
                               std::size_t count);
// Writes `values` at `address` of a tile image; the caller checked the range.
void write_floats(std::span<std::uint8_t> sram, std::uint32_t address,
                  std::span<const float> values);

// Writes the row-major `values` of graph tensor `tensor` into its Home allocation on every
// tile of its layout in `schedule` (compiled from `graph`). Fails, writing nothing, when the
// values do not match the tensor, a tile has no Home allocation or one too small for its
// share, or a share has no float format.
EmulationResult<void> load_graph_tensor(const Graph& graph, const Schedule& schedule,
                                        TensorId tensor, std::span<const float> values,
                                        const TileSram& sram);

// Returns the row-major values of `tensor` gathered from its Home allocations. The values
// are what the images hold now: read a tensor while its storage is live (graph outputs stay
// live to the end of the program).
EmulationResult<std::vector<float>> read_graph_tensor(const Graph& graph, const Schedule& schedule,
                                                      TensorId tensor, const TileSram& sram);

// Returns `lowered` (lowered from `schedule`, compiled from `graph`) with the argument words
// of every graph kernel command filled in: the compiler emits graph commands without
// arguments, and a command's name and output shape alone do not say which shares its tile
// holds, the inner extent of a product, an epsilon, an axis or a permutation. Which share
// an input holds follows the address the command reads: a staging copy holds the share of
// the tile that sent it, a Home copy the tile's own. Fails, naming the operation and tile,
// when a command does not match its graph operation or an address disagrees with the
// schedule's allocations.
EmulationResult<LoweredSchedule> bind_graph_arguments(const Graph& graph, const Schedule& schedule,
                                                      const LoweredSchedule& lowered);

}  // namespace tarn::emulator
