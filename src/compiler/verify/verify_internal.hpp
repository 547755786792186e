// The pieces of verify_schedule. Everything a hazard can involve lies on one tile (a write
// and what it clobbers, a read and the storage it resolves to), so the schedule is first
// bucketed by tile and each tile is then walked alone, its allocations, transfers and
// commands side by side in memory. Hazards carry a key that puts them back into the order of
// one walk over the phases, whichever tile found them and in whatever order tiles ran.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "compiler/verify/active_intervals.hpp"
#include "tarn/lowering.hpp"
#include "tarn/schedule.hpp"
#include "tarn/verify.hpp"

namespace tarn::verify {

inline constexpr std::size_t NO_PHASE = static_cast<std::size_t>(-1);

// One allocation of a tile, copied out of the schedule so that a tile's allocations lie
// together. Within a tile an allocation is named by its local number: its rank in list
// order among the tile's allocations (32 bits hold it: 2^32 allocations of one tile would
// not fit in memory).
struct TileAllocation {
    std::size_t tensor{};
    std::size_t live_from{};
    std::size_t live_until{};
    // The exchange phase that fills a staging allocation; 0 for Home.
    std::size_t staging_phase{};
    std::uint32_t address{};
    std::uint32_t size{};
    bool staging{};

    [[nodiscard]] bool is_home() const { return !staging; }
    [[nodiscard]] std::uint64_t end() const { return std::uint64_t{address} + size; }
    [[nodiscard]] bool live_at(std::size_t phase) const {
        return live_from <= phase && phase < live_until;
    }
};

enum class ItemRole : std::uint8_t { Send, Receive, Command };

// A transfer seen from one of its two tiles, or a compute command, on the tile it concerns.
struct TileItem {
    // The transfer's tensor, or the command's output.
    std::size_t tensor{};
    const KernelCommand* command{};
    std::size_t phase{};
    // The transfer's or command's position in its phase.
    std::size_t index{};
    std::uint32_t bytes{};
    // The transfer's other tile.
    std::uint16_t peer{};
    ItemRole role{};
    // The transfer repeats a (tensor, destination) of its phase.
    bool duplicate{};
};

// The schedule cut up by tile. Every transfer and command has an ordinal: its place in
// schedule order, phases one after the other (phase p's items have the ordinals
// phase_begin[p] .. phase_begin[p + 1]). Tile t owns the allocations at
// positions[allocation_begin[t] .. allocation_begin[t + 1]) (list order) and the items
// items[item_begin[t] .. item_begin[t + 1]) (ordinals, increasing; a transfer is an item of
// both its tiles). Only transfers that can be resolved (both tiles in range, a real copy)
// and commands on tiles in range are bucketed. A tile gathers its records from the
// schedule when it is walked, so only these references are ever held for the whole card.
struct TileBuckets {
    std::vector<std::size_t> allocation_begin;
    std::vector<std::size_t> positions;
    std::vector<std::size_t> item_begin;
    std::vector<std::size_t> items;
    std::vector<std::size_t> phase_begin;
    // Per ordinal: a transfer repeating a (tensor, destination) of its phase.
    std::vector<bool> duplicate;

    [[nodiscard]] std::span<const std::size_t> positions_of(std::size_t tile) const;
    [[nodiscard]] std::span<const std::size_t> items_of(std::size_t tile) const;
};

// Where a hazard falls in the one walk over the phases: structure problems of the
// allocation list come first (in list order, keyed apart); then by phase, in a phase the
// transfers and commands in order, then the writes' clobbers, then the writes' collisions
// with the phase's reads. `part` orders the hazards of one transfer found on different
// tiles; `sequence` orders what one tile (or the bucketing) found under one prefix.
struct HazardKey {
    std::size_t phase{};
    std::uint8_t section{};
    std::size_t item{};
    std::uint8_t part{};
    std::size_t sequence{};
    auto operator<=>(const HazardKey&) const = default;
};

inline constexpr std::uint8_t SECTION_WALK = 0;
inline constexpr std::uint8_t SECTION_WRITES = 1;
inline constexpr std::uint8_t SECTION_READS = 2;

// The parts of one transfer, in the order the walk reports them.
inline constexpr std::uint8_t PART_ITEM = 0;         // its tiles and size, by the bucketing
inline constexpr std::uint8_t PART_DESTINATION = 1;  // a repeated send; its size
inline constexpr std::uint8_t PART_SOURCE = 2;       // the copy it reads
inline constexpr std::uint8_t PART_LANDING = 3;      // the staging it fills

struct KeyedHazard {
    HazardKey key;
    Hazard hazard;
};

// Collects hazards up to a cap. The walk of one tile produces its hazards in key order, so
// a tile that has as many as the whole result may hold can stop.
class HazardSink {
  public:
    explicit HazardSink(std::size_t cap) : cap_(cap) {}
    [[nodiscard]] bool full() const { return hazards_.size() >= cap_; }
    // Returns how many more hazards it takes.
    [[nodiscard]] std::size_t room() const { return cap_ - std::min(cap_, hazards_.size()); }
    void add(HazardKey key, Hazard hazard) {
        if (!full()) {
            key.sequence = sequence_++;
            hazards_.push_back({key, std::move(hazard)});
        }
    }
    std::vector<KeyedHazard> take() { return std::move(hazards_); }

  private:
    std::size_t cap_;
    std::size_t sequence_{0};
    std::vector<KeyedHazard> hazards_;
};

// Builds a hazard field by field; designated initialisers would have to spell out every
// optional field to stay warning-free.
class HazardBuilder {
  public:
    HazardBuilder(HazardKind kind, std::uint16_t tile, std::optional<std::size_t> phase,
                  HazardSubject subject) {
        hazard_.kind = kind;
        hazard_.tile = tile;
        hazard_.phase = phase;
        hazard_.subject = subject;
    }
    HazardBuilder& peer(std::uint16_t tile) {
        hazard_.peer_tile = tile;
        return *this;
    }
    HazardBuilder& other(HazardSubject subject) {
        hazard_.other = subject;
        return *this;
    }
    HazardBuilder& detail(std::uint64_t value) {
        hazard_.detail = value;
        return *this;
    }
    operator Hazard() const { return hazard_; }  // NOLINT(google-explicit-constructor)

  private:
    Hazard hazard_;
};

inline HazardSubject tensor_only(TensorId tensor) {
    HazardSubject subject;
    subject.tensor = tensor;
    return subject;
}

// Buckets the allocations, transfers and commands of `schedule` by tile and marks repeated
// sends. Transfers and commands naming a tile beyond the schedule and transfers that copy
// nothing are reported to `sink` instead (their hazards key under PART_ITEM). With
// `in_pieces` the schedule is cut into pieces bucketed side by side; the result is the same.
TileBuckets bucket_by_tile(const Schedule& schedule, HazardSink& sink, bool in_pieces);

// Replaces `allocations` by the records of `tile`'s allocations, in list order.
void gather_allocations(const Schedule& schedule, const TileBuckets& buckets, std::size_t tile,
                        std::vector<TileAllocation>& allocations);

// Replaces `items` by the records of `tile`'s items, in schedule order.
void gather_items(const Schedule& schedule, const TileBuckets& buckets, std::size_t tile,
                  std::vector<TileItem>& items);

// A tile's allocations of each tensor in list order, as AllocationIndex chains them. An
// open-addressing table keyed by tensor holds each chain's place in one array of local
// numbers; both are filled in two passes over the allocations, so a tile pays no sort and a
// lookup costs one probe where a search over thousands of tensors would cost a dozen
// dependent loads.
class TensorIndex {
  public:
    void build(std::span<const TileAllocation> allocations);

    // Returns the local numbers of the allocations of `tensor`, increasing.
    [[nodiscard]] std::span<const std::uint32_t> at(std::size_t tensor) const {
        const Slot& slot = slots_[find(tensor)];
        return std::span(locals_).subspan(slot.first, slot.count);
    }
    [[nodiscard]] std::span<const TileAllocation> allocations() const { return allocations_; }

  private:
    // count 0 marks a free slot: every tensor in the table has an allocation.
    struct Slot {
        std::size_t tensor{};
        std::uint32_t first{};
        std::uint32_t count{};
    };

    // Returns the slot holding `tensor`, or the free slot where it would go.
    [[nodiscard]] std::size_t find(std::size_t tensor) const {
        const std::size_t mask = slots_.size() - 1;
        // Multiplicative hashing: the top bits of the product mix every bit of the id.
        std::size_t slot = static_cast<std::size_t>((tensor * 0x9E3779B97F4A7C15ull) >> shift_);
        while (slots_[slot].count != 0 && slots_[slot].tensor != tensor) {
            slot = (slot + 1) & mask;
        }
        return slot;
    }

    std::span<const TileAllocation> allocations_;
    std::vector<Slot> slots_ = std::vector<Slot>(2);
    int shift_{63};
    // Every chain, one after the other.
    std::vector<std::uint32_t> locals_;
    // The slot of each local number, kept between the two passes of build.
    std::vector<std::uint32_t> slot_of_;
};

// The lowering's address rules on one tile, answering with local numbers (NO_ALLOCATION
// when there is none). They must pick exactly what the lowering picks: a hazard in an
// allocation the lowering never touches is no hazard, and the other way round.

// The allocation an exchange phase `phase` reads `tensor` from: a staging copy of an
// earlier phase live at `phase`, else the first Home copy, else a copy received in this
// same phase (a relay).
std::size_t transfer_source(const TensorIndex& index, std::size_t phase, std::size_t tensor);

// The first staging allocation of `tensor` filled by exchange phase `phase`.
std::size_t staging_for(const TensorIndex& index, std::size_t phase, std::size_t tensor);

// The allocation a compute command in `phase` reads input `tensor` from: the first staging
// copy with live_from < phase <= live_until, else the first Home copy.
std::size_t compute_input(const TensorIndex& index, std::size_t phase, std::size_t tensor);

// The Home allocation of `tensor` that a command in `phase` writes (or reads without a
// staged copy). The lowering takes the first Home allocation's address whatever its
// lifetime; when that one is not live in `phase` but a later Home allocation of the tensor
// at the same address is (a buffer given a fresh allocation every time it is refilled),
// the access is to that one. Otherwise the first.
std::size_t first_home(const TensorIndex& index, std::size_t tensor, std::size_t phase);

// What a tile's Home allocations are to each other, by local number.
struct HomeClasses {
    // A read-only window: a Home allocation that is not `written`, whose first byte lies
    // inside another Home allocation of the same tile with an overlapping lifetime that
    // does not lie wholly inside it and is not a window itself.
    std::vector<bool> windows;
    // A Home allocation sharing a byte with another Home allocation of its tile, whatever
    // their lifetimes: only such pairs can be a view and its container.
    std::vector<bool> overlapping;
};

// Scratch space of classify_homes, kept across tiles.
struct HomeScratch {
    std::vector<std::uint32_t> homes;
    std::vector<std::uint32_t> by_start;
    std::vector<std::uint32_t> by_end;
    std::vector<bool> starts_inside;
    std::vector<Interval> lifetimes;
    std::vector<std::size_t> lifetime_slot;
    ActiveIntervals by_lifetime;
};

// Classifies the non-empty Home allocations of one tile into `classes` (resized to the
// tile's allocations).
void classify_homes(std::span<const TileAllocation> allocations, const std::vector<bool>& written,
                    HomeClasses& classes, HomeScratch& scratch);

}  // namespace tarn::verify
