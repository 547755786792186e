// What the composing GEMM planners share: the arenas' span, occupancy bookkeeping that
// keeps interval lists sorted and merged, the exchange window every kernel stages in,
// per-tile staging cursors and the next free tensor number of a schedule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tarn/error.hpp"
#include "tarn/memory.hpp"
#include "tarn/schedule.hpp"

namespace tarn::gemm_detail {

// The smallest base and the largest limit of a set of arenas.
struct ArenaSpan {
    std::uint32_t base{};
    std::uint32_t limit{};
};

// Returns the span of `first` followed by `second`, or nullopt when both are empty.
std::optional<ArenaSpan> arena_span(std::span<const MemoryArena> first,
                                    std::span<const MemoryArena> second = {});

// Inserts `interval` into the sorted, merged list and merges it with every interval it
// overlaps or touches, so the list stays sorted, disjoint and merged. Other allocators
// search these lists with binary searches that rely on exactly that.
void insert_merged(OccupiedList& list, OccupiedInterval interval);

// Marks the exchange window, clipped to [base, limit), as occupied on every tile of
// `occupied` and merges the lists. Kernels stage incoming data there at fixed addresses
// while the blocks they read and write are live, so no block may be placed there.
void reserve_exchange_window(OccupiedSnapshot& occupied, std::uint32_t base, std::uint32_t limit);

// Returns 1 + the largest tensor among the schedule's allocations, 1 without any, or
// nullopt when that does not fit a machine word.
std::optional<std::size_t> next_tensor_after(const Schedule& schedule);

// Starts every Home allocation of `allocations` whose tensor is in `left_tensors` at
// `live_from`; the composer passes only the appended tail of a schedule.
void set_left_start(std::span<Allocation> allocations,
                    const std::unordered_set<TensorId>& left_tensors, std::size_t live_from);

// Hands out staging addresses per tile upward from the bottom of the exchange window, each
// block starting on a 32-byte boundary.
class StagingCursors {
  public:
    // `overflow` is the Memory message for an end beyond 32 bits; `exhausted` the Memory
    // message, with one {} for the tile, for a block ending past the exchange window.
    StagingCursors(std::uint16_t tile_count, std::string_view overflow, std::string_view exhausted);

    // Returns the address of the next `bytes` on `tile` (below the cursor count).
    Result<std::uint32_t> take(std::uint16_t tile, std::uint32_t bytes);

  private:
    std::vector<std::uint32_t> cursors_;
    std::string_view overflow_;
    std::string_view exhausted_;
};

}  // namespace tarn::gemm_detail
