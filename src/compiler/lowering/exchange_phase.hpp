// The steps of lowering one exchange phase, in the order Schedule::lower_exchanges runs
// them: staging availability across phases, grouping of transfers, conflict colouring,
// ordering of colour classes into slots, and encoding of the slots into tile streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarn/error.hpp"
#include "tarn/exchange/program_builder.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/lowering.hpp"
#include "tarn/schedule.hpp"

namespace tarn::lowering {

// Which staged copies received in earlier exchange phases are usable as sources in one
// phase. It asks the index rather than carrying a running set from phase to phase, so
// every phase can be lowered on its own, in any order and on any worker.
class StagingAvailability {
  public:
    StagingAvailability(const AllocationIndex& index, std::size_t phase) noexcept
        : index_(index), phase_(phase) {}

    // Returns true when `location` has something to send from before the phase began: a
    // Home copy, or a staged copy filled by an earlier exchange phase that is live in this
    // phase (its exchange phase has ended, whatever live_from says, and its lifetime holds
    // the phase).
    [[nodiscard]] bool usable_before(const TensorLocation& location) const noexcept;

  private:
    const AllocationIndex& index_;
    std::size_t phase_;
};

// The positions of the staging allocations each exchange phase fills, bucketed by phase
// in list order; staging phases at or past the phase count fill nothing.
class StagingBuckets {
  public:
    StagingBuckets(std::span<const Allocation> allocations, std::size_t phase_count);
    [[nodiscard]] std::span<const std::size_t> of(std::size_t phase) const;

  private:
    std::vector<std::size_t> begin_;
    std::vector<std::size_t> positions_;
};

// Where one exchange phase lands each tensor on each tile: the first staging allocation
// (in list order) of that tensor on that tile filled by the phase. Sorted by tensor, then
// tile, so the destinations of a group, which ascend, are found in one merged walk.
class PhaseStagings {
  public:
    struct Entry {
        std::size_t tensor{};
        std::uint16_t tile{};
        std::uint32_t address{};
    };

    // Indexes the allocations at `positions` (one phase's bucket).
    PhaseStagings(std::span<const Allocation> allocations, std::span<const std::size_t> positions);
    // Returns the entries of `tensor`, ascending by tile.
    [[nodiscard]] std::span<const Entry> of(TensorId tensor) const;

  private:
    std::vector<Entry> entries_;
};

// One source sending one tensor of one size to one or more destinations.
struct PendingGroup {
    std::uint16_t source{};
    TensorId tensor;
    std::uint32_t bytes{};
    // Ascending, no repeats.
    std::vector<std::uint16_t> destinations;
    bool operator==(const PendingGroup&) const = default;
};

// Returns where `group`'s data is read on its source tile in exchange phase `phase`. A
// location usable before the phase began (an earlier staged copy live now, else a Home
// copy) sends that copy; only a tile that has nothing else forwards the copy it receives
// earlier in this same phase. Fails with Memory "missing source allocation for tensor {} on
// tile {}". The emulator moves bytes from exactly this address.
Result<std::uint32_t> source_address(std::size_t phase, const PendingGroup& group,
                                     const AllocationIndex& index);

// Returns the transfers coalesced by (source, tensor, bytes) in order of first appearance.
// Fails with validate_transfers' error, or Graph "exchange transfer tile {} exceeds tile
// count {}" for a tile at or beyond the schedule's `tile_count`.
Result<std::vector<PendingGroup>> group_transfers(std::span<const Transfer> transfers,
                                                  std::size_t tile_count);

// Returns the colour classes (group indexes in group order, class c holding colour c) of
// the saturation-first greedy colouring of the groups' conflict graph: two groups conflict
// when they share a tile in any role.
Result<std::vector<std::vector<std::size_t>>> colour_groups(std::span<const PendingGroup> groups);

// Returns the colour classes in slot order: repeatedly the first class whose every source
// is ready (staged before the phase, received in an earlier slot, or a Home copy); when no
// class is wholly ready, the ready groups of the first class that has any. Fails with Graph
// "exchange phase {} staging dependencies contain a cycle or missing source: {}" when no
// remaining group is ready.
Result<std::vector<std::vector<std::size_t>>> order_slots(
    std::size_t phase, std::span<const PendingGroup> groups,
    std::vector<std::vector<std::size_t>> classes, const StagingAvailability& available_before);

// Returns the lowered record of exchange phase `phase` from its slots: plans per group,
// rows placed one slot after another on one timeline, streams padded to the horizon. Every
// group's tiles are below `tile_count`. Each encoded group's destination list moves into
// its lowered record, so `groups` is left without them. `builders` is scratch kept by the
// caller from phase to phase (one list per worker): a card-wide phase builds a stream for
// every tile, and reusing their storage spares an allocation and a free per tile and phase.
Result<LoweredExchangePhase> encode_slots(std::size_t phase, std::span<PendingGroup> groups,
                                          std::span<const std::vector<std::size_t>> slots,
                                          const AllocationIndex& index,
                                          const PhaseStagings& stagings,
                                          const exchange::Topology& topology,
                                          std::size_t tile_count,
                                          std::vector<exchange::PlanProgramBuilder>& builders);

}  // namespace tarn::lowering
