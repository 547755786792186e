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

// Per phase, the allocations whose protection starts (or ends) there, in position order.
class PhaseEvents {
  public:
    PhaseEvents(std::size_t phase_count, const std::vector<std::size_t>& phase_of)
        : offsets_(phase_count + 1, 0) {
        for (std::size_t phase : phase_of) {
            if (phase < phase_count) {
                ++offsets_[phase + 1];
            }
        }
        for (std::size_t p = 0; p < phase_count; ++p) {
            offsets_[p + 1] += offsets_[p];
        }
        members_.resize(offsets_.back());
        std::vector<std::size_t> cursor(offsets_.begin(), offsets_.end() - 1);
        for (std::size_t position = 0; position < phase_of.size(); ++position) {
            if (phase_of[position] < phase_count) {
                members_[cursor[phase_of[position]]++] = position;
            }
        }
    }

    [[nodiscard]] std::span<const std::size_t> at(std::size_t phase) const {
        return std::span(members_).subspan(offsets_[phase], offsets_[phase + 1] - offsets_[phase]);
    }

  private:
    std::vector<std::size_t> offsets_;
    std::vector<std::size_t> members_;
};

class Verifier {
  public:
    Verifier(const Schedule& schedule, const VerifyOptions& options)
        : schedule_(schedule),
          options_(options),
          allocations_(schedule.allocations),
          index_(schedule.allocations),
          sink_(options.max_hazards),
          usable_(allocations_.size(), false),
          written_(allocations_.size(), false),
          stamp_(allocations_.size(), NO_PHASE),
          slot_(allocations_.size(), NO_ALLOCATION) {}

    std::vector<Hazard> run() {
        check_allocations();
        if (sink_.full()) {
            return sink_.take();
        }
        mark_writes();
        windows_ = verify::read_only_windows(allocations_, usable_, written_, schedule_.tile_count);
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

    void mark_writes() {
        for (std::size_t phase = 0; phase < schedule_.phases.size(); ++phase) {
            if (const auto* exchange = schedule_.phases[phase].exchange()) {
                for (const Transfer& transfer : exchange->transfers) {
                    if (!resolvable(transfer)) {
                        continue;
                    }
                    std::size_t staging = verify::staging_for(index_, phase, transfer.tensor,
                                                              transfer.destination_tile);
                    if (staging != NO_ALLOCATION) {
                        written_[staging] = true;
                    }
                }
                continue;
            }
            for (const KernelCommand& command : schedule_.phases[phase].compute()->commands) {
                if (command.tile >= schedule_.tile_count) {
                    continue;
                }
                std::size_t home = verify::first_home(index_, command.output, command.tile);
                if (home != NO_ALLOCATION) {
                    written_[home] = true;
                }
            }
        }
    }

    void build_protection() {
        const std::size_t phase_count = schedule_.phases.size();
        std::vector<std::size_t> members;
        std::vector<std::size_t> starts(allocations_.size(), NO_PHASE);
        std::vector<std::size_t> ends(allocations_.size(), NO_PHASE);
        for (std::size_t position = 0; position < allocations_.size(); ++position) {
            const Allocation& allocation = allocations_[position];
            const std::size_t until = protected_until(allocation);
            // Windows own no bytes; an allocation protected in no phase of the program
            // constrains nothing.
            if (!usable_[position] || windows_[position] || allocation.size == 0 ||
                allocation.live_from >= until || allocation.live_from >= phase_count) {
                continue;
            }
            members.push_back(position);
            starts[position] = allocation.live_from;
            ends[position] = until;
        }
        starts_ = PhaseEvents(phase_count, starts);
        ends_ = PhaseEvents(phase_count, ends);
        trees_.reserve(schedule_.tile_count);
        for (const std::vector<std::size_t>& tile_members :
             verify::group_by_tile(allocations_, members, schedule_.tile_count)) {
            std::vector<Interval> intervals;
            intervals.reserve(tile_members.size());
            for (std::size_t position : tile_members) {
                intervals.push_back(
                    {allocations_[position].address, allocations_[position].end(), position});
            }
            trees_.emplace_back(std::move(intervals));
            const std::vector<Interval>& sorted = trees_.back().intervals();
            for (std::size_t slot = 0; slot < sorted.size(); ++slot) {
                slot_[sorted[slot].id] = slot;
            }
        }
    }

    void sweep() {
        for (std::size_t phase = 0; phase < schedule_.phases.size() && !sink_.full(); ++phase) {
            for (std::size_t position : ends_.at(phase)) {
                trees_[allocations_[position].tile].switch_off(slot_[position]);
            }
            for (std::size_t position : starts_.at(phase)) {
                trees_[allocations_[position].tile].switch_on(slot_[position]);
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
            const std::size_t staging = verify::staging_for(index_, phase, tensor, destination);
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
        }
    }

    void walk_compute(std::size_t phase, const std::vector<KernelCommand>& commands) {
        for (const KernelCommand& command : commands) {
            if (sink_.full()) {
                return;
            }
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
                } else if (!holds(position, phase, false)) {
                    sink_.add(HazardBuilder(
                        HazardKind::DeadRead, command.tile, phase,
                        subject_of(allocations_, position, extent(allocations_[position]))));
                }
            }
            const std::size_t home = verify::first_home(index_, command.output, command.tile);
            if (home == NO_ALLOCATION) {
                sink_.add(HazardBuilder(HazardKind::MissingOutput, command.tile, phase,
                                        tensor_only(command.output)));
                continue;
            }
            writes_.push_back({home, extent(allocations_[home])});
        }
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
            const HazardSubject subject = subject_of(allocations_, write.allocation, write.bytes);
            const bool writable = writer.kind.is_home()
                                      ? live_at(writer, phase) || container_live(write.allocation)
                                      : live_at(writer, phase);
            if (!writable) {
                sink_.add(HazardBuilder(HazardKind::DeadWrite, writer.tile, phase, subject));
            }
            trees_[writer.tile].find(write.bytes.begin, write.bytes.end, [&](const Interval& hit) {
                if (hit.id == write.allocation) {
                    return false;
                }
                const Allocation& other = allocations_[hit.id];
                // A view and its container are one storage.
                if (view_of(writer, other) || view_of(other, writer)) {
                    return false;
                }
                const HazardSubject victim = subject_of(allocations_, hit.id, extent(other));
                if (stamp_[hit.id] == phase) {
                    AllocationPair pair{std::min(write.allocation, hit.id),
                                        std::max(write.allocation, hit.id)};
                    if (reported_.insert(pair).second) {
                        sink_.add(
                            HazardBuilder(HazardKind::WriteConflict, writer.tile, phase, subject)
                                .other(victim));
                    }
                } else {
                    sink_.add(HazardBuilder(HazardKind::Clobber, writer.tile, phase, subject)
                                  .other(victim));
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
    AllocationIndex index_;
    HazardSink sink_;
    std::vector<bool> usable_;
    std::vector<bool> written_;
    std::vector<bool> windows_;
    // The phase an allocation was last written in, NO_PHASE before its first write.
    std::vector<std::size_t> stamp_;
    // Each protected allocation's position in its tile's tree.
    std::vector<std::size_t> slot_;
    std::vector<ActiveIntervals> trees_;
    PhaseEvents starts_{0, {}};
    PhaseEvents ends_{0, {}};
    std::vector<PendingWrite> writes_;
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
