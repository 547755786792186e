// A schedule decoded as a caller would hand it to an appending operation, and the inputs
// that caller places in it.
//
// The parent holds a few empty compute and exchange phases and Home allocations with every
// kind of lifetime: resident, ended inside the parent, starting late, outliving the parent
// by a few phases. Storage live at the same time never shares bytes, and what lies in the
// areas every kernel uses at fixed addresses (the exchange window, the interleaved element)
// ends with the parent: that is the contract of appending. Nothing in the parent writes, so
// it verifies clean whatever it holds, and any hazard after an append is the append's own.
//
// Inputs (row shards, blocks) go into the parent the same way, as fresh resident tensors.
// Now and then the decoder breaks the contract on purpose (an input over live storage or
// naming a tensor without storage, tensor numbers near overflow); such a parent is marked
// not `sound`, and only the promises that hold for any input are checked on it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <vector>

#include "fuzz_input.hpp"
#include "schedule_checks.hpp"
#include "tarn/memory.hpp"
#include "tarn/rowwise.hpp"
#include "tarn/schedule.hpp"

namespace tarn::fuzz {

struct ParentSchedule {
    Schedule schedule;
    // The next fresh tensor number.
    std::size_t next_tensor{};
    // False once the decoder broke the caller's contract.
    bool sound{true};

    // Returns true when `a` shares no byte with storage of its tile live at the same time.
    [[nodiscard]] bool fits(const Allocation& a) const {
        return std::none_of(
            schedule.allocations.begin(), schedule.allocations.end(), [&](const Allocation& b) {
                return a.tile == b.tile && a.address < b.end() && b.address < a.end() &&
                       lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until);
            });
    }

    // Adds Home storage of `bytes` on `tile` for a fresh tensor (resident unless a lifetime
    // is given), at the decoded
    // address or, when that one is taken, the first free 32-byte boundary above 0x88000;
    // returns the allocation. Sometimes it keeps a taken address and marks the parent
    // unsound.
    const Allocation& place_input(FuzzInput& in, std::uint16_t tile, std::uint32_t bytes,
                                  std::size_t live_from = 0,
                                  std::size_t live_until = LIVE_FOREVER) {
        Allocation a{
            TensorId{next_tensor}, tile, input_address(in, bytes), bytes, live_from, live_until,
            AllocationKind::Home{}};
        if (!fits(a) && !in.one_in(16)) {
            a.address = 0x88000;
            while (!fits(a) && a.end() + 32 <= TARN21_DATA_LIMIT) {
                a.address += 32;
            }
        }
        sound = sound && fits(a) && a.end() <= TARN21_DATA_LIMIT;
        bump_tensor();
        schedule.allocations.push_back(a);
        return schedule.allocations.back();
    }

    void bump_tensor() {
        if (next_tensor == std::numeric_limits<std::size_t>::max()) {
            sound = false;
        } else {
            ++next_tensor;
        }
    }

  private:
    std::uint32_t input_address(FuzzInput& in, std::uint32_t bytes) {
        if (in.one_in(32)) {
            return in.next<std::uint32_t>();
        }
        // Mostly ordinary high memory, sometimes ordinary low memory.
        const bool low = in.one_in(4);
        const std::uint32_t base = low ? 0x60000 : 0x88000;
        const std::uint32_t limit = low ? 0x80000 : TARN21_DATA_LIMIT;
        const std::uint32_t slots = bytes >= limit - base ? 0 : (limit - base - bytes) / 32;
        return base + 32 * in.in_range<std::uint32_t>(0, std::min<std::uint32_t>(slots, 0x2fff));
    }
};

// Returns a parent of `tile_count` tiles (a few of them busy) with up to four phases and
// up to a dozen allocations.
inline ParentSchedule decode_parent(FuzzInput& in, std::uint16_t tile_count) {
    ParentSchedule parent;
    Schedule& schedule = parent.schedule;
    schedule.tile_count = tile_count;
    const std::size_t phases = in.in_range<std::size_t>(0, 4);
    for (std::size_t p = 0; p < phases; ++p) {
        if (in.one_in(4)) {
            schedule.phases.emplace_back(Phase::Exchange{});
        } else {
            schedule.phases.emplace_back(Phase::Compute{OpId{p}, {}});
        }
    }
    if (in.one_in(32)) {
        // Tensor numbers near the top, so that renumbering an appended plan overflows.
        parent.next_tensor =
            std::numeric_limits<std::size_t>::max() - in.in_range<std::size_t>(0, 64);
    } else {
        parent.next_tensor = in.in_range<std::size_t>(0, 8);
    }
    if (tile_count == 0) {
        return parent;
    }
    const std::uint16_t busy = std::min<std::uint16_t>(tile_count, 16);
    const std::size_t count = in.in_range<std::size_t>(0, 12);
    for (std::size_t i = 0; i < count; ++i) {
        Allocation a{TensorId{parent.next_tensor},
                     in.in_range<std::uint16_t>(0, busy - 1),
                     0,
                     8 * in.in_range<std::uint32_t>(1, 512),
                     0,
                     LIVE_FOREVER,
                     AllocationKind::Home{}};
        // Ordinary high and low memory, the exchange window, the interleaved element.
        constexpr MemoryArena REGIONS[] = {
            {0x88000, TARN21_DATA_LIMIT},
            {0x60000, 0x80000},
            {TARN21_EXCHANGE_WINDOW_BASE, TARN21_EXCHANGE_WINDOW_LIMIT},
            {TARN21_INTERLEAVED_MEMORY_BASE, TARN21_INTERLEAVED_MEMORY_LIMIT}};
        const MemoryArena region = REGIONS[in.in_range<std::size_t>(0, 3)];
        a.address = region.base +
                    8 * in.in_range<std::uint32_t>(0, (region.limit - region.base - a.size) / 8);
        const bool fixed_area = region.base == TARN21_EXCHANGE_WINDOW_BASE ||
                                region.base == TARN21_INTERLEAVED_MEMORY_BASE;
        switch (fixed_area ? 1 : in.in_range<std::uint8_t>(0, 3)) {
            case 0:
                break;
            case 1:
                // Ended inside the parent (possibly before it starts).
                a.live_from = in.in_range<std::size_t>(0, phases);
                a.live_until = in.in_range<std::size_t>(a.live_from, phases);
                break;
            case 2:
                a.live_from = in.in_range<std::size_t>(0, phases + 1);
                break;
            default:
                // Outliving the parent by a few phases.
                a.live_from = in.in_range<std::size_t>(0, phases);
                a.live_until = a.live_from + in.in_range<std::size_t>(1, 4);
                break;
        }
        if (parent.fits(a)) {
            parent.bump_tensor();
            schedule.allocations.push_back(a);
        }
    }
    return parent;
}

// Row ranges [start, start + rows) over `total` rows: mostly the balanced split with the
// longer shards first, sometimes cut at random points, reversed, or with a gap or an
// overlap that the operations must notice.
inline std::vector<std::pair<std::uint16_t, std::uint16_t>> decode_row_split(
    FuzzInput& in, std::uint16_t total, std::uint16_t most_parts) {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> split;
    if (total == 0) {
        return split;
    }
    const auto parts = in.in_range<std::uint16_t>(1, std::min(total, most_parts));
    std::vector<std::uint16_t> rows(parts, static_cast<std::uint16_t>(total / parts));
    for (std::uint16_t i = 0; i < total % parts; ++i) {
        ++rows[i];
    }
    if (in.one_in(4)) {
        // Move rows between neighbours at random; shards stay non-empty.
        for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
            const std::uint16_t moved = in.in_range<std::uint16_t>(0, rows[i] - 1);
            rows[i] = static_cast<std::uint16_t>(rows[i] - moved);
            rows[i + 1] = static_cast<std::uint16_t>(rows[i + 1] + moved);
        }
    }
    std::uint16_t start = 0;
    for (std::uint16_t r : rows) {
        split.emplace_back(start, r);
        start = static_cast<std::uint16_t>(start + r);
    }
    if (in.one_in(8)) {
        std::reverse(split.begin(), split.end());
    }
    if (in.one_in(16)) {
        auto& [first_start, first_rows] = split[in.in_range<std::size_t>(0, split.size() - 1)];
        if (in.boolean()) {
            first_start = static_cast<std::uint16_t>(first_start + 1);
        } else {
            first_rows = static_cast<std::uint16_t>(first_rows + 1);
        }
    }
    return split;
}

// Places an activation of `columns` FP16 columns cut as `split` into the parent: one shard
// per range on a decoded tile (sometimes one the parent does not have), each a fresh
// resident tensor holding rows x columns x 2 bytes, or with `panels` the whole 16-column
// panels an A16 producer lays the rows out in.
inline std::vector<RowShardPlacement> place_row_shards(
    FuzzInput& in, ParentSchedule& parent,
    const std::vector<std::pair<std::uint16_t, std::uint16_t>>& split, std::uint16_t columns,
    bool panels = false) {
    const std::uint16_t tiles = std::min<std::uint16_t>(parent.schedule.tile_count, 16);
    std::vector<RowShardPlacement> shards;
    for (const auto& [row_start, rows] : split) {
        std::uint16_t tile = 0;
        if (tiles == 0 || in.one_in(64)) {
            tile = static_cast<std::uint16_t>(parent.schedule.tile_count +
                                              in.in_range<std::uint16_t>(0, 2));
            parent.sound = false;
        } else {
            tile = in.in_range<std::uint16_t>(0, tiles - 1);
        }
        const std::uint32_t bytes = panels ? std::uint32_t{rows} * 32 * ((columns + 15u) / 16)
                                           : std::uint32_t{rows} * columns * 2;
        const Allocation& a = parent.place_input(in, tile, bytes);
        shards.push_back(RowShardPlacement{tile, row_start, rows, columns, a.tensor, a.address});
    }
    return shards;
}

// Runs an appending operation twice on copies of the parent: both runs agree; a failure
// leaves the schedule as it was; a success on a sound parent gives a sound schedule.
// Returns the schedule after the first run. With TARN_FUZZ_VERBOSE set in the environment,
// prints the parent and the schedule after the append.
template <class Append>
Schedule check_append(const ParentSchedule& parent, Append&& append) {
    Schedule schedule = parent.schedule;
    const auto result = append(schedule);
    Schedule again = parent.schedule;
    FUZZ_CHECK(append(again) == result);
    FUZZ_CHECK(again == schedule);
    if (std::getenv("TARN_FUZZ_VERBOSE") != nullptr) {
        std::ostringstream shown;
        shown << "parent (" << (parent.sound ? "sound" : "contract broken") << "):\n"
              << parent.schedule << "\nafter:\n"
              << schedule;
        std::fprintf(stderr, "%s\n", shown.str().c_str());
    }
    if (!result) {
        FUZZ_CHECK(schedule == parent.schedule);
        return schedule;
    }
    if (parent.sound) {
        require_sound(schedule);
    }
    return schedule;
}

// An arena bound: common ones, any 8-byte boundary of SRAM, or anything.
inline std::uint32_t bound(FuzzInput& in, std::uint32_t usual) {
    switch (in.in_range<std::uint8_t>(0, 7)) {
        case 0:
            return in.next<std::uint32_t>();
        case 1:
            return 8 * in.in_range<std::uint32_t>(0x50000 / 8, 0xe8000 / 8);
        case 2:
            return 0xc0000;
        default:
            return usual;
    }
}

// One to three arenas, rarely none.
inline std::vector<MemoryArena> arenas(FuzzInput& in) {
    std::vector<MemoryArena> result(in.in_range<std::size_t>(in.one_in(16) ? 0 : 1, 3));
    for (MemoryArena& arena : result) {
        arena.base = bound(in, 0x88000);
        arena.limit = bound(in, 0xe8000);
    }
    return result;
}

// A policy built the checked way for the card, or from arbitrary arenas, with any tile
// assignment.
inline MemoryPolicy policy(FuzzInput& in, std::size_t allocations) {
    MemoryPolicy result;
    result.resident_tile_assignment = ResidentTileAssignment::Balanced{};
    if (in.boolean()) {
        constexpr Tarn21MemoryRegion REGIONS[] = {Tarn21MemoryRegion::OrdinaryHigh,
                                                  Tarn21MemoryRegion::OrdinaryLow,
                                                  Tarn21MemoryRegion::Interleaved};
        std::vector<Tarn21MemoryRegion> resident(in.in_range<std::size_t>(1, 2));
        for (auto& region : resident) {
            region = REGIONS[in.in_range<std::size_t>(0, 2)];
        }
        std::vector<Tarn21MemoryRegion> transient(in.in_range<std::size_t>(1, 2));
        for (auto& region : transient) {
            region = REGIONS[in.in_range<std::size_t>(0, 2)];
        }
        const std::uint32_t low = in.boolean() ? 0x60000 : bound(in, 0x58000);
        if (auto checked = MemoryPolicy::tarn21(low, bound(in, 0xe8000), resident, transient)) {
            result = *checked;
        }
    }
    if (result.resident.empty()) {
        result.resident = arenas(in);
        result.transient = arenas(in);
    }
    switch (in.in_range<std::uint8_t>(0, 3)) {
        case 0:
            result.resident_tile_assignment = ResidentTileAssignment::Fixed{};
            break;
        case 1:
            result.resident_tile_assignment = ResidentTileAssignment::WindowBalanced{
                in.in_range<std::size_t>(0, allocations + 1)};
            break;
        default:
            break;
    }
    return result;
}

}  // namespace tarn::fuzz
