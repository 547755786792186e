#include <fmt/format.h>

#include "tarn/checked.hpp"
#include "tarn/compile.hpp"

namespace tarn {

namespace {

// Returns the first allocation of `placed`, in creation order, that is live together with
// [live_from, live_until) and shares a byte with [address, end); nullptr when none does.
const Allocation* first_collision(std::span<const Allocation* const> placed,
                                  std::uint32_t address, std::uint32_t end) {
    for (const Allocation* other : placed) {
        if (other->address < end && std::uint64_t{address} < other->end()) {
            return other;
        }
    }
    return nullptr;
}

}  // namespace

Result<void> allocate_region(std::vector<Allocation>& allocations, TileAllocations& by_tile,
                             TensorId tensor, std::uint16_t tile, std::uint32_t size,
                             std::size_t live_from, std::size_t live_until,
                             std::uint32_t alignment, AllocationKind kind,
                             std::span<const MemoryArena> arenas, std::string_view label) {
    std::vector<Allocation>& tile_list = by_tile[tile];
    // Storage whose lifetime does not overlap never blocks a candidate (that is the reuse),
    // so only the overlapping rest is scanned per candidate, still in creation order.
    std::vector<const Allocation*> live;
    for (const Allocation& other : tile_list) {
        if (lifetimes_overlap(other.live_from, other.live_until, live_from, live_until)) {
            live.push_back(&other);
        }
    }

    for (const MemoryArena& arena : arenas) {
        // Alignment is absolute: kernels assume aligned addresses, not aligned offsets.
        std::uint32_t address = align_u32(arena.base, alignment);
        while (address < arena.limit) {
            auto end = checked_add(address, size);
            if (!end) {
                return memory_error("address overflow");
            }
            if (*end > arena.limit) {
                break;
            }
            const Allocation* collision = first_collision(live, address, *end);
            if (collision == nullptr) {
                Allocation allocation{tensor, tile, address, size, live_from, live_until,
                                      std::move(kind)};
                tile_list.push_back(allocation);
                allocations.push_back(std::move(allocation));
                return {};
            }
            // Every address up to the collider's end collides with it too, so the search
            // moves past it; addresses only grow, and align_u32 saturates rather than
            // wrapping, which ends the loop at the top of the address space.
            auto next = narrow<std::uint32_t>(collision->end());
            if (!next) {
                break;
            }
            address = align_u32(*next, alignment);
        }
    }
    return memory_error(
        fmt::format("tile {} has no arena for {} bytes allocating {}", tile, size, label));
}

}  // namespace tarn
