// Cutting a schedule up by tile: two counting passes (count, then place), so every tile's
// allocations and items end up contiguous in the order the schedule lists them. Repeated
// sends are found on the way, with a small open-addressing table per exchange phase.
#include <algorithm>
#include <bit>

#include "compiler/model/fresh_memory.hpp"
#include "compiler/verify/verify_internal.hpp"

namespace tarn::verify {

namespace {

template <class T>
std::span<const T> slice(const std::vector<T>& all, const std::vector<std::size_t>& begin,
                         std::size_t tile) {
    return std::span(all).subspan(begin[tile], begin[tile + 1] - begin[tile]);
}

// Turns per-tile counts (at [tile + 1]) into starts, in place.
void accumulate(std::vector<std::size_t>& begin) {
    for (std::size_t tile = 1; tile < begin.size(); ++tile) {
        begin[tile] += begin[tile - 1];
    }
}

void bucket_allocations(const Schedule& schedule, TileBuckets& buckets) {
    const std::size_t tile_count = schedule.tile_count;
    buckets.allocation_begin.assign(tile_count + 1, 0);
    for (const Allocation& allocation : schedule.allocations) {
        if (allocation.tile < tile_count) {
            ++buckets.allocation_begin[allocation.tile + 1];
        }
    }
    accumulate(buckets.allocation_begin);
    detail::resize_for_writing(buckets.positions, buckets.allocation_begin.back());
    std::vector<std::size_t> cursor(buckets.allocation_begin.begin(),
                                    buckets.allocation_begin.end() - 1);
    for (std::size_t position = 0; position < schedule.allocations.size(); ++position) {
        const std::uint16_t tile = schedule.allocations[position].tile;
        if (tile < tile_count) {
            buckets.positions[cursor[tile]++] = position;
        }
    }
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

// Counts or places the items of every phase; the counting pass (`counting`) also reports
// what cannot be bucketed and marks repeated sends.
class ItemBucketing {
  public:
    ItemBucketing(const Schedule& schedule, TileBuckets& buckets, HazardSink& sink)
        : schedule_(schedule), buckets_(buckets), sink_(sink) {}

    void run() {
        const std::size_t tile_count = schedule_.tile_count;
        buckets_.phase_begin.assign(schedule_.phases.size() + 1, 0);
        for (std::size_t phase = 0; phase < schedule_.phases.size(); ++phase) {
            const Phase& entry = schedule_.phases[phase];
            buckets_.phase_begin[phase + 1] =
                buckets_.phase_begin[phase] + (entry.exchange() != nullptr
                                                   ? entry.exchange()->transfers.size()
                                                   : entry.compute()->commands.size());
        }
        buckets_.duplicate.assign(buckets_.phase_begin.back(), false);
        buckets_.item_begin.assign(tile_count + 1, 0);
        each_item(true, [&](std::uint16_t tile, std::size_t) { ++buckets_.item_begin[tile + 1]; });
        accumulate(buckets_.item_begin);
        detail::resize_for_writing(buckets_.items, buckets_.item_begin.back());
        std::vector<std::size_t> cursor(buckets_.item_begin.begin(), buckets_.item_begin.end() - 1);
        each_item(false, [&](std::uint16_t tile, std::size_t ordinal) {
            buckets_.items[cursor[tile]++] = ordinal;
        });
    }

  private:
    // Calls visit(tile, ordinal) for every item to bucket, in schedule order.
    template <class Visit>
    void each_item(bool counting, Visit&& visit) {
        const std::uint16_t tile_count = schedule_.tile_count;
        for (std::size_t phase = 0; phase < schedule_.phases.size(); ++phase) {
            const std::size_t first = buckets_.phase_begin[phase];
            if (const auto* exchange = schedule_.phases[phase].exchange()) {
                if (counting) {
                    sent_.reset(exchange->transfers.size());
                }
                for (std::size_t index = 0; index < exchange->transfers.size(); ++index) {
                    const Transfer& transfer = exchange->transfers[index];
                    if (bucketable(phase, index, transfer, counting)) {
                        if (counting &&
                            !sent_.insert(transfer.tensor.value, transfer.destination_tile)) {
                            buckets_.duplicate[first + index] = true;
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
                } else if (counting) {
                    sink_.add(HazardKey{phase, SECTION_WALK, index, PART_ITEM, 0},
                              HazardBuilder(HazardKind::TileOutOfRange, command.tile, phase,
                                            tensor_only(command.output))
                                  .detail(tile_count));
                }
            }
        }
    }

    // Returns true when the transfer names two tiles of the schedule and is a real copy;
    // with `report`, reports it otherwise.
    bool bucketable(std::size_t phase, std::size_t index, const Transfer& transfer, bool report) {
        const std::uint16_t tile_count = schedule_.tile_count;
        const std::uint16_t source = transfer.source_tile;
        const std::uint16_t destination = transfer.destination_tile;
        const HazardKey key{phase, SECTION_WALK, index, PART_ITEM, 0};
        if (source >= tile_count || destination >= tile_count) {
            for (std::uint16_t tile : {source, destination}) {
                if (report && tile >= tile_count) {
                    sink_.add(key, HazardBuilder(HazardKind::TileOutOfRange, tile, phase,
                                                 tensor_only(transfer.tensor))
                                       .detail(tile_count));
                }
            }
            return false;
        }
        if (source == destination || transfer.bytes == 0) {
            if (report) {
                sink_.add(key, HazardBuilder(HazardKind::InvalidTransfer, source, phase,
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
    SentSet sent_;
};

}  // namespace

std::span<const std::size_t> TileBuckets::positions_of(std::size_t tile) const {
    return slice(positions, allocation_begin, tile);
}

std::span<const std::size_t> TileBuckets::items_of(std::size_t tile) const {
    return slice(items, item_begin, tile);
}

TileBuckets bucket_by_tile(const Schedule& schedule, HazardSink& sink) {
    TileBuckets buckets;
    bucket_allocations(schedule, buckets);
    ItemBucketing(schedule, buckets, sink).run();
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
