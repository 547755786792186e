// TARN21 tile SRAM: fixed boundaries, arenas, regions and memory policies.
//
// Every tile has one SRAM address space: ordinary low memory below 0x80000, the
// interleaved memory element 0x80000..0x88000 (GEMM accumulators, attention scores) and
// ordinary high memory from 0x88000 up to at most 0xe8000 (a limit above it is refused
// everywhere; see data_limit_within_sram). Incoming exchange data can only land in the
// exchange window 0x50000..0x58000. Allocators receive their address ranges as
// MemoryArena lists, tried in order; appending planners receive a MemoryPolicy that says
// which arenas hold resident and which transient storage.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <variant>
#include <vector>

#include "tarn/error.hpp"
#include "tarn/schedule.hpp"

namespace tarn {

inline constexpr std::uint32_t TARN21_INTERLEAVED_MEMORY_BASE = 0x80000;
inline constexpr std::uint32_t TARN21_INTERLEAVED_MEMORY_LIMIT = 0x88000;
// The highest allocatable data limit of a tile.
inline constexpr std::uint32_t TARN21_DATA_LIMIT = 0xe8000;
// The only range the receive instructions can address.
inline constexpr std::uint32_t TARN21_EXCHANGE_WINDOW_BASE = 0x50000;
inline constexpr std::uint32_t TARN21_EXCHANGE_WINDOW_LIMIT = 0x58000;

// The data-limit rule, the same for every planner and composer: a data limit (or arena
// limit) above TARN21_DATA_LIMIT is refused with an error, never quietly capped. There is
// no SRAM past it, and a caller who names a larger limit has miscounted the memory it
// plans for; a cap would hand back a plan sized for memory the caller does not expect.
// Every entry point that takes a data limit or an arena list asks this one question.
[[nodiscard]] constexpr bool data_limit_within_sram(std::uint32_t data_limit) noexcept {
    return data_limit <= TARN21_DATA_LIMIT;
}

// The SRAM bytes [base, limit); usable when base < limit.
struct MemoryArena {
    std::uint32_t base{};
    std::uint32_t limit{};

    [[nodiscard]] constexpr bool usable() const { return base < limit; }
    bool operator==(const MemoryArena&) const = default;
};

enum class Tarn21MemoryRegion { OrdinaryLow, Interleaved, OrdinaryHigh };

// Returns the arena of `region`: OrdinaryLow is ordinary_low_base..0x80000, Interleaved
// 0x80000..0x88000, OrdinaryHigh 0x88000..data_limit.
constexpr MemoryArena arena(Tarn21MemoryRegion region, std::uint32_t ordinary_low_base,
                            std::uint32_t data_limit) noexcept {
    switch (region) {
        case Tarn21MemoryRegion::OrdinaryLow:
            return {ordinary_low_base, TARN21_INTERLEAVED_MEMORY_BASE};
        case Tarn21MemoryRegion::Interleaved:
            return {TARN21_INTERLEAVED_MEMORY_BASE, TARN21_INTERLEAVED_MEMORY_LIMIT};
        case Tarn21MemoryRegion::OrdinaryHigh:
            break;
    }
    return {TARN21_INTERLEAVED_MEMORY_LIMIT, data_limit};
}

// Returns true exactly when `regions` is non-empty and names no region twice.
bool unique_tarn21_regions(std::span<const Tarn21MemoryRegion> regions) noexcept;

// How an appending planner spreads resident storage over tiles.
struct ResidentTileAssignment {
    // Rotate the appended plan's tiles to minimise per-tile resident load, counting all
    // existing allocations.
    struct Balanced {
        bool operator==(const Balanced&) const = default;
    };
    // Keep the tiles as planned.
    struct Fixed {
        bool operator==(const Fixed&) const = default;
    };
    // As Balanced, counting only existing allocations from `allocation_start` on.
    struct WindowBalanced {
        std::size_t allocation_start{};
        bool operator==(const WindowBalanced&) const = default;
    };
    using Variant = std::variant<Balanced, Fixed, WindowBalanced>;

    ResidentTileAssignment() = default;
    ResidentTileAssignment(Balanced v) : value(v) {}        // NOLINT(google-explicit-constructor)
    ResidentTileAssignment(Fixed v) : value(v) {}           // NOLINT(google-explicit-constructor)
    ResidentTileAssignment(WindowBalanced v) : value(v) {}  // NOLINT(google-explicit-constructor)

    Variant value;
    bool operator==(const ResidentTileAssignment&) const = default;
};

struct MemoryPolicy {
    std::vector<MemoryArena> resident;
    std::vector<MemoryArena> transient;
    ResidentTileAssignment resident_tile_assignment;

    // Returns the checked policy whose resident and transient arenas are the regions of
    // the two orders, Balanced. Fails with Memory "invalid allocatable TARN21 SRAM bounds"
    // unless ordinary_low_base < 0x80000, 0x88000 < data_limit <= 0xe8000 and both orders
    // are non-empty without repeats.
    static Result<MemoryPolicy> tarn21(std::uint32_t ordinary_low_base, std::uint32_t data_limit,
                                       std::span<const Tarn21MemoryRegion> resident_order,
                                       std::span<const Tarn21MemoryRegion> transient_order);

    // Fails with Memory "invalid tile-memory policy" when either list is empty or holds an
    // arena with base >= limit or one ending past tile SRAM (TARN21_DATA_LIMIT).
    [[nodiscard]] Result<void> validate() const;

    bool operator==(const MemoryPolicy&) const = default;
};

std::ostream& operator<<(std::ostream& out, const MemoryArena& arena);
std::ostream& operator<<(std::ostream& out, Tarn21MemoryRegion region);
std::ostream& operator<<(std::ostream& out, const ResidentTileAssignment& assignment);
std::ostream& operator<<(std::ostream& out, const MemoryPolicy& policy);

// ---------------------------------------------------------------------------------------
// Free-region search and occupied-interval allocation.
//
// Planners that append to a schedule place new storage on a tile around every allocation
// that is live at the same time. Both searches and both carving functions only compute an
// address (the carving functions also record it in the caller's occupied list); creating
// the Allocation is the caller's job. An address returned for a window [base, limit)
// always lies with its whole block inside that window, is a multiple of the alignment and
// shares no byte with an occupied interval. Low takes the lowest such address, High the
// highest. Arena lists are tried in order: the first arena with room wins, whatever the
// placement.

// Search direction of a placement.
enum class MemoryPlacement { Low, High };

// An address window [base, limit) with an absolute power-of-two alignment.
struct MemoryConstraint {
    std::uint32_t base{};
    std::uint32_t limit{};
    std::uint32_t alignment{};
    MemoryPlacement placement{MemoryPlacement::Low};
    bool operator==(const MemoryConstraint&) const = default;
};

// Returns the lowest (Low) or highest (High) aligned address in the constraint's window
// whose `size` bytes touch no byte that an allocation on `tile` holds during
// [live_from, live_until). Fails with Memory "invalid allocation constraint" for size 0,
// an empty lifetime, an alignment that is not a power of two, base >= limit or a window
// smaller than size, and with Memory "no {size}-byte region for tile {tile} in
// 0x{base}..0x{limit}: {live} live bytes, {gap}-byte largest gap" when nothing fits.
Result<std::uint32_t> find_free_region(std::span<const Allocation> allocations,
                                       std::uint16_t tile, std::uint32_t size,
                                       std::size_t live_from, std::size_t live_until,
                                       const MemoryConstraint& constraint);

// Returns the address that allocate_from_occupied_arenas picks for `size` bytes on `tile`
// against the allocations live during [live_from, live_until). Fails with Memory
// "allocation requires an SRAM arena" for an empty arena list, otherwise as
// allocate_from_occupied_arenas does.
Result<std::uint32_t> find_free_region_in_arenas(std::span<const Allocation> allocations,
                                                 std::uint16_t tile, std::uint32_t size,
                                                 std::size_t live_from, std::size_t live_until,
                                                 std::span<const MemoryArena> arenas,
                                                 std::uint32_t alignment,
                                                 MemoryPlacement placement);

// Occupied bytes [start, end) of one tile.
struct OccupiedInterval {
    std::uint32_t start{};
    std::uint32_t end{};
    auto operator<=>(const OccupiedInterval&) const = default;
};

// One tile's occupied intervals. Normalised: sorted by start and pairwise disjoint
// (touching neighbours allowed; an empty interval holds no byte and may sit anywhere). The
// snapshot functions also merge touching neighbours and drop empty intervals; the carving
// functions drop empty intervals when they record a block.
using OccupiedList = std::vector<OccupiedInterval>;
// One OccupiedList per tile, indexed by tile number.
using OccupiedSnapshot = std::vector<OccupiedList>;

// Returns, for each of the `tile_count` tiles, the merged intervals of [base, limit) held
// by allocations live during [live_from, live_until). Allocations on tiles at or above
// tile_count are not part of the snapshot. Runs data-parallel on large inputs; the result
// does not depend on the number of workers.
OccupiedSnapshot occupied_intervals_by_tile(std::span<const Allocation> allocations,
                                            std::uint16_t tile_count, std::size_t live_from,
                                            std::size_t live_until, std::uint32_t base,
                                            std::uint32_t limit);

// Sorts every list of `occupied` by (start, end), merges overlapping or touching intervals
// and drops empty ones, in place.
void merge_occupied_intervals(OccupiedSnapshot& occupied);

// Returns the lowest (Low) or highest (High) aligned address of the constraint's window
// whose `size` bytes miss every interval of the normalised list `occupied`, and records
// the block in `occupied`. Intervals outside the window are ignored. Fails with Memory
// "invalid allocation constraint" for size 0 or an alignment that is not a power of two,
// and with Memory "no {size}-byte region in SRAM arena" when nothing fits; `occupied` is
// unchanged on failure.
Result<std::uint32_t> allocate_from_occupied(OccupiedList& occupied, std::uint32_t size,
                                             const MemoryConstraint& constraint);

// Returns the address allocate_from_occupied picks in the first arena, in array order,
// that can hold `size` bytes, and records the block in `occupied`. A block never spans
// two arenas. Fails with Memory "invalid SRAM arena allocation" for size 0, no arenas, an
// alignment that is not a power of two or an arena with base >= limit, and with Memory
// "no arena can hold a {size}-byte SRAM allocation"; `occupied` is unchanged on failure.
Result<std::uint32_t> allocate_from_occupied_arenas(OccupiedList& occupied, std::uint32_t size,
                                                    std::span<const MemoryArena> arenas,
                                                    std::uint32_t alignment,
                                                    MemoryPlacement placement);

std::ostream& operator<<(std::ostream& out, MemoryPlacement placement);
std::ostream& operator<<(std::ostream& out, const MemoryConstraint& constraint);
std::ostream& operator<<(std::ostream& out, const OccupiedInterval& interval);

}  // namespace tarn
