/*
 * Builds the TARN21 tile-memory policy from a choice of regions and address bounds, and writes
 * policies and their parts to streams. MemoryPolicy::tarn21 checks the bounds and the two region
 * orders with unique_tarn21_regions, turns each region into an arena, then runs validate before
 * returning. The stream operators nest: the policy printer calls the arena and assignment
 * printers.
 */
#include <algorithm>

#include "tarn/memory.hpp"

namespace tarn {

// True only for a non-empty list where each of the three regions appears at most once; for example
// {Interleaved, Interleaved} fails on its second entry, and any enumerator value of 3 or more
// fails at once.
bool unique_tarn21_regions(std::span<const Tarn21MemoryRegion> regions) noexcept {
    if (regions.empty()) {
        return false;
    }
    bool seen[3] = {false, false, false};
    for (Tarn21MemoryRegion region : regions) {
        auto index = static_cast<std::size_t>(region);
        if (index >= 3 || seen[index]) {
            return false;
        }
        seen[index] = true;
    }
    return true;
}

Result<MemoryPolicy> MemoryPolicy::tarn21(std::uint32_t ordinary_low_base, std::uint32_t data_limit,
                                          std::span<const Tarn21MemoryRegion> resident_order,
                                          std::span<const Tarn21MemoryRegion> transient_order) {
    // The low base must sit below the interleaved region and the data limit above it, so each
    // region can yield an arena.
    bool bounds_ok = ordinary_low_base < TARN21_INTERLEAVED_MEMORY_BASE &&
                     TARN21_INTERLEAVED_MEMORY_LIMIT < data_limit &&
                     data_limit_within_sram(data_limit);
    if (!bounds_ok || !unique_tarn21_regions(resident_order) ||
        !unique_tarn21_regions(transient_order)) {
        return memory_error("invalid allocatable TARN21 SRAM bounds");
    }
    // Arenas keep the order of the given region lists, and the tile assignment is always Balanced
    // here.
    MemoryPolicy policy;
    for (Tarn21MemoryRegion region : resident_order) {
        policy.resident.push_back(arena(region, ordinary_low_base, data_limit));
    }
    for (Tarn21MemoryRegion region : transient_order) {
        policy.transient.push_back(arena(region, ordinary_low_base, data_limit));
    }
    policy.resident_tile_assignment = ResidentTileAssignment::Balanced{};
    if (auto valid = policy.validate(); !valid) {
        return std::unexpected(valid.error());
    }
    return policy;
}

Result<void> MemoryPolicy::validate() const {
    // An arena past the end of tile SRAM would hand out addresses no tile has.
    auto all_usable = [](const std::vector<MemoryArena>& arenas) {
        return std::all_of(arenas.begin(), arenas.end(), [](const MemoryArena& a) {
            // Each arena must be usable and end within SRAM; both lists must also be non-empty.
            return a.usable() && data_limit_within_sram(a.limit);
        });
    };
    if (resident.empty() || transient.empty() || !all_usable(resident) || !all_usable(transient)) {
        return memory_error("invalid tile-memory policy");
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const MemoryArena& a) {
    return out << "MemoryArena{0x" << std::hex << a.base << "..0x" << a.limit << std::dec << "}";
}

std::ostream& operator<<(std::ostream& out, Tarn21MemoryRegion region) {
    // Indexed by the region's numeric value, so this order follows the enumerators' values.
    constexpr const char* names[] = {"OrdinaryLow", "Interleaved", "OrdinaryHigh"};
    return out << names[static_cast<std::size_t>(region)];
}

std::ostream& operator<<(std::ostream& out, const ResidentTileAssignment& assignment) {
    if (const auto* window =
            std::get_if<ResidentTileAssignment::WindowBalanced>(&assignment.value)) {
        return out << "WindowBalanced{allocation_start: " << window->allocation_start << "}";
    }
    // Any alternative other than WindowBalanced or Fixed prints as Balanced.
    return out << (std::holds_alternative<ResidentTileAssignment::Fixed>(assignment.value)
                       ? "Fixed"
                       : "Balanced");
}

std::ostream& operator<<(std::ostream& out, const MemoryPolicy& policy) {
    out << "MemoryPolicy{resident: [";
    for (std::size_t i = 0; i < policy.resident.size(); ++i) {
        out << (i == 0 ? "" : ", ") << policy.resident[i];
    }
    out << "], transient: [";
    for (std::size_t i = 0; i < policy.transient.size(); ++i) {
        out << (i == 0 ? "" : ", ") << policy.transient[i];
    }
    return out << "], resident_tile_assignment: " << policy.resident_tile_assignment << "}";
}

}  // namespace tarn
