// verify_schedule: the structure checks, then one walk over the phases.
//
// Before the walk, a first pass resolves every write (so that staging copies know whether
// anything fills them and never-written Home allocations can be told apart as read-only
// windows), and every allocation that can be protected gets a place in its tile's
// ActiveIntervals, ordered by address. During the walk an allocation is switched on for the
// phases it is protected in; a write then only meets the allocations protected at that
// phase whose bytes it touches.
#include <algorithm>
#include <unordered_set>

#include "compiler/verify/active_intervals.hpp"
#include "compiler/verify/verify_internal.hpp"
#include "tarn/exchange/error.hpp"
#include "tarn/verify.hpp"

namespace tarn {

namespace {

using verify::ActiveIntervals;
using verify::Interval;

constexpr std::uint64_t MAX_TRANSFER_BYTES = std::uint64_t{exchange::MAX_TRANSFER_WORDS} * 4;
constexpr std::size_t NO_PHASE = static_cast<std::size_t>(-1);

bool live_at(const Allocation& allocation, std::size_t phase) {
    return allocation.live_from <= phase && phase < allocation.live_until;
}

// Returns the first phase in which nothing may rely on the allocation's bytes any more: a
// staging copy is read by the compute phase its lifetime ends at, so it stays protected
// through that phase.
std::size_t protected_until(const Allocation& allocation) {
    if (allocation.kind.is_home() || allocation.live_until == LIVE_FOREVER) {
        return allocation.live_until;
    }
    return allocation.live_until + 1;
}

ByteRange extent(const Allocation& allocation) {
    return {allocation.address, allocation.end()};
}

// Returns true when `inner` is a view of `outer`: both Home, every byte of `inner` inside
// `outer`, and its lifetime inside the container's (an empty one always is). Bytes alone
// would make a gather's destination shard a "container" of the head output it overwrites.
bool view_of(const Allocation& inner, const Allocation& outer) {
    const bool lifetime_inside =
        inner.live_from >= inner.live_until ||
        (outer.live_from <= inner.live_from && inner.live_until <= outer.live_until);
    return inner.kind.is_home() && outer.kind.is_home() && outer.address <= inner.address &&
           inner.end() <= outer.end() && lifetime_inside;
}

HazardSubject subject_of(std::span<const Allocation> allocations, std::size_t position,
                         ByteRange bytes) {
    return {allocations[position].tensor, bytes, position};
}

HazardSubject tensor_only(TensorId tensor) {
    HazardSubject subject;
    subject.tensor = tensor;
    return subject;
}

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

// Collects hazards up to a cap.
class HazardSink {
  public:
    explicit HazardSink(std::size_t cap) : cap_(cap) {}
    [[nodiscard]] bool full() const { return hazards_.size() >= cap_; }
    void add(Hazard hazard) {
        if (!full()) {
            hazards_.push_back(std::move(hazard));
        }
    }
    std::vector<Hazard> take() { return std::move(hazards_); }

  private:
    std::size_t cap_;
    std::vector<Hazard> hazards_;
};

struct PendingWrite {
    std::size_t allocation{};
    ByteRange bytes;
};

struct AllocationPair {
    std::size_t first{};
    std::size_t second{};
    bool operator==(const AllocationPair&) const = default;
};

struct AllocationPairHash {
    std::size_t operator()(const AllocationPair& pair) const noexcept {
        return std::hash<std::size_t>{}(pair.first * 0x9E3779B97F4A7C15ull ^ pair.second);
    }
};

// One allocation's place: its tile's tree and its slot in it.
struct TreeSlot {
    std::uint32_t tile{};
    std::uint32_t slot{};
};

// The tree slots switching at the start of each phase, grouped by phase. Switching works
// on the trees alone, so the sweep never goes back to the allocation list for it.
class PhaseEvents {
  public:
    // Calls for_each(visit) to enumerate (phase, place) pairs twice: once to count and
    // once to fill, so no list of pairs is ever held.
    template <class ForEach>
    PhaseEvents(std::size_t phase_count, ForEach&& for_each) : offsets_(phase_count + 1, 0) {
        for_each([&](std::size_t phase, TreeSlot) { ++offsets_[phase + 1]; });
        for (std::size_t p = 0; p < phase_count; ++p) {
            offsets_[p + 1] += offsets_[p];
        }
        places_.resize(offsets_.back());
        std::vector<std::size_t> cursor(offsets_.begin(), offsets_.end() - 1);
        for_each([&](std::size_t phase, TreeSlot place) { places_[cursor[phase]++] = place; });
    }

    [[nodiscard]] std::span<const TreeSlot> at(std::size_t phase) const {
        return std::span(places_).subspan(offsets_[phase], offsets_[phase + 1] - offsets_[phase]);
    }

  private:
    std::vector<std::size_t> offsets_;
    std::vector<TreeSlot> places_;
};

class Verifier {
  public:
    Verifier(const Schedule& schedule, const VerifyOptions& options)
        : schedule_(schedule),
          options_(options),
          allocations_(schedule.allocations),
          index_(schedule.allocations, schedule.tile_count),
          sink_(options.max_hazards),
          usable_(allocations_.size(), false),
          written_(allocations_.size(), false),
          stamp_(allocations_.size(), NO_PHASE) {}

    std::vector<Hazard> run() {
        check_allocations();
        if (sink_.full()) {
            return sink_.take();
        }
        mark_writes();
        verify::HomeClasses classes =
            verify::classify_homes(allocations_, usable_, written_, schedule_.tile_count);
        windows_ = std::move(classes.windows);
        overlapping_home_ = std::move(classes.overlapping);
        build_protection();
        sweep();
        return sink_.take();
    }

  private:
    void check_allocations() {
        const std::size_t phase_count = schedule_.phases.size();
        for (std::size_t position = 0; position < allocations_.size() && !sink_.full();
             ++position) {
            const Allocation& allocation = allocations_[position];
            const HazardSubject subject = subject_of(allocations_, position, extent(allocation));
            if (allocation.tile >= schedule_.tile_count) {
                sink_.add(HazardBuilder(HazardKind::TileOutOfRange, allocation.tile, std::nullopt,
                                        subject)
                              .detail(schedule_.tile_count));
                continue;
            }
            usable_[position] = true;
            if (allocation.end() > options_.sram_limit) {
                sink_.add(
                    HazardBuilder(HazardKind::OutsideSram, allocation.tile, std::nullopt, subject)
                        .detail(options_.sram_limit));
            }
            const auto* staging = allocation.kind.staging();
            if (staging == nullptr) {
                continue;
            }
            if (allocation.address < options_.exchange_base ||
                allocation.end() > options_.exchange_limit) {
                sink_.add(HazardBuilder(HazardKind::StagingOutsideWindow, allocation.tile,
                                        std::nullopt, subject));
            }
            if (staging->phase >= phase_count ||
                schedule_.phases[staging->phase].exchange() == nullptr) {
                sink_.add(HazardBuilder(HazardKind::StagingPhaseInvalid, allocation.tile,
                                        std::nullopt, subject)
                              .detail(staging->phase));
            }
        }
    }

    // Returns true when the transfer is well formed enough to resolve (tiles in range, a
    // real copy); duplicates are found by the walk.
    [[nodiscard]] bool resolvable(const Transfer& transfer) const {
        return transfer.source_tile < schedule_.tile_count &&
               transfer.destination_tile < schedule_.tile_count &&
               transfer.source_tile != transfer.destination_tile && transfer.bytes != 0;
    }

    // Resolves every write once, in schedule order (one entry per transfer and command,
    // NO_ALLOCATION where there is none), so that the walk reuses the answers.
    void mark_writes() {
        for (std::size_t phase = 0; phase < schedule_.phases.size(); ++phase) {
            if (const auto* exchange = schedule_.phases[phase].exchange()) {
                for (const Transfer& transfer : exchange->transfers) {
                    record_write(resolvable(transfer)
                                     ? verify::staging_for(index_, phase, transfer.tensor,
                                                           transfer.destination_tile)
                                     : NO_ALLOCATION);
                }
                continue;
            }
            for (const KernelCommand& command : schedule_.phases[phase].compute()->commands) {
                record_write(command.tile < schedule_.tile_count
                                 ? verify::first_home(index_, command.output, command.tile, phase)
                                 : NO_ALLOCATION);
            }
        }
    }

    void record_write(std::size_t position) {
        resolved_writes_.push_back(position);
        if (position != NO_ALLOCATION) {
            written_[position] = true;
        }
    }

    // Returns the write resolved for the next transfer or command of the walk.
    std::size_t next_resolved_write() { return resolved_writes_[next_write_++]; }

    void build_protection() {
        const std::size_t phase_count = schedule_.phases.size();
        // Windows own no bytes; an allocation protected in no phase of the program
        // constrains nothing.
        auto protectable = [&](std::size_t position) {
            const Allocation& allocation = allocations_[position];
            return usable_[position] && !windows_[position] && allocation.size != 0 &&
                   allocation.live_from < protected_until(allocation) &&
                   allocation.live_from < phase_count;
        };
        std::vector<std::size_t> counts(schedule_.tile_count, 0);
        for (std::size_t position = 0; position < allocations_.size(); ++position) {
            if (protectable(position)) {
                ++counts[allocations_[position].tile];
            }
        }
        std::vector<std::vector<Interval>> intervals(schedule_.tile_count);
        for (std::size_t tile = 0; tile < counts.size(); ++tile) {
            intervals[tile].reserve(counts[tile]);
        }
        for (std::size_t position = 0; position < allocations_.size(); ++position) {
            if (protectable(position)) {
                const Allocation& allocation = allocations_[position];
                intervals[allocation.tile].push_back(
                    {allocation.address, allocation.end(), position});
            }
        }
        trees_.reserve(schedule_.tile_count);
        for (std::vector<Interval>& tile_intervals : intervals) {
            trees_.emplace_back(std::move(tile_intervals));
        }
        // Calls visit(phase, place) for every tree slot, with the phase its protection
        // starts in (ends in, for `ends`) when that phase is part of the program.
        auto each_switch = [&](bool ends) {
            return [this, ends, phase_count](auto&& visit) {
                for (std::size_t tile = 0; tile < trees_.size(); ++tile) {
                    const std::vector<Interval>& sorted = trees_[tile].intervals();
                    for (std::size_t slot = 0; slot < sorted.size(); ++slot) {
                        const Allocation& allocation = allocations_[sorted[slot].id];
                        const std::size_t phase =
                            ends ? protected_until(allocation) : allocation.live_from;
                        if (phase < phase_count) {
                            visit(phase, TreeSlot{static_cast<std::uint32_t>(tile),
                                                  static_cast<std::uint32_t>(slot)});
                        }
                    }
                }
            };
        };
        starts_ = PhaseEvents(phase_count, each_switch(false));
        ends_ = PhaseEvents(phase_count, each_switch(true));
    }

    void sweep() {
        for (std::size_t phase = 0; phase < schedule_.phases.size() && !sink_.full(); ++phase) {
            for (const TreeSlot& place : ends_.at(phase)) {
                trees_[place.tile].switch_off(place.slot);
            }
            for (const TreeSlot& place : starts_.at(phase)) {
                trees_[place.tile].switch_on(place.slot);
            }
            writes_.clear();
            if (const auto* exchange = schedule_.phases[phase].exchange()) {
                walk_exchange(phase, exchange->transfers);
            } else {
                walk_compute(phase, schedule_.phases[phase].compute()->commands);
            }
            check_writes(phase);
        }
    }

    void walk_exchange(std::size_t phase, const std::vector<Transfer>& transfers) {
        sent_.clear();
        for (const Transfer& transfer : transfers) {
            if (sink_.full()) {
                return;
            }
            const std::size_t staging = next_resolved_write();
            const std::uint16_t source = transfer.source_tile;
            const std::uint16_t destination = transfer.destination_tile;
            const TensorId tensor = transfer.tensor;
            bool tiles_known = true;
            for (std::uint16_t tile : {source, destination}) {
                if (tile >= schedule_.tile_count) {
                    sink_.add(
                        HazardBuilder(HazardKind::TileOutOfRange, tile, phase, tensor_only(tensor))
                            .detail(schedule_.tile_count));
                    tiles_known = false;
                }
            }
            if (!tiles_known) {
                continue;
            }
            if (!resolvable(transfer)) {
                sink_.add(
                    HazardBuilder(HazardKind::InvalidTransfer, source, phase, tensor_only(tensor))
                        .peer(destination)
                        .detail(transfer.bytes));
                continue;
            }
            if (!sent_.insert(TensorLocation{tensor, destination}).second) {
                sink_.add(HazardBuilder(HazardKind::DuplicateSend, destination, phase,
                                        tensor_only(tensor))
                              .peer(source)
                              .detail(transfer.bytes));
                continue;
            }
            if (transfer.bytes > MAX_TRANSFER_BYTES) {
                sink_.add(
                    HazardBuilder(HazardKind::TransferTooLarge, source, phase, tensor_only(tensor))
                        .peer(destination)
                        .detail(transfer.bytes));
            }
            check_source(phase, transfer);
            if (staging == NO_ALLOCATION) {
                sink_.add(HazardBuilder(HazardKind::MissingStaging, destination, phase,
                                        tensor_only(tensor))
                              .peer(source));
                continue;
            }
            const Allocation& landing = allocations_[staging];
            const ByteRange written{landing.address,
                                    std::uint64_t{landing.address} + transfer.bytes};
            if (transfer.bytes > landing.size) {
                sink_.add(HazardBuilder(HazardKind::StagingTooSmall, destination, phase,
                                        subject_of(allocations_, staging, written))
                              .peer(source)
                              .other(subject_of(allocations_, staging, extent(landing)))
                              .detail(transfer.bytes));
            }
            writes_.push_back({staging, written});
        }
    }

    void check_source(std::size_t phase, const Transfer& transfer) {
        const std::uint16_t source = transfer.source_tile;
        const std::size_t position =
            verify::transfer_source(index_, phase, transfer.tensor, source);
        if (position == NO_ALLOCATION) {
            sink_.add(HazardBuilder(HazardKind::MissingSource, source, phase,
                                    tensor_only(transfer.tensor))
                          .peer(transfer.destination_tile));
            return;
        }
        const Allocation& copy = allocations_[position];
        const ByteRange read{copy.address, std::uint64_t{copy.address} + transfer.bytes};
        if (transfer.bytes > copy.size) {
            sink_.add(HazardBuilder(HazardKind::SourceTooSmall, source, phase,
                                    subject_of(allocations_, position, read))
                          .peer(transfer.destination_tile)
                          .other(subject_of(allocations_, position, extent(copy)))
                          .detail(transfer.bytes));
        }
        if (!holds(position, phase, true)) {
            sink_.add(HazardBuilder(HazardKind::DeadRead, source, phase,
                                    subject_of(allocations_, position, read))
                          .peer(transfer.destination_tile));
        } else {
            note_read(position, read);
        }
    }

    void walk_compute(std::size_t phase, const std::vector<KernelCommand>& commands) {
        for (const KernelCommand& command : commands) {
            if (sink_.full()) {
                return;
            }
            const std::size_t home = next_resolved_write();
            if (command.tile >= schedule_.tile_count) {
                sink_.add(HazardBuilder(HazardKind::TileOutOfRange, command.tile, phase,
                                        tensor_only(command.output))
                              .detail(schedule_.tile_count));
                continue;
            }
            for (std::size_t i = 0; i < command.inputs.size(); ++i) {
                const TensorId input = command.inputs[i];
                // Unary kernels name their input twice; one report is enough.
                if (std::find(command.inputs.begin(),
                              command.inputs.begin() + static_cast<std::ptrdiff_t>(i),
                              input) != command.inputs.begin() + static_cast<std::ptrdiff_t>(i)) {
                    continue;
                }
                const std::size_t position =
                    verify::compute_input(index_, phase, input, command.tile);
                if (position == NO_ALLOCATION) {
                    sink_.add(HazardBuilder(HazardKind::MissingInput, command.tile, phase,
                                            tensor_only(input))
                                  .other(tensor_only(command.output)));
                } else {
                    if (holds(position, phase, false)) {
                        note_read(position, extent(allocations_[position]));
                    } else {
                        sink_.add(HazardBuilder(
                            HazardKind::DeadRead, command.tile, phase,
                            subject_of(allocations_, position, extent(allocations_[position]))));
                    }
                }
            }
            if (home == NO_ALLOCATION) {
                sink_.add(HazardBuilder(HazardKind::MissingOutput, command.tile, phase,
                                        tensor_only(command.output)));
                continue;
            }
            writes_.push_back({home, extent(allocations_[home])});
        }
    }

    // Records a read of the current phase. Lifetimes protect what a phase reads from writes
    // to other storage, but not from a view's write into its container, nor a window, which
    // owns no bytes; so every read of live data is also checked against the writes of its
    // own phase (a dead read has nothing left to protect).
    void note_read(std::size_t position, ByteRange bytes) {
        if (!windows_[position] && !overlapping_home_[position]) {
            return;
        }
        const std::uint64_t tile = allocations_[position].tile;
        reads_.push_back({on_tile(tile, bytes.begin), on_tile(tile, bytes.end), position});
    }

    // Returns `address` on `tile` as one key, so that one set orders the reads of all tiles:
    // addresses and range ends stay below 2^33.
    static std::uint64_t on_tile(std::uint64_t tile, std::uint64_t address) {
        return (tile << 34) + address;
    }

    // Reports `write` touching allocation `other` (its bytes `bytes`) once per pair and
    // phase: a write conflict when `other` is written in this phase too, else a clobber.
    void report_overlap(std::size_t phase, const PendingWrite& write, std::size_t other,
                        ByteRange bytes) {
        const AllocationPair pair{std::min(write.allocation, other),
                                  std::max(write.allocation, other)};
        if (!reported_.insert(pair).second) {
            return;
        }
        const Allocation& writer = allocations_[write.allocation];
        const HazardKind kind =
            stamp_[other] == phase ? HazardKind::WriteConflict : HazardKind::Clobber;
        sink_.add(HazardBuilder(kind, writer.tile, phase,
                                subject_of(allocations_, write.allocation, write.bytes))
                      .other(subject_of(allocations_, other, bytes)));
    }

    void check_writes(std::size_t phase) {
        for (const PendingWrite& write : writes_) {
            stamp_[write.allocation] = phase;
        }
        reported_.clear();
        for (const PendingWrite& write : writes_) {
            if (sink_.full()) {
                return;
            }
            const Allocation& writer = allocations_[write.allocation];
            const bool writable = writer.kind.is_home()
                                      ? live_at(writer, phase) || container_live(write.allocation)
                                      : live_at(writer, phase);
            if (!writable) {
                sink_.add(HazardBuilder(HazardKind::DeadWrite, writer.tile, phase,
                                        subject_of(allocations_, write.allocation, write.bytes)));
            }
            trees_[writer.tile].find(write.bytes.begin, write.bytes.end, [&](const Interval& hit) {
                const Allocation& other = allocations_[hit.id];
                // A view and its container are one storage.
                if (hit.id != write.allocation && !view_of(writer, other) &&
                    !view_of(other, writer)) {
                    report_overlap(phase, write, hit.id, extent(other));
                }
                return sink_.full();
            });
        }
        check_reads(phase);
    }

    void check_reads(std::size_t phase) {
        if (reads_.empty() || sink_.full()) {
            reads_.clear();
            return;
        }
        ActiveIntervals reads(std::move(reads_));
        reads_.clear();
        for (std::size_t slot = 0; slot < reads.intervals().size(); ++slot) {
            reads.switch_on(slot);
        }
        for (const PendingWrite& write : writes_) {
            const std::uint64_t base = on_tile(allocations_[write.allocation].tile, 0);
            reads.find(base + write.bytes.begin, base + write.bytes.end, [&](const Interval& hit) {
                // A kernel may update its own storage in place.
                if (hit.id != write.allocation) {
                    report_overlap(phase, write, hit.id, {hit.begin - base, hit.end - base});
                }
                return sink_.full();
            });
        }
    }

    // Returns true when the allocation at `position` holds its tensor in `phase` for a
    // reader in an exchange phase (`by_exchange`) or a compute phase.
    [[nodiscard]] bool holds(std::size_t position, std::size_t phase, bool by_exchange) const {
        const Allocation& allocation = allocations_[position];
        if (const auto* staging = allocation.kind.staging()) {
            // Filled by its own exchange phase, which must come before the read; only a
            // relay forwards a copy in the phase that fills it.
            const bool filled_before = written_[position] && (by_exchange ? staging->phase <= phase
                                                                          : staging->phase < phase);
            return filled_before && allocation.live_from <= phase && phase <= allocation.live_until;
        }
        if (windows_[position]) {
            return live_at(allocation, phase) &&
                   trees_[allocation.tile].find(
                       allocation.address, std::uint64_t{allocation.address} + 1,
                       [&](const Interval& hit) { return allocations_[hit.id].kind.is_home(); });
        }
        return live_at(allocation, phase) || container_live(position);
    }

    // Returns true when a Home allocation other than `position` that holds all its bytes is
    // live now (its view's data lives there).
    [[nodiscard]] bool container_live(std::size_t position) const {
        const Allocation& inner = allocations_[position];
        return trees_[inner.tile].find(inner.address, inner.end(), [&](const Interval& hit) {
            return hit.id != position && view_of(inner, allocations_[hit.id]);
        });
    }

    const Schedule& schedule_;
    const VerifyOptions& options_;
    std::span<const Allocation> allocations_;
    verify::LocationIndex index_;
    HazardSink sink_;
    std::vector<bool> usable_;
    std::vector<bool> written_;
    std::vector<bool> windows_;
    // Home allocations sharing bytes with another Home allocation of their tile.
    std::vector<bool> overlapping_home_;
    // The phase an allocation was last written in, NO_PHASE before its first write.
    std::vector<std::size_t> stamp_;
    std::vector<ActiveIntervals> trees_;
    PhaseEvents starts_{0, [](auto&&) {}};
    PhaseEvents ends_{0, [](auto&&) {}};
    std::vector<PendingWrite> writes_;
    // The write of every transfer and command in schedule order, and the walk's place in it.
    std::vector<std::size_t> resolved_writes_;
    std::size_t next_write_{0};
    // The reads of the current phase, keyed by on_tile.
    std::vector<Interval> reads_;
    std::unordered_set<TensorLocation, TensorLocationHash> sent_;
    std::unordered_set<AllocationPair, AllocationPairHash> reported_;
};

}  // namespace

std::vector<Hazard> verify_schedule(const Schedule& schedule, const VerifyOptions& options) {
    if (options.max_hazards == 0) {
        return {};
    }
    return Verifier(schedule, options).run();
}

}  // namespace tarn
