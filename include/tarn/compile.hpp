// The graph compiler: from a validated Graph to a Schedule with a full SRAM plan.
//
// compile() lays every tensor over tiles 0 upward (one tile per started KiB, never more
// than the machine has), emits per operation an exchange phase when some output tile must
// first receive an input share it does not hold, then one compute phase with a command per
// output tile, and lets plan_memory() place every share in the data arenas and every
// received share in the exchange window. Storage is reused first-fit across allocations
// whose phase lifetimes do not overlap. The result depends only on the graph and the
// options: compiling twice gives equal schedules. Errors are CompileError values; the
// first failure ends the call and nothing partial is returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarn/error.hpp"
#include "tarn/graph.hpp"
#include "tarn/memory.hpp"
#include "tarn/schedule.hpp"

namespace tarn {

struct CompilerOptions {
    std::uint16_t tile_count{64};
    std::uint32_t exchange_base{TARN21_EXCHANGE_WINDOW_BASE};
    std::uint32_t exchange_limit{TARN21_EXCHANGE_WINDOW_LIMIT};
    // Tried in order. The default skips the interleaved element 0x80000..0x88000, which
    // belongs to GEMM accumulators and attention scores, not to graph tensors.
    std::vector<MemoryArena> data_arenas{
        MemoryArena{TARN21_EXCHANGE_WINDOW_LIMIT, TARN21_INTERLEAVED_MEMORY_BASE},
        MemoryArena{TARN21_INTERLEAVED_MEMORY_LIMIT, 0xe0000},
    };

    // Fails with Graph "invalid compiler options" unless: tile_count > 0; the exchange
    // window lies inside 0x50000..0x58000 and is not empty; there is at least one arena;
    // every arena is non-empty; arenas ascend without overlapping (touching is fine); and
    // every arena starts at or above exchange_limit and ends within tile SRAM (at or below
    // TARN21_DATA_LIMIT).
    [[nodiscard]] Result<void> validate() const;

    bool operator==(const CompilerOptions&) const = default;
};

// Per-tile lists of the allocations already placed, in creation order. Lookup only.
using TileAllocations = std::unordered_map<std::uint16_t, std::vector<Allocation>>;

// Returns the layout of `tensor` on a machine of `tile_count` tiles: tiles 0 .. n-1 with
// n = one per started KiB of data, clamped to 1 .. tile_count (a tensor whose byte size
// overflows a machine word takes every tile); sharding Columns for rank-2 weights, Heads
// above rank 2, Rows for rank 2, Replicated otherwise; alignment 16.
Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count);

// Returns the bytes of one tile's share: the tensor's byte size divided by the layout's
// tile count, rounded up; nullopt when the byte size overflows or the layout has no tiles.
std::optional<std::size_t> local_bytes(const Tensor& tensor, const Layout& layout);

// Returns the worker contexts a kernel producing `tensor` uses: 6 from 96 elements, else 1.
std::uint8_t worker_count(const Tensor& tensor);

// Returns the kernel name of an operation kind ("matmul", "add", "mul", "reshape",
// "transpose", "layer_norm", "softmax", "gelu").
std::string_view operation_name(const OpKind& kind);

// Returns the schedule of `graph` for the machine described by `options`, or the first
// failure: the graph's validate() error, Graph "invalid compiler options", a refused
// exchange phase ("multiple sends target one tensor region in an epoch"), Graph
// "tensor {name} size overflow" for a share beyond 32 bits, or the plan_memory() error.
Result<Schedule> compile(const Graph& graph, const CompilerOptions& options);

// Returns the allocations of a compiled graph: one Home allocation per tensor share in the
// data arenas (tensor order, then layout tile order), then one ExchangeStaging allocation
// per received share in the exchange window (phase order, then transfer order). Home
// storage lives from the producing compute phase to one past its last reader (to the end
// for outputs, and always at least one phase, so that a share nobody reads is still never
// overwritten while it is being written); staging storage lives during its exchange phase.
// Fails with Graph errors when `layouts` or `phases` do not fit `graph`, and passes on
// allocate_region() failures.
Result<std::vector<Allocation>> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                            std::span<const Phase> phases,
                                            const CompilerOptions& options);

// Places `size` bytes for `tensor` on `tile` at the lowest `alignment`-aligned address of
// the first arena (in order) where no allocation of that tile with an overlapping lifetime
// shares a byte, and appends the allocation to `allocations` and `by_tile[tile]`. Fails
// with Memory "address overflow" when a candidate's end leaves 32 bits, and with Memory
// "tile {tile} has no arena for {size} bytes allocating {label}" when no arena has room.
Result<void> allocate_region(std::vector<Allocation>& allocations, TileAllocations& by_tile,
                             TensorId tensor, std::uint16_t tile, std::uint32_t size,
                             std::size_t live_from, std::size_t live_until,
                             std::uint32_t alignment, AllocationKind kind,
                             std::span<const MemoryArena> arenas, std::string_view label);

std::ostream& operator<<(std::ostream& out, const CompilerOptions& options);

}  // namespace tarn
