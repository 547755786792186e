// The tile allocators on arbitrary allocation lists, checked byte by byte.
//
// Every allocation, window and arena lies in one small stretch of the 32-bit address
// space (at 0, inside the exchange window, or at the very top where ends reach 2^32), so
// a bitmap of that stretch is an exact oracle: the searches must return the lowest (Low)
// or highest (High) aligned free block of the first window with room, the exhaustion
// message must count the live bytes and the largest gap, the snapshot must cover exactly
// the live bytes, and carving must record each block and leave a failed list untouched.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "tarn/memory.hpp"

namespace {

using tarn::Allocation;
using tarn::MemoryArena;
using tarn::MemoryConstraint;
using tarn::MemoryPlacement;
using tarn::OccupiedInterval;
using tarn::OccupiedList;
using tarn::fuzz::FuzzInput;

constexpr std::uint32_t SPACE = 0x400;  // bytes the oracle tracks from the origin
constexpr std::uint32_t ORIGINS[] = {0x0, 0x50000, 0xFFFFFC00};

struct Request {
    std::uint16_t tile{};
    std::uint32_t size{};
    std::size_t live_from{};
    std::size_t live_until{};
    std::uint32_t alignment{};
    MemoryPlacement placement{};
};

// Which bytes of the tracked stretch are live for one tile and lifetime, with prefix sums
// so that "is [a, b) free" costs two reads.
class LiveBytes {
  public:
    LiveBytes(std::uint32_t origin, const std::vector<Allocation>& allocations,
              const Request& request)
        : origin_(origin), live_(SPACE, false) {
        for (const Allocation& a : allocations) {
            if (a.tile == request.tile &&
                tarn::lifetimes_overlap(request.live_from, request.live_until, a.live_from,
                                        a.live_until)) {
                mark(a.address, a.end());
            }
        }
    }

    void mark(std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t byte = std::max<std::uint64_t>(from, origin_);
             byte < to && byte < std::uint64_t{origin_} + SPACE; ++byte) {
            live_[byte - origin_] = true;
        }
        prefix_.clear();
    }

    [[nodiscard]] bool live(std::uint64_t byte) const { return live_[byte - origin_]; }

    // Returns true when no byte of [from, to) is live; both lie in the tracked stretch.
    bool free(std::uint64_t from, std::uint64_t to) {
        if (prefix_.empty()) {
            prefix_.assign(SPACE + 1, 0);
            for (std::uint32_t i = 0; i < SPACE; ++i) {
                prefix_[i + 1] = prefix_[i] + (live_[i] ? 1u : 0u);
            }
        }
        return prefix_[to - origin_] == prefix_[from - origin_];
    }

  private:
    std::uint32_t origin_;
    std::vector<bool> live_;
    std::vector<std::uint32_t> prefix_;
};

// Returns the lowest or highest aligned free block of [base, limit), trying every one.
std::optional<std::uint32_t> oracle(LiveBytes& live, std::uint32_t base, std::uint32_t limit,
                                    std::uint32_t size, std::uint32_t alignment,
                                    MemoryPlacement placement) {
    std::optional<std::uint32_t> found;
    const std::uint64_t first = (std::uint64_t{base} + alignment - 1) / alignment * alignment;
    for (std::uint64_t a = first; a + size <= limit; a += alignment) {
        if (live.free(a, a + size)) {
            found = static_cast<std::uint32_t>(a);
            if (placement == MemoryPlacement::Low) {
                break;
            }
        }
    }
    return found;
}

std::optional<std::uint32_t> arenas_oracle(LiveBytes& live, const std::vector<MemoryArena>& arenas,
                                           const Request& r) {
    for (const MemoryArena& arena : arenas) {
        if (auto a = oracle(live, arena.base, arena.limit, r.size, r.alignment, r.placement)) {
            return a;
        }
    }
    return std::nullopt;
}

bool power_of_two(std::uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

class Decoder {
  public:
    explicit Decoder(FuzzInput& in) : in_(in), origin_(ORIGINS[in.in_range<std::size_t>(0, 2)]) {}

    [[nodiscard]] std::uint32_t origin() const { return origin_; }

    // An offset into the tracked stretch, as an absolute address.
    std::uint32_t address() { return origin_ + in_.in_range<std::uint32_t>(0, SPACE - 1); }

    std::size_t live_until(std::size_t from) {
        switch (in_.in_range<std::uint8_t>(0, 3)) {
            case 0:
                return tarn::LIVE_FOREVER;
            case 1:
                return in_.in_range<std::size_t>(0, 8);  // possibly empty or inverted
            default:
                return from + in_.in_range<std::size_t>(1, 4);
        }
    }

    std::vector<Allocation> allocations(std::uint16_t tiles) {
        std::vector<Allocation> list(in_.in_range<std::size_t>(0, 16));
        for (Allocation& a : list) {
            a.tensor = tarn::TensorId{in_.in_range<std::size_t>(0, 3)};
            a.tile = in_.in_range<std::uint16_t>(0, tiles);  // one tile beyond the count
            a.address = address();
            // Up to the whole stretch, sometimes far past the top of the address space.
            a.size =
                in_.one_in(16) ? in_.next<std::uint32_t>() : in_.in_range<std::uint32_t>(0, SPACE);
            a.live_from = in_.in_range<std::size_t>(0, 6);
            a.live_until = live_until(a.live_from);
            if (in_.one_in(4)) {
                a.kind = tarn::AllocationKind::ExchangeStaging{in_.in_range<std::size_t>(0, 6)};
            }
        }
        return list;
    }

    Request request(std::uint16_t tiles) {
        Request r;
        r.tile = in_.in_range<std::uint16_t>(0, tiles);
        r.size =
            in_.one_in(32) ? in_.next<std::uint32_t>() : in_.in_range<std::uint32_t>(0, SPACE / 2);
        r.live_from = in_.in_range<std::size_t>(0, 6);
        r.live_until = live_until(r.live_from);
        r.alignment = in_.one_in(16) ? in_.next<std::uint32_t>()
                                     : std::uint32_t{1} << in_.in_range<std::uint32_t>(0, 10);
        r.placement = in_.boolean() ? MemoryPlacement::High : MemoryPlacement::Low;
        return r;
    }

    // A window [base, limit) inside the stretch; sometimes empty or inverted.
    std::pair<std::uint32_t, std::uint32_t> window() {
        const std::uint32_t base = address();
        if (in_.one_in(8)) {
            return {base, address()};
        }
        const std::uint32_t room = origin_ + (SPACE - 1) - base;
        return {base, base + in_.in_range<std::uint32_t>(1, room)};
    }

    std::vector<MemoryArena> arenas() {
        std::vector<MemoryArena> list(in_.in_range<std::size_t>(0, 3));
        for (MemoryArena& arena : list) {
            auto [base, limit] = window();
            arena = {base, limit};
        }
        return list;
    }

    // `list` with up to three empty intervals inserted where their starts sort.
    OccupiedList with_empty_intervals(OccupiedList list) {
        const std::size_t count = in_.in_range<std::size_t>(0, 3);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t at = address();
            auto position =
                std::find_if(list.begin(), list.end(),
                             [at](const OccupiedInterval& iv) { return iv.start > at; });
            list.insert(position, {at, at});
        }
        return list;
    }

    FuzzInput& in() { return in_; }

  private:
    FuzzInput& in_;
    std::uint32_t origin_;
};

void check_find_free_region(Decoder& d, const std::vector<Allocation>& allocations,
                            const Request& r) {
    auto [base, limit] = d.window();
    const MemoryConstraint constraint{base, limit, r.alignment, r.placement};
    const auto actual =
        tarn::find_free_region(allocations, r.tile, r.size, r.live_from, r.live_until, constraint);
    const bool valid = r.size > 0 && r.live_from < r.live_until && power_of_two(r.alignment) &&
                       base < limit && limit - base >= r.size;
    if (!valid) {
        FUZZ_CHECK(!actual &&
                   actual.error() == tarn::CompileError::memory("invalid allocation constraint"));
        return;
    }
    LiveBytes live(d.origin(), allocations, r);
    if (auto expected = oracle(live, base, limit, r.size, r.alignment, r.placement)) {
        FUZZ_CHECK(actual && *actual == *expected);
        return;
    }
    std::uint64_t live_count = 0;
    std::uint32_t gap = 0;
    std::uint32_t largest_gap = 0;
    for (std::uint64_t byte = base; byte < limit; ++byte) {
        gap = live.live(byte) ? 0 : gap + 1;
        live_count += live.live(byte) ? 1u : 0u;
        largest_gap = std::max(largest_gap, gap);
    }
    const std::string message = fmt::format(
        "no {}-byte region for tile {} in 0x{:x}..0x{:x}: {} live bytes, {}-byte largest gap",
        r.size, r.tile, base, limit, live_count, largest_gap);
    FUZZ_CHECK(!actual && actual.error() == tarn::CompileError::memory(message));
}

void check_find_free_region_in_arenas(Decoder& d, const std::vector<Allocation>& allocations,
                                      const Request& r) {
    const std::vector<MemoryArena> arenas = d.arenas();
    const auto actual = tarn::find_free_region_in_arenas(
        allocations, r.tile, r.size, r.live_from, r.live_until, arenas, r.alignment, r.placement);
    if (arenas.empty()) {
        FUZZ_CHECK(!actual && actual.error() ==
                                  tarn::CompileError::memory("allocation requires an SRAM arena"));
        return;
    }
    const bool valid =
        r.size > 0 && power_of_two(r.alignment) &&
        std::all_of(arenas.begin(), arenas.end(), [](const MemoryArena& a) { return a.usable(); });
    if (!valid) {
        FUZZ_CHECK(!actual &&
                   actual.error() == tarn::CompileError::memory("invalid SRAM arena allocation"));
        return;
    }
    LiveBytes live(d.origin(), allocations, r);
    if (auto expected = arenas_oracle(live, arenas, r)) {
        FUZZ_CHECK(actual && *actual == *expected);
    } else {
        FUZZ_CHECK(!actual &&
                   actual.error() == tarn::CompileError::memory(fmt::format(
                                         "no arena can hold a {}-byte SRAM allocation", r.size)));
    }
}

// The snapshot lists exactly the live bytes of each tile inside the window, merged, and
// merging it again with empty intervals mixed in changes nothing.
void check_snapshot(Decoder& d, const std::vector<Allocation>& allocations, std::uint16_t tiles,
                    Request r) {
    auto [base, limit] = d.window();
    const tarn::OccupiedSnapshot snapshot = tarn::occupied_intervals_by_tile(
        allocations, tiles, r.live_from, r.live_until, base, limit);
    FUZZ_CHECK(snapshot.size() == tiles);
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
        r.tile = tile;
        LiveBytes live(d.origin(), allocations, r);
        LiveBytes listed(d.origin(), {}, r);
        const OccupiedList& list = snapshot[tile];
        for (std::size_t i = 0; i < list.size(); ++i) {
            FUZZ_CHECK(list[i].start < list[i].end);
            FUZZ_CHECK(i == 0 || list[i - 1].end < list[i].start);
            FUZZ_CHECK(list[i].start >= d.origin() && list[i].end - d.origin() <= SPACE);
            listed.mark(list[i].start, list[i].end);
        }
        for (std::uint64_t byte = d.origin(); byte < std::uint64_t{d.origin()} + SPACE; ++byte) {
            const bool inside = byte >= base && byte < limit;
            FUZZ_CHECK(listed.live(byte) == (live.live(byte) && inside));
        }
    }
    tarn::OccupiedSnapshot mixed = snapshot;
    for (OccupiedList& list : mixed) {
        list = d.with_empty_intervals(list);
    }
    tarn::merge_occupied_intervals(mixed);
    FUZZ_CHECK(mixed == snapshot);
}

// Carves up to four blocks from one snapshot list (empty intervals mixed in), each against
// the oracle on the bytes live so far.
void check_carving(Decoder& d, const std::vector<Allocation>& allocations, std::uint16_t tiles,
                   const Request& r) {
    const bool arenas_form = d.in().boolean();
    const std::vector<MemoryArena> arenas = arenas_form ? d.arenas() : std::vector<MemoryArena>{};
    auto [base, limit] = d.window();
    const MemoryConstraint constraint{base, limit, r.alignment, r.placement};
    if (r.tile >= tiles) {
        return;  // the snapshot has no list for it
    }
    // The arena form searches the whole list; the window form only its window.
    const std::uint32_t top = d.origin() + (SPACE - 1);
    OccupiedList list = d.with_empty_intervals(tarn::occupied_intervals_by_tile(
        allocations, tiles, r.live_from, r.live_until, arenas_form ? d.origin() : base,
        arenas_form ? top : limit)[r.tile]);
    LiveBytes live(d.origin(), allocations, r);
    if (arenas_form) {
        // Bytes beyond the snapshot's window are not in the list, so not live for it either.
        live = LiveBytes(d.origin(), {}, r);
        for (const OccupiedInterval& interval : list) {
            live.mark(interval.start, interval.end);
        }
    }
    for (int block = 0; block < 4; ++block) {
        const OccupiedList before = list;
        std::optional<std::uint32_t> expected;
        tarn::Result<std::uint32_t> actual = 0u;
        if (arenas_form) {
            actual =
                tarn::allocate_from_occupied_arenas(list, r.size, arenas, r.alignment, r.placement);
            const bool valid = r.size > 0 && !arenas.empty() && power_of_two(r.alignment) &&
                               std::all_of(arenas.begin(), arenas.end(),
                                           [](const MemoryArena& a) { return a.usable(); });
            if (!valid) {
                FUZZ_CHECK(!actual && actual.error() == tarn::CompileError::memory(
                                                            "invalid SRAM arena allocation"));
                FUZZ_CHECK(list == before);
                return;
            }
            expected = arenas_oracle(live, arenas, r);
        } else {
            actual = tarn::allocate_from_occupied(list, r.size, constraint);
            if (r.size == 0 || !power_of_two(r.alignment)) {
                FUZZ_CHECK(!actual && actual.error() == tarn::CompileError::memory(
                                                            "invalid allocation constraint"));
                FUZZ_CHECK(list == before);
                return;
            }
            expected = base < limit ? oracle(live, base, limit, r.size, r.alignment, r.placement)
                                    : std::nullopt;
        }
        if (!expected) {
            FUZZ_CHECK(!actual);
            FUZZ_CHECK(list == before);
            return;
        }
        FUZZ_CHECK(actual && *actual == *expected);
        // Recorded: the list without its empty intervals plus the block, ends ascending.
        OccupiedList recorded = before;
        std::erase_if(recorded, [](const OccupiedInterval& i) { return i.start >= i.end; });
        recorded.insert(std::find_if(recorded.begin(), recorded.end(),
                                     [&](const OccupiedInterval& i) { return i.start >= *actual; }),
                        OccupiedInterval{*actual, *actual + r.size});
        FUZZ_CHECK(list == recorded);
        for (std::size_t i = 1; i < list.size(); ++i) {
            FUZZ_CHECK(list[i - 1].end <= list[i].start);
        }
        live.mark(*actual, std::uint64_t{*actual} + r.size);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in({data, size});
    Decoder d(in);
    const auto tiles = in.in_range<std::uint16_t>(0, 3);
    const std::vector<Allocation> allocations = d.allocations(tiles);
    for (int query = 0; query < 4 && !in.empty(); ++query) {
        const Request r = d.request(tiles);
        switch (in.in_range<std::uint8_t>(0, 3)) {
            case 0:
                check_find_free_region(d, allocations, r);
                break;
            case 1:
                check_find_free_region_in_arenas(d, allocations, r);
                break;
            case 2:
                check_snapshot(d, allocations, tiles, r);
                break;
            default:
                check_carving(d, allocations, tiles, r);
                break;
        }
    }
    return 0;
}
