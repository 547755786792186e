// Choosing and applying the tile rotation of an appended GEMM.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <limits>
#include <tuple>

#include "compiler/gemm/compose/compose_support.hpp"
#include "compiler/model/side_by_side.hpp"
#include "tarn/gemm_compose.hpp"

namespace tarn {

namespace {

// Sums of squared 64-bit loads over up to 65535 tiles need 128 bits.
__extension__ typedef unsigned __int128 Uint128;

// Rotations scored per task: each costs one pass over the child's tiles at most.
constexpr std::size_t ROTATION_GRAIN = 64;

}  // namespace

std::uint16_t choose_resident_tile_rotation_in_arenas(
    const Schedule& parent, std::span<const BlockPlacement> child_resident,
    std::uint32_t element_bytes, std::span<const MemoryArena> arenas,
    std::size_t allocation_start) {
    const std::size_t tile_count = parent.tile_count;
    if (tile_count == 0) {
        return 0;
    }
    const gemm_detail::ArenaSpan span =
        gemm_detail::arena_span(arenas).value_or(gemm_detail::ArenaSpan{});
    const std::span<const Allocation> counted =
        std::span<const Allocation>(parent.allocations)
            .subspan(std::min(allocation_start, parent.allocations.size()));
    const OccupiedSnapshot occupied = occupied_intervals_by_tile(
        counted, parent.tile_count, 0, LIVE_FOREVER, span.base, span.limit);

    std::vector<std::uint64_t> parent_bytes(tile_count, 0);
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
        for (const OccupiedInterval& interval : occupied[tile]) {
            for (const MemoryArena& arena : arenas) {
                const std::uint32_t start = std::max(interval.start, arena.base);
                const std::uint32_t end = std::min(interval.end, arena.limit);
                if (start < end) {
                    parent_bytes[tile] += end - start;
                }
            }
        }
    }
    std::vector<std::uint64_t> child_bytes(tile_count, 0);
    for (const BlockPlacement& block : child_resident) {
        // A block beyond the parent's tiles lands on none of them whatever the rotation.
        if (block.tile < tile_count) {
            child_bytes[block.tile] += std::uint64_t{block.rows} * block.columns * element_bytes;
        }
    }
    // Only tiles that receive child bytes change with the rotation; the others contribute
    // their parent load to every key alike.
    std::vector<std::size_t> child_tiles;
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
        if (child_bytes[tile] != 0) {
            child_tiles.push_back(tile);
        }
    }
    std::uint64_t parent_maximum = 0;
    Uint128 parent_squared = 0;
    for (const std::uint64_t bytes : parent_bytes) {
        parent_maximum = std::max(parent_maximum, bytes);
        parent_squared += static_cast<Uint128>(bytes) * bytes;
    }

    // Rotations are scored independently, so ranges of them are searched side by side and
    // the best keys compared; keys end in the rotation, so the least is unique and the
    // result does not depend on how the range was split.
    using Key = std::tuple<std::uint64_t, Uint128, std::size_t>;
    constexpr Key NONE{std::numeric_limits<std::uint64_t>::max(), ~Uint128{0},
                       std::numeric_limits<std::size_t>::max()};
    // Returns the least of `best` and the keys of `rotations`.
    const auto search = [&](const tbb::blocked_range<std::size_t>& rotations, Key best) {
        bool found = best != NONE;
        for (std::size_t rotation = rotations.begin(); rotation != rotations.end(); ++rotation) {
            std::uint64_t maximum = parent_maximum;
            Uint128 squared = parent_squared;
            // The maximum only grows tile by tile, so a rotation is dropped as soon as it
            // exceeds the best one's: the maximum decides first.
            bool beaten = false;
            for (const std::size_t source : child_tiles) {
                // Both below tile_count: one subtraction wraps the sum.
                std::size_t target = source + rotation;
                if (target >= tile_count) {
                    target -= tile_count;
                }
                const std::uint64_t before = parent_bytes[target];
                const std::uint64_t load = before + child_bytes[source];
                maximum = std::max(maximum, load);
                if (found && maximum > std::get<0>(best)) {
                    beaten = true;
                    break;
                }
                squared +=
                    static_cast<Uint128>(load) * load - static_cast<Uint128>(before) * before;
            }
            if (beaten) {
                continue;
            }
            const Key key = std::make_tuple(maximum, squared, rotation);
            if (!found || key < best) {
                best = key;
                found = true;
            }
        }
        return best;
    };
    const Key best = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, tile_count, ROTATION_GRAIN), NONE,
        [&](const tbb::blocked_range<std::size_t>& rotations, const Key& so_far) {
            return search(rotations, so_far);
        },
        [](const Key& left, const Key& right) { return std::min(left, right); });
    // The rotation is below tile_count, itself a 16-bit value.
    return static_cast<std::uint16_t>(std::get<2>(best));
}

Result<void> rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation) {
    const std::uint32_t tile_count = plan.schedule.tile_count;
    if (rotation == 0 || tile_count == 0) {
        return {};
    }
    const auto rotate = [&](std::uint16_t tile) {
        return static_cast<std::uint16_t>((std::uint32_t{tile} + rotation) % tile_count);
    };
    // The only failure comes first, so a failing rotation changes nothing.
    std::map<std::uint16_t, std::uint32_t> peak_sram;
    for (const auto& [tile, peak] : plan.schedule.peak_sram) {
        if (!peak_sram.emplace(rotate(tile), peak).second) {
            return graph_error("GEMM tile rotation produced duplicate peak SRAM entries");
        }
    }
    plan.schedule.peak_sram = std::move(peak_sram);
    for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
        for (BlockPlacement& block : *blocks) {
            block.tile = rotate(block.tile);
        }
    }
    detail::edit_side_by_side(
        plan.schedule, [&](Allocation& allocation) { allocation.tile = rotate(allocation.tile); },
        [&](Phase& phase) {
            if (auto* compute = phase.compute()) {
                for (KernelCommand& command : compute->commands) {
                    command.tile = rotate(command.tile);
                }
            } else if (auto* exchange = phase.exchange()) {
                for (Transfer& transfer : exchange->transfers) {
                    transfer.source_tile = rotate(transfer.source_tile);
                    transfer.destination_tile = rotate(transfer.destination_tile);
                }
            }
        });
    return {};
}

}  // namespace tarn
