// One tile's walk: first every write of the tile is resolved (so that staging copies know
// whether anything fills them and never-written Home allocations can be told apart as
// read-only windows), and every allocation that can be protected gets a slot in the tile's
// ActiveIntervals, ordered by address. Then the tile's items are walked phase by phase; an
// allocation is switched on for the phases it is protected in, so a write only meets the
// allocations protected at its phase whose bytes it touches.
#include "compiler/verify/tile_walk.hpp"

#include <algorithm>

#include "compiler/model/radix_sort.hpp"
#include "tarn/exchange/error.hpp"

namespace tarn::verify {

namespace {

constexpr std::uint64_t MAX_TRANSFER_BYTES = std::uint64_t{exchange::MAX_TRANSFER_WORDS} * 4;

// Returns the first phase in which nothing may rely on the allocation's bytes any more: a
// staging copy is read by the compute phase its lifetime ends at, so it stays protected
// through that phase.
std::size_t protected_until(const TileAllocation& allocation) {
    if (allocation.is_home() || allocation.live_until == LIVE_FOREVER) {
        return allocation.live_until;
    }
    return allocation.live_until + 1;
}

ByteRange extent(const TileAllocation& allocation) {
    return {allocation.address, allocation.end()};
}

// Returns true when `inner` is a view of `outer`: both Home, every byte of `inner` inside
// `outer`, and its lifetime inside the container's (an empty one always is). Bytes alone
// would make a gather's destination shard a "container" of the head output it overwrites.
bool view_of(const TileAllocation& inner, const TileAllocation& outer) {
    const bool lifetime_inside =
        inner.live_from >= inner.live_until ||
        (outer.live_from <= inner.live_from && inner.live_until <= outer.live_until);
    return inner.is_home() && outer.is_home() && outer.address <= inner.address &&
           inner.end() <= outer.end() && lifetime_inside;
}

}  // namespace

std::vector<KeyedHazard> TileWalk::run(std::uint16_t tile, std::size_t cap) {
    tile_ = tile;
    gather_allocations(schedule_, buckets_, tile, allocations_);
    positions_ = buckets_.positions_of(tile);
    gather_items(schedule_, buckets_, tile, items_);
    sink_ = HazardSink(cap);
    index_.build(allocations_);
    resolve_writes();
    classify_homes(allocations_, written_, classes_, home_scratch_);
    build_protection();
    stamp_.assign(allocations_.size(), NO_PHASE);

    std::size_t first = 0;
    while (first < items_.size() && !sink_.full()) {
        const std::size_t phase = items_[first].phase;
        std::size_t last = first;
        while (last < items_.size() && items_[last].phase == phase) {
            ++last;
        }
        for (; next_switch_ < switches_.size() && switches_[next_switch_].phase <= phase;
             ++next_switch_) {
            const Switch& change = switches_[next_switch_];
            if (change.on) {
                protection_.switch_on(change.slot);
            } else {
                protection_.switch_off(change.slot);
            }
        }
        walk_phase(phase, std::span(items_).subspan(first, last - first));
        first = last;
    }
    return sink_.take();
}

void TileWalk::resolve_writes() {
    item_writes_.assign(items_.size(), NO_ALLOCATION);
    written_.assign(allocations_.size(), false);
    for (std::size_t i = 0; i < items_.size(); ++i) {
        const TileItem& item = items_[i];
        if (item.role == ItemRole::Receive) {
            item_writes_[i] = staging_for(index_, item.phase, item.tensor);
        } else if (item.role == ItemRole::Command) {
            item_writes_[i] = first_home(index_, item.tensor, item.phase);
        }
        if (item_writes_[i] != NO_ALLOCATION) {
            written_[item_writes_[i]] = true;
        }
    }
}

void TileWalk::build_protection() {
    const std::size_t phase_count = schedule_.phases.size();
    intervals_.clear();
    for (std::size_t local = 0; local < allocations_.size(); ++local) {
        // Windows own no bytes; an allocation protected in no phase of the program
        // constrains nothing.
        const TileAllocation& allocation = allocations_[local];
        if (!classes_.windows[local] && allocation.size != 0 &&
            allocation.live_from < protected_until(allocation) &&
            allocation.live_from < phase_count) {
            intervals_.push_back({allocation.address, allocation.end(), local});
        }
    }
    protection_.assign(std::move(intervals_));
    switches_.clear();
    const std::vector<Interval>& sorted = protection_.intervals();
    for (std::size_t slot = 0; slot < sorted.size(); ++slot) {
        const TileAllocation& allocation = allocations_[sorted[slot].id];
        const auto slot32 = static_cast<std::uint32_t>(slot);
        switches_.push_back({allocation.live_from, true, slot32});
        if (protected_until(allocation) < phase_count) {
            switches_.push_back({protected_until(allocation), false, slot32});
        }
    }
    sort_switches();
    next_switch_ = 0;
}

// Orders the switches by phase, ends first, keeping slot order among equals.
void TileWalk::sort_switches() {
    detail::radix_sort(switches_, sorted_switches_, [](const Switch& change) {
        return std::uint64_t{2} * change.phase + (change.on ? 1 : 0);
    });
}

void TileWalk::walk_phase(std::size_t phase, std::span<const TileItem> items) {
    writes_.clear();
    const std::size_t offset = static_cast<std::size_t>(items.data() - items_.data());
    for (std::size_t i = 0; i < items.size() && !sink_.full(); ++i) {
        const TileItem& item = items[i];
        switch (item.role) {
            case ItemRole::Send:
                walk_send(phase, item);
                break;
            case ItemRole::Receive:
                walk_receive(phase, item, item_writes_[offset + i]);
                break;
            case ItemRole::Command:
                walk_command(phase, item, item_writes_[offset + i]);
                break;
        }
    }
    if (!sink_.full()) {
        check_writes(phase);
    }
}

// The transfer's read of its source tile's copy.
void TileWalk::walk_send(std::size_t phase, const TileItem& item) {
    if (item.duplicate) {
        return;
    }
    const HazardKey key{phase, SECTION_WALK, item.index, PART_SOURCE, 0};
    const TensorId tensor{item.tensor};
    const std::size_t local = transfer_source(index_, phase, item.tensor);
    if (local == NO_ALLOCATION) {
        sink_.add(key, HazardBuilder(HazardKind::MissingSource, tile_, phase, tensor_only(tensor))
                           .peer(item.peer));
        return;
    }
    const TileAllocation& copy = allocations_[local];
    const ByteRange read{copy.address, std::uint64_t{copy.address} + item.bytes};
    if (item.bytes > copy.size) {
        sink_.add(key, HazardBuilder(HazardKind::SourceTooSmall, tile_, phase, subject(local, read))
                           .peer(item.peer)
                           .other(subject(local, extent(copy)))
                           .detail(item.bytes));
    }
    if (!holds(local, phase, true)) {
        sink_.add(key, HazardBuilder(HazardKind::DeadRead, tile_, phase, subject(local, read))
                           .peer(item.peer));
    } else {
        note_read(local, read);
    }
}

// The transfer's fill of the destination's staging.
void TileWalk::walk_receive(std::size_t phase, const TileItem& item, std::size_t landing) {
    const TensorId tensor{item.tensor};
    const HazardKey key{phase, SECTION_WALK, item.index, PART_DESTINATION, 0};
    if (item.duplicate) {
        sink_.add(key, HazardBuilder(HazardKind::DuplicateSend, tile_, phase, tensor_only(tensor))
                           .peer(item.peer)
                           .detail(item.bytes));
        return;
    }
    if (item.bytes > MAX_TRANSFER_BYTES) {
        sink_.add(key,
                  HazardBuilder(HazardKind::TransferTooLarge, item.peer, phase, tensor_only(tensor))
                      .peer(tile_)
                      .detail(item.bytes));
    }
    const HazardKey landing_key{phase, SECTION_WALK, item.index, PART_LANDING, 0};
    if (landing == NO_ALLOCATION) {
        sink_.add(landing_key,
                  HazardBuilder(HazardKind::MissingStaging, tile_, phase, tensor_only(tensor))
                      .peer(item.peer));
        return;
    }
    const TileAllocation& staging = allocations_[landing];
    const ByteRange written{staging.address, std::uint64_t{staging.address} + item.bytes};
    if (item.bytes > staging.size) {
        sink_.add(landing_key, HazardBuilder(HazardKind::StagingTooSmall, tile_, phase,
                                             subject(landing, written))
                                   .peer(item.peer)
                                   .other(subject(landing, extent(staging)))
                                   .detail(item.bytes));
    }
    writes_.push_back({landing, written, item.index});
}

void TileWalk::walk_command(std::size_t phase, const TileItem& item, std::size_t home) {
    const KernelCommand& command = *item.command;
    const HazardKey key{phase, SECTION_WALK, item.index, PART_ITEM, 0};
    const auto& inputs = command.inputs;
    for (auto input = inputs.begin(); input != inputs.end(); ++input) {
        // Unary kernels name their input twice; one report is enough.
        if (std::find(inputs.begin(), input, *input) != input) {
            continue;
        }
        const std::size_t local = compute_input(index_, phase, input->value);
        if (local == NO_ALLOCATION) {
            sink_.add(key,
                      HazardBuilder(HazardKind::MissingInput, tile_, phase, tensor_only(*input))
                          .other(tensor_only(command.output)));
        } else if (holds(local, phase, false)) {
            note_read(local, extent(allocations_[local]));
        } else {
            sink_.add(key, HazardBuilder(HazardKind::DeadRead, tile_, phase,
                                         subject(local, extent(allocations_[local]))));
        }
    }
    if (home == NO_ALLOCATION) {
        sink_.add(key, HazardBuilder(HazardKind::MissingOutput, tile_, phase,
                                     tensor_only(command.output)));
        return;
    }
    writes_.push_back({home, extent(allocations_[home]), item.index});
}

// Records a read of the current phase. Lifetimes protect what a phase reads from writes
// to other storage, but not from a view's write into its container, nor a window, which
// owns no bytes; so every read of live data is also checked against the writes of its
// own phase (a dead read has nothing left to protect).
void TileWalk::note_read(std::size_t local, ByteRange bytes) {
    if (classes_.windows[local] || classes_.overlapping[local]) {
        reads_.push_back({bytes.begin, bytes.end, local});
    }
}

// Reports `write` touching allocation `other` (its bytes `bytes`) once per pair and
// phase: a write conflict when `other` is written in this phase too, else a clobber.
void TileWalk::report_overlap(std::size_t phase, std::uint8_t section, const PendingWrite& write,
                              std::size_t other, ByteRange bytes) {
    if (!reported_.insert({std::min(write.local, other), std::max(write.local, other)}).second) {
        return;
    }
    const HazardKind kind =
        stamp_[other] == phase ? HazardKind::WriteConflict : HazardKind::Clobber;
    sink_.add(HazardKey{phase, section, write.item, PART_ITEM, 0},
              HazardBuilder(kind, tile_, phase, subject(write.local, write.bytes))
                  .other(subject(other, bytes)));
}

void TileWalk::check_writes(std::size_t phase) {
    for (const PendingWrite& write : writes_) {
        stamp_[write.local] = phase;
    }
    if (!reported_.empty()) {
        reported_.clear();
    }
    for (const PendingWrite& write : writes_) {
        if (sink_.full()) {
            break;
        }
        const TileAllocation& writer = allocations_[write.local];
        const bool writable =
            writer.live_at(phase) || (writer.is_home() && container_live(write.local));
        if (!writable) {
            sink_.add(HazardKey{phase, SECTION_WRITES, write.item, PART_ITEM, 0},
                      HazardBuilder(HazardKind::DeadWrite, tile_, phase,
                                    subject(write.local, write.bytes)));
        }
        protection_.find(write.bytes.begin, write.bytes.end, [&](const Interval& hit) {
            const TileAllocation& other = allocations_[hit.id];
            // A view and its container are one storage.
            if (hit.id != write.local && !view_of(writer, other) && !view_of(other, writer)) {
                report_overlap(phase, SECTION_WRITES, write, hit.id, extent(other));
            }
            return sink_.full();
        });
    }
    check_reads(phase);
}

void TileWalk::check_reads(std::size_t phase) {
    if (reads_.empty() || sink_.full()) {
        reads_.clear();
        return;
    }
    read_set_.assign(std::move(reads_));
    reads_.clear();
    for (std::size_t slot = 0; slot < read_set_.intervals().size(); ++slot) {
        read_set_.switch_on(slot);
    }
    for (const PendingWrite& write : writes_) {
        read_set_.find(write.bytes.begin, write.bytes.end, [&](const Interval& hit) {
            // A kernel may update its own storage in place.
            if (hit.id != write.local) {
                report_overlap(phase, SECTION_READS, write, hit.id, {hit.begin, hit.end});
            }
            return sink_.full();
        });
    }
}

// Returns true when the allocation holds its tensor in `phase` for a reader in an exchange
// phase (`by_exchange`) or a compute phase.
bool TileWalk::holds(std::size_t local, std::size_t phase, bool by_exchange) const {
    const TileAllocation& allocation = allocations_[local];
    if (allocation.staging) {
        // Filled by its own exchange phase, which must come before the read; only a relay
        // forwards a copy in the phase that fills it.
        const bool filled_before =
            written_[local] &&
            (by_exchange ? allocation.staging_phase <= phase : allocation.staging_phase < phase);
        return filled_before && allocation.live_from <= phase && phase <= allocation.live_until;
    }
    if (classes_.windows[local]) {
        return allocation.live_at(phase) &&
               protection_.find(
                   allocation.address, std::uint64_t{allocation.address} + 1,
                   [&](const Interval& hit) { return allocations_[hit.id].is_home(); });
    }
    return allocation.live_at(phase) || container_live(local);
}

// Returns true when a Home allocation other than `local` that holds all its bytes is live
// now (its view's data lives there).
bool TileWalk::container_live(std::size_t local) const {
    const TileAllocation& inner = allocations_[local];
    return protection_.find(inner.address, inner.end(), [&](const Interval& hit) {
        return hit.id != local && view_of(inner, allocations_[hit.id]);
    });
}

HazardSubject TileWalk::subject(std::size_t local, ByteRange bytes) const {
    return {TensorId{allocations_[local].tensor}, bytes, positions_[local]};
}

}  // namespace tarn::verify
