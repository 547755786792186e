// Cutting a schedule up by tile: two counting passes (count, then place), so every tile's
// allocations and items end up contiguous in the order the schedule lists them. Large
// schedules are cut into pieces counted and placed side by side (piece_buckets.hpp).
// Repeated sends are found on the way, with a small open-addressing table per exchange
// phase.
#include <algorithm>
#include <bit>
#include <utility>

#include "compiler/model/fresh_memory.hpp"
#include "compiler/model/piece_buckets.hpp"
#include "compiler/verify/verify_internal.hpp"

namespace tarn::verify {

namespace {

template <class T>
std::span<const T> slice(const std::vector<T>& all, const std::vector<std::size_t>& begin,
                         std::size_t tile) {
    return std::span(all).subspan(begin[tile], begin[tile + 1] - begin[tile]);
}

// Returns the bounds of `pieces` ranges of about equal weight: range i is
// [bounds[i], bounds[i + 1]) of the positions 0 .. weight_begin.size() - 1, where position
// p weighs weight_begin[p + 1] - weight_begin[p].
std::vector<std::size_t> piece_bounds(const std::vector<std::size_t>& weight_begin,
                                      std::size_t pieces) {
    const std::size_t positions = weight_begin.size() - 1;
    const std::size_t total = weight_begin.back();
    std::vector<std::size_t> bounds{0};
    for (std::size_t piece = 1; piece < pieces; ++piece) {
        const std::size_t target = total / pieces * piece;
        const auto found = std::lower_bound(weight_begin.begin(), weight_begin.end() - 1, target);
        const auto position = static_cast<std::size_t>(found - weight_begin.begin());
        if (position > bounds.back() && position < positions) {
            bounds.push_back(position);
        }
    }
    bounds.push_back(positions);
    return bounds;
}

void bucket_allocations(const Schedule& schedule, bool parallel, TileBuckets& buckets) {
    const std::vector<Allocation>& allocations = schedule.allocations;
    detail::bucket_positions(
        allocations.size(), schedule.tile_count, parallel,
        [&](std::size_t position) { return std::size_t{allocations[position].tile}; },
        buckets.allocation_begin, buckets.positions);
}

// The (tensor, destination) pairs one exchange phase has sent so far.
class SentSet {
  public:
    void reset(std::size_t transfers) {
        const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(2 * transfers, 16));
        slots_.assign(capacity, Slot{});
        shift_ = 64 - std::countr_zero(capacity);
    }
    // Returns false when the pair was sent before.
    bool insert(std::size_t tensor, std::uint16_t destination) {
        const std::size_t mask = slots_.size() - 1;
        // Multiplicative hashing: the top bits of the product mix every bit of the key.
        const std::uint64_t key = (std::uint64_t{tensor} * 0x9E3779B97F4A7C15ull) ^ destination;
        std::size_t slot = static_cast<std::size_t>((key * 0xC2B2AE3D27D4EB4Full) >> shift_);
        for (;; slot = (slot + 1) & mask) {
            Slot& entry = slots_[slot];
            if (!entry.used) {
                entry = {tensor, destination, true};
                return true;
            }
            if (entry.tensor == tensor && entry.destination == destination) {
                return false;
            }
        }
    }

  private:
    struct Slot {
        std::size_t tensor{};
        std::uint16_t destination{};
        bool used{};
    };
    std::vector<Slot> slots_;
    int shift_{64};
};

// What counting one piece of the phases finds besides the counts: the hazards of what
// cannot be bucketed and the repeated sends, both in schedule order.
struct PieceFindings {
    explicit PieceFindings(std::size_t cap) : hazards(cap) {}
    HazardSink hazards;
    std::vector<std::size_t> duplicates;
    SentSet sent;
};

// Counts or places the items of every phase, in pieces of whole phases; counting also
// reports what cannot be bucketed and finds the repeated sends.
class ItemBucketing {
  public:
    ItemBucketing(const Schedule& schedule, TileBuckets& buckets, HazardSink& sink)
        : schedule_(schedule), buckets_(buckets), sink_(sink) {}

    void run(bool parallel) {
        const std::size_t phase_count = schedule_.phases.size();
        buckets_.phase_begin.assign(phase_count + 1, 0);
        for (std::size_t phase = 0; phase < phase_count; ++phase) {
            const Phase& entry = schedule_.phases[phase];
            buckets_.phase_begin[phase + 1] =
                buckets_.phase_begin[phase] + (entry.exchange() != nullptr
                                                   ? entry.exchange()->transfers.size()
                                                   : entry.compute()->commands.size());
        }
        const std::vector<std::size_t> bounds =
            piece_bounds(buckets_.phase_begin, parallel ? detail::PIECE_COUNT : 1);
        const std::size_t pieces = bounds.size() - 1;
        detail::PieceCursors cursors(std::max<std::size_t>(pieces, 1), schedule_.tile_count);
        std::vector<PieceFindings> findings(pieces, PieceFindings(sink_.room()));
        detail::for_pieces(pieces, parallel, [&](std::size_t piece) {
            std::size_t* counts = cursors.of(piece);
            each_item(bounds[piece], bounds[piece + 1], &findings[piece],
                      [&](std::uint16_t tile, std::size_t) { ++counts[tile]; });
        });
        buckets_.duplicate.assign(buckets_.phase_begin.back(), false);
        for (PieceFindings& found : findings) {
            for (KeyedHazard& hazard : found.hazards.take()) {
                sink_.add(hazard.key, std::move(hazard.hazard));
            }
            for (const std::size_t ordinal : found.duplicates) {
                buckets_.duplicate[ordinal] = true;
            }
        }
        cursors.place(buckets_.item_begin);
        detail::resize_for_writing(buckets_.items, buckets_.item_begin.back());
        detail::for_pieces(pieces, parallel, [&](std::size_t piece) {
            std::size_t* cursor = cursors.of(piece);
            each_item(bounds[piece], bounds[piece + 1], nullptr,
                      [&](std::uint16_t tile, std::size_t ordinal) {
                          buckets_.items[cursor[tile]++] = ordinal;
                      });
        });
    }

  private:
    // Calls visit(tile, ordinal) for every item of phases [first_phase, last_phase) to
    // bucket, in schedule order; when counting (`findings` given), records what it finds
    // there.
    template <class Visit>
    void each_item(std::size_t first_phase, std::size_t last_phase, PieceFindings* findings,
                   Visit&& visit) const {
        const std::uint16_t tile_count = schedule_.tile_count;
        for (std::size_t phase = first_phase; phase < last_phase; ++phase) {
            const std::size_t first = buckets_.phase_begin[phase];
            if (const auto* exchange = schedule_.phases[phase].exchange()) {
                if (findings != nullptr) {
                    findings->sent.reset(exchange->transfers.size());
                }
                for (std::size_t index = 0; index < exchange->transfers.size(); ++index) {
                    const Transfer& transfer = exchange->transfers[index];
                    if (bucketable(phase, index, transfer, findings)) {
                        if (findings != nullptr &&
                            !findings->sent.insert(transfer.tensor.value,
                                                   transfer.destination_tile)) {
                            findings->duplicates.push_back(first + index);
                        }
                        visit(transfer.source_tile, first + index);
                        visit(transfer.destination_tile, first + index);
                    }
                }
                continue;
            }
            const auto& commands = schedule_.phases[phase].compute()->commands;
            for (std::size_t index = 0; index < commands.size(); ++index) {
                const KernelCommand& command = commands[index];
                if (command.tile < tile_count) {
                    visit(command.tile, first + index);
                } else if (findings != nullptr) {
                    findings->hazards.add(HazardKey{phase, SECTION_WALK, index, PART_ITEM, 0},
                                          HazardBuilder(HazardKind::TileOutOfRange, command.tile,
                                                        phase, tensor_only(command.output))
                                              .detail(tile_count));
                }
            }
        }
    }

    // Returns true when the transfer names two tiles of the schedule and is a real copy;
    // with `findings`, reports it there otherwise.
    bool bucketable(std::size_t phase, std::size_t index, const Transfer& transfer,
                    PieceFindings* findings) const {
        const std::uint16_t tile_count = schedule_.tile_count;
        const std::uint16_t source = transfer.source_tile;
        const std::uint16_t destination = transfer.destination_tile;
        const HazardKey key{phase, SECTION_WALK, index, PART_ITEM, 0};
        if (source >= tile_count || destination >= tile_count) {
            for (std::uint16_t tile : {source, destination}) {
                if (findings != nullptr && tile >= tile_count) {
                    findings->hazards.add(key, HazardBuilder(HazardKind::TileOutOfRange, tile,
                                                             phase, tensor_only(transfer.tensor))
                                                   .detail(tile_count));
                }
            }
            return false;
        }
        if (source == destination || transfer.bytes == 0) {
            if (findings != nullptr) {
                findings->hazards.add(key, HazardBuilder(HazardKind::InvalidTransfer, source, phase,
                                                         tensor_only(transfer.tensor))
                                               .peer(destination)
                                               .detail(transfer.bytes));
            }
            return false;
        }
        return true;
    }

    const Schedule& schedule_;
    TileBuckets& buckets_;
    HazardSink& sink_;
};

}  // namespace

std::span<const std::size_t> TileBuckets::positions_of(std::size_t tile) const {
    return slice(positions, allocation_begin, tile);
}

std::span<const std::size_t> TileBuckets::items_of(std::size_t tile) const {
    return slice(items, item_begin, tile);
}

TileBuckets bucket_by_tile(const Schedule& schedule, HazardSink& sink, bool in_pieces) {
    TileBuckets buckets;
    bucket_allocations(schedule, in_pieces, buckets);
    ItemBucketing(schedule, buckets, sink).run(in_pieces);
    return buckets;
}

void gather_allocations(const Schedule& schedule, const TileBuckets& buckets, std::size_t tile,
                        std::vector<TileAllocation>& allocations) {
    allocations.clear();
    for (const std::size_t position : buckets.positions_of(tile)) {
        const Allocation& allocation = schedule.allocations[position];
        TileAllocation& record = allocations.emplace_back();
        record.tensor = allocation.tensor.value;
        record.live_from = allocation.live_from;
        record.live_until = allocation.live_until;
        record.address = allocation.address;
        record.size = allocation.size;
        if (const auto* staging = allocation.kind.staging()) {
            record.staging = true;
            record.staging_phase = staging->phase;
        }
    }
}

void gather_items(const Schedule& schedule, const TileBuckets& buckets, std::size_t tile,
                  std::vector<TileItem>& items) {
    const std::span<const std::size_t> ordinals = buckets.items_of(tile);
    const std::vector<std::size_t>& phase_begin = buckets.phase_begin;
    // First every item's phase and position, from the phase starts alone (in cache); the
    // schedule's transfers and commands, scattered over memory, are then read in a loop
    // of independent loads.
    items.resize(ordinals.size());
    std::size_t phase = 0;
    for (std::size_t i = 0; i < ordinals.size(); ++i) {
        const std::size_t ordinal = ordinals[i];
        // Ordinals increase, so the phase only moves forward: gallop to the one holding
        // the ordinal, then search within the last step.
        if (phase_begin[phase + 1] <= ordinal) {
            const std::size_t last = phase_begin.size() - 1;
            std::size_t low = phase + 1;
            std::size_t step = 1;
            while (low + step < last && phase_begin[low + step] <= ordinal) {
                low += step;
                step *= 2;
            }
            const auto first = phase_begin.begin() + static_cast<std::ptrdiff_t>(low);
            const auto high =
                phase_begin.begin() + static_cast<std::ptrdiff_t>(std::min(low + step, last));
            phase = static_cast<std::size_t>(std::upper_bound(first, high, ordinal) -
                                             phase_begin.begin()) -
                    1;
        }
        items[i] = TileItem{};
        items[i].phase = phase;
        items[i].index = ordinal - phase_begin[phase];
        // Ask for the record now; the next loop finds it in cache.
        if (const auto* exchange = schedule.phases[phase].exchange()) {
            __builtin_prefetch(&exchange->transfers[items[i].index]);
        } else {
            __builtin_prefetch(&schedule.phases[phase].compute()->commands[items[i].index]);
        }
    }
    for (std::size_t i = 0; i < ordinals.size(); ++i) {
        TileItem& item = items[i];
        if (const auto* exchange = schedule.phases[item.phase].exchange()) {
            const Transfer& transfer = exchange->transfers[item.index];
            item.tensor = transfer.tensor.value;
            item.bytes = transfer.bytes;
            item.duplicate = buckets.duplicate[ordinals[i]];
            // A transfer never sends to its own tile, so the tile tells the side.
            const bool sends = transfer.source_tile == tile;
            item.role = sends ? ItemRole::Send : ItemRole::Receive;
            item.peer = sends ? transfer.destination_tile : transfer.source_tile;
        } else {
            item.command = &schedule.phases[item.phase].compute()->commands[item.index];
            item.tensor = item.command->output.value;
            item.role = ItemRole::Command;
            // The walk reads the inputs, which live elsewhere.
            if (!item.command->inputs.empty()) {
                __builtin_prefetch(&*item.command->inputs.begin());
            }
        }
    }
}

}  // namespace tarn::verify
