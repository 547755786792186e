// TARN21 tile SRAM: fixed boundaries, arenas, regions and memory policies.
//
// Every tile has one SRAM address space: ordinary low memory below 0x80000, the
// interleaved memory element 0x80000..0x88000 (GEMM accumulators, attention scores) and
// ordinary high memory from 0x88000 up to at most 0xe8000. Incoming exchange data can only
// land in the exchange window 0x50000..0x58000. Allocators receive their address ranges as
// MemoryArena lists, tried in order; appending planners receive a MemoryPolicy that says
// which arenas hold resident and which transient storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <variant>
#include <vector>

#include "tarn/error.hpp"

namespace tarn {

inline constexpr std::uint32_t TARN21_INTERLEAVED_MEMORY_BASE = 0x80000;
inline constexpr std::uint32_t TARN21_INTERLEAVED_MEMORY_LIMIT = 0x88000;
// The highest allocatable data limit of a tile.
inline constexpr std::uint32_t TARN21_DATA_LIMIT = 0xe8000;
// The only range the receive instructions can address.
inline constexpr std::uint32_t TARN21_EXCHANGE_WINDOW_BASE = 0x50000;
inline constexpr std::uint32_t TARN21_EXCHANGE_WINDOW_LIMIT = 0x58000;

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
    // arena with base >= limit.
    [[nodiscard]] Result<void> validate() const;

    bool operator==(const MemoryPolicy&) const = default;
};

std::ostream& operator<<(std::ostream& out, const MemoryArena& arena);
std::ostream& operator<<(std::ostream& out, Tarn21MemoryRegion region);
std::ostream& operator<<(std::ostream& out, const ResidentTileAssignment& assignment);
std::ostream& operator<<(std::ostream& out, const MemoryPolicy& policy);

}  // namespace tarn
