// The schedule verifier: can this schedule, run as the lowering runs it, read dead bytes or
// overwrite bytes that something still needs?
//
// verify_schedule walks the phases with the lowering's own address rules and returns every
// hazard it finds, up to VerifyOptions::max_hazards, in phase order (structure problems of
// the allocation list first). An empty result means the schedule is sound. Structure
// problems are hazards too, so every schedule, however malformed, gets an answer; the
// checks that depend on a malformed item are skipped for that item only.
//
// The rules, stated once:
//
// Structure. Every allocation, command and transfer names tiles below `tile_count`; every
// allocation ends inside SRAM (at most `sram_limit`, no 32-bit wrap); every ExchangeStaging
// allocation lies inside the exchange window and names an exchange phase of the schedule;
// every transfer moves at most MAX_TRANSFER_WORDS words, is neither a send to its own tile
// nor empty, and no phase sends one tensor twice into one destination.
//
// Writes. An exchange phase p fills, for each transfer, the first ExchangeStaging allocation
// of the tensor on the destination tile whose staging phase is p (the transfer's bytes from
// its address). A compute command in phase p writes its output's first Home allocation on
// its tile. These are the only writes: the verifier does not model what the host loads.
//
// Reads. A transfer in phase p reads its source tile's copy the way the lowering picks it: a
// staging copy of an earlier exchange phase live at p, else the Home copy, else (a relay) a
// copy received earlier in the same phase. A compute command in phase p reads each input
// from the first staging copy with live_from < p <= live_until, else from the Home copy.
//
// Wherever the lowering takes "the Home copy" it takes the first Home allocation's address
// whatever its lifetime; when that one is not live at p but a later Home allocation of the
// tensor on the tile, at the same address, is (a buffer given a fresh allocation every time
// it is refilled), the access is to that later one.
//
// Holding data. A Home allocation holds its tensor while live (live_from <= p < live_until).
// A staging copy holds it from the exchange phase that fills it through the phase that reads
// it: it must be filled by a transfer of its staging phase, not after the read (in the same
// phase only for a relay), and live_from <= p <= live_until. Every read must resolve to an
// allocation that holds data at its phase ("dead read"); every write must go to one that is
// live at its phase ("dead write").
//
// Clobbering. A write in phase p must not touch the bytes of another allocation that is
// protected at p: a Home allocation while live, a staging copy from live_from through
// live_until inclusive; nor bytes that phase p reads from another allocation ("clobber").
// Two allocations written in the same phase must not share a byte ("write conflict"). An
// allocation may be read and written by the same phase (a kernel updating in place).
//
// Views. A Home allocation lying wholly inside another Home allocation of the same tile,
// with its lifetime inside the container's (an empty lifetime always is), is a view of it:
// writing the view fills part of the container, so a view and its container never clobber
// each other, and a view also holds data while one of its containers is live (a sender's
// empty-lifetime view of an accumulator is read while the accumulator lives); only the
// reads of the same phase guard a container's bytes against its views. The lifetime
// condition keeps storage that merely lies inside a later, larger allocation (a head output
// under the gather destination that overwrites it) from passing as a view. Staging
// allocations are never views nor containers.
//
// Read-only windows. A Home allocation that no write targets, whose first byte lies inside
// another Home allocation B of the same tile with an overlapping lifetime, B not lying wholly
// inside it and B not a window itself, is a read-only window onto B, such as a kernel's view
// of whole 16-column panels that may reach past the end of the shard it reads. A window owns
// no bytes: it never clobbers and is never clobbered, so its reach past B is no hazard, and
// a read through it holds data only while it is live and some Home allocation that is not a
// window and contains its first byte is live. Nor does its reach make what lies there a
// window: a shard packed right after another starts inside the other's view, not inside
// storage. Like every read, a read through a window must not be overwritten in its own
// phase. The price: an input that nothing writes, placed so that it starts inside other
// storage, is read as a window onto that storage, and inputs that nothing writes are never
// reported as overlapping each other (the verifier sees no load that could collide).
//
// Growth: O(n log n) in allocations, transfers and commands. Every read and write, and
// everything it can clobber, lies on one tile, so the schedule is cut up by tile and each
// tile is walked through the phases alone (tiles in parallel on large schedules; the
// hazards and their order never depend on how many workers there are). A tile's
// allocations are indexed by tensor for the address rules and by address for the sweep;
// every write queries only the allocations protected (or read) at its phase, never
// comparing a tile's allocations pairwise.
#pragma once

#include <fmt/ostream.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/graph.hpp"
#include "tarn/lowering.hpp"
#include "tarn/memory.hpp"
#include "tarn/schedule.hpp"

namespace tarn {

enum class HazardKind {
    // Structure.
    TileOutOfRange,
    OutsideSram,
    StagingOutsideWindow,
    StagingPhaseInvalid,
    InvalidTransfer,
    DuplicateSend,
    TransferTooLarge,
    // Resolution.
    MissingSource,
    SourceTooSmall,
    MissingStaging,
    StagingTooSmall,
    MissingInput,
    MissingOutput,
    // Data.
    DeadRead,
    DeadWrite,
    Clobber,
    WriteConflict,
};

// Returns the kind's display name ("write conflict", "dead read", ...).
std::string_view hazard_kind_name(HazardKind kind) noexcept;

// SRAM bytes [begin, end), widened so that a range running past 32 bits is representable.
struct ByteRange {
    std::uint64_t begin{};
    std::uint64_t end{};
    bool operator==(const ByteRange&) const = default;
};

// One party to a hazard: a tensor, the bytes involved and, when the hazard concerns one,
// the position of its allocation in Schedule::allocations.
struct HazardSubject {
    TensorId tensor;
    ByteRange bytes;
    std::size_t allocation{NO_ALLOCATION};
    bool operator==(const HazardSubject&) const = default;
};

struct Hazard {
    HazardKind kind{};
    // The tile whose memory or command is at fault (a transfer's source for source hazards,
    // its destination for staging hazards).
    std::uint16_t tile{};
    // A transfer's other tile: its destination for source hazards, else its source.
    std::optional<std::uint16_t> peer_tile;
    // The phase of the read or write; none for a malformed allocation.
    std::optional<std::size_t> phase;
    // The reader, writer or malformed item (for a write, the bytes it writes).
    HazardSubject subject;
    // The allocation clobbered or written too; the staging or source that is too small.
    std::optional<HazardSubject> other;
    // A number the kind explains: the tile count, the limit crossed, the bytes a transfer
    // moves, the phase a lifetime or staging names. 0 when the kind has none.
    std::uint64_t detail{};
    bool operator==(const Hazard&) const = default;
};

struct VerifyOptions {
    // Allocations must end at or below this address.
    std::uint32_t sram_limit{TARN21_DATA_LIMIT};
    // Incoming exchange data can only land in [exchange_base, exchange_limit).
    std::uint32_t exchange_base{TARN21_EXCHANGE_WINDOW_BASE};
    std::uint32_t exchange_limit{TARN21_EXCHANGE_WINDOW_LIMIT};
    // At most this many hazards are returned, the first ones in the order above; a tile's
    // walk stops once it has found them.
    std::size_t max_hazards{256};
    bool operator==(const VerifyOptions&) const = default;
};

// Returns the hazards of `schedule` (rules above), at most options.max_hazards of them, in
// a deterministic order; empty when the schedule is sound.
[[nodiscard]] std::vector<Hazard> verify_schedule(const Schedule& schedule,
                                                  const VerifyOptions& options = {});

// Returns the one-line display text of a hazard, e.g. "phase 1, tile 2: write conflict:
// tensor 4 [0x50000, 0x50040) and tensor 5 [0x50000, 0x50040) are both written".
std::string to_string(const Hazard& hazard);

std::ostream& operator<<(std::ostream& out, HazardKind kind);
std::ostream& operator<<(std::ostream& out, const ByteRange& range);
std::ostream& operator<<(std::ostream& out, const Hazard& hazard);

}  // namespace tarn

template <>
struct fmt::formatter<tarn::Hazard> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<tarn::HazardKind> : fmt::ostream_formatter {};
