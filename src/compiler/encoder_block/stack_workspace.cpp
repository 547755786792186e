#include "compiler/encoder_block/stack_workspace.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <utility>

#include "compiler/memory/occupied.hpp"
#include "compiler/model/fresh_memory.hpp"

namespace tarn::encoder_detail {

namespace {

// Grows `values` to hold `more` further entries; when it must grow, room is made for the
// blocks still to come at once (they are the same size as this one), so a long stack
// moves its records a few times rather than at every doubling, into memory prepared for
// the writing.
template <typename T>
void make_room(std::vector<T>& values, std::size_t more, std::size_t blocks_left) {
    if (values.capacity() - values.size() >= more) {
        return;
    }
    detail::reserve_for_writing(values, values.size() + more * (blocks_left + 1));
}

}  // namespace

void StackWorkspace::sort_allocation(const Allocation& a, std::size_t position) {
    if (a.live_from >= a.live_until || a.tile >= schedule_.tile_count || a.size == 0) {
        return;
    }
    const auto end = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(a.end(), std::numeric_limits<std::uint32_t>::max()));
    if (a.live_until <= phases_) {
        ended_[a.tile].push_back({a.address, end});
    } else if (a.live_until == LIVE_FOREVER) {
        forever_[a.tile].push_back({a.address, end});
    } else {
        pending_.push_back(position);
    }
}

void StackWorkspace::open(const Schedule& real, const std::vector<RowShardPlacement>& input) {
    phases_ = real.phases.size();
    schedule_.layouts.clear();
    schedule_.phases.clear();
    schedule_.allocations.clear();
    schedule_.peak_sram.clear();
    schedule_.tile_count = real.tile_count;
    ended_.resize(real.tile_count);
    forever_.resize(real.tile_count);
    schedule_.phases.reserve(phases_);
    for (std::size_t i = 0; i < phases_; ++i) {
        schedule_.phases.emplace_back(Phase::Exchange{});
    }

    std::vector<std::pair<std::size_t, std::uint16_t>> input_keys;
    input_keys.reserve(input.size());
    for (const RowShardPlacement& shard : input) {
        input_keys.emplace_back(shard.tensor.value, shard.tile);
    }
    std::sort(input_keys.begin(), input_keys.end());

    // The last block's input shards and the allocations still pending, then everything the
    // last block added, in the real schedule's order.
    std::vector<std::size_t> candidates = std::move(kept_);
    candidates.insert(candidates.end(), pending_.begin(), pending_.end());
    std::sort(candidates.begin(), candidates.end());
    for (std::size_t position = unseen_; position < real.allocations.size(); ++position) {
        candidates.push_back(position);
    }
    unseen_ = real.allocations.size();
    kept_.clear();
    pending_.clear();
    std::vector<bool> changed(real.tile_count, false);
    for (const std::size_t position : candidates) {
        const Allocation& a = real.allocations[position];
        largest_tensor_ = std::max(largest_tensor_, a.tensor.value);
        if (std::binary_search(input_keys.begin(), input_keys.end(),
                               std::pair{a.tensor.value, a.tile})) {
            kept_.push_back(position);
            schedule_.allocations.push_back(a);
            continue;
        }
        sort_allocation(a, position);
        if (a.tile < real.tile_count) {
            changed[a.tile] = true;
        }
    }

    // Storage that outlives the real schedule without being resident counts as resident
    // for this block.
    std::vector<OccupiedList> resident_extra(real.tile_count);
    for (const std::size_t position : pending_) {
        const Allocation& a = real.allocations[position];
        const auto end = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(a.end(), std::numeric_limits<std::uint32_t>::max()));
        resident_extra[a.tile].push_back({a.address, end});
    }

    // One tensor past every real one names all stand-ins; nothing refers to it and the
    // block's own tensors follow it.
    const TensorId stand_in{largest_tensor_ + 1};
    auto add_stand_ins = [&](std::uint16_t tile, const OccupiedList& list, std::size_t until) {
        for (const OccupiedInterval& interval : list) {
            schedule_.allocations.push_back(Allocation{.tensor = stand_in,
                                                       .tile = tile,
                                                       .address = interval.start,
                                                       .size = interval.end - interval.start,
                                                       .live_from = 0,
                                                       .live_until = until,
                                                       .kind = AllocationKind::Home{}});
        }
    };
    for (std::uint16_t tile = 0; tile < real.tile_count; ++tile) {
        if (changed[tile]) {
            memory_detail::normalize_occupied(ended_[tile]);
            memory_detail::normalize_occupied(forever_[tile]);
        }
        add_stand_ins(tile, ended_[tile], phases_);
        if (resident_extra[tile].empty()) {
            add_stand_ins(tile, forever_[tile], LIVE_FOREVER);
        } else {
            OccupiedList resident = forever_[tile];
            resident.insert(resident.end(), resident_extra[tile].begin(),
                            resident_extra[tile].end());
            memory_detail::normalize_occupied(resident);
            add_stand_ins(tile, resident, LIVE_FOREVER);
        }
    }
    stand_ins_ = schedule_.allocations.size() - kept_.size();
}

void StackWorkspace::merge_into(Schedule& real, std::size_t blocks_left) {
    for (std::size_t i = 0; i < kept_.size(); ++i) {
        real.allocations[kept_[i]] = schedule_.allocations[i];
    }
    const auto first_new = static_cast<std::ptrdiff_t>(kept_.size() + stand_ins_);
    make_room(real.allocations, schedule_.allocations.size() - kept_.size() - stand_ins_,
              blocks_left);
    real.allocations.insert(real.allocations.end(), schedule_.allocations.begin() + first_new,
                            schedule_.allocations.end());
    make_room(real.phases, schedule_.phases.size() - phases_, blocks_left);
    real.phases.insert(
        real.phases.end(),
        std::make_move_iterator(schedule_.phases.begin() + static_cast<std::ptrdiff_t>(phases_)),
        std::make_move_iterator(schedule_.phases.end()));
    for (const auto& [tile, bytes] : schedule_.peak_sram) {
        std::uint32_t& peak = real.peak_sram[tile];
        peak = std::max(peak, bytes);
    }
}

}  // namespace tarn::encoder_detail
