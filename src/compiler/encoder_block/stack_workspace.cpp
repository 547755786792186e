#include "compiler/encoder_block/stack_workspace.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <numeric>
#include <utility>

#include "compiler/memory/occupied.hpp"
#include "compiler/model/fresh_memory.hpp"

namespace tarn::encoder_detail {

namespace {

// Allocations per task when they are sorted, and tiles per task when stand-ins are built.
constexpr std::size_t ALLOCATION_GRAIN = 4096;
constexpr std::size_t TILE_GRAIN = 32;

// `inputs` are the block's input shards as sorted (tensor, tile) pairs; `phases` the real
// schedule's phase count.
StackWorkspace::Sorted sort_allocation(
    const Allocation& a, const std::vector<std::pair<std::size_t, std::uint16_t>>& inputs,
    std::uint16_t tile_count, std::size_t phases) {
    using Place = StackWorkspace::Place;
    if (std::binary_search(inputs.begin(), inputs.end(), std::pair{a.tensor.value, a.tile})) {
        return {Place::Input, a.tile, {}};
    }
    if (a.live_from >= a.live_until || a.tile >= tile_count || a.size == 0) {
        return {Place::Nowhere, a.tile, {}};
    }
    const OccupiedInterval bytes = memory_detail::byte_range(a);
    if (a.live_until <= phases) {
        return {Place::Ended, a.tile, bytes};
    }
    return {a.live_until == LIVE_FOREVER ? Place::Forever : Place::Pending, a.tile, bytes};
}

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
    std::vector<std::size_t>& candidates = candidates_;
    candidates.assign(kept_.begin(), kept_.end());
    candidates.insert(candidates.end(), pending_.begin(), pending_.end());
    std::sort(candidates.begin(), candidates.end());
    const std::size_t revisited = candidates.size();
    candidates.resize(revisited + (real.allocations.size() - unseen_));
    std::iota(candidates.begin() + static_cast<std::ptrdiff_t>(revisited), candidates.end(),
              unseen_);
    unseen_ = real.allocations.size();
    kept_.clear();
    pending_.clear();
    // Each allocation is sorted on its own, side by side; the lists are then filled in the
    // real schedule's order, as one pass would.
    std::vector<Sorted>& sorted = sorted_;
    sorted.resize(candidates.size());
    largest_tensor_ = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, candidates.size(), ALLOCATION_GRAIN), largest_tensor_,
        [&](const tbb::blocked_range<std::size_t>& range, std::size_t largest) {
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                const Allocation& a = real.allocations[candidates[i]];
                largest = std::max(largest, a.tensor.value);
                sorted[i] = sort_allocation(a, input_keys, real.tile_count, phases_);
            }
            return largest;
        },
        [](std::size_t left, std::size_t right) { return std::max(left, right); });
    std::vector<bool> changed(real.tile_count, false);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Sorted& entry = sorted[i];
        switch (entry.place) {
            case Place::Input:
                kept_.push_back(candidates[i]);
                schedule_.allocations.push_back(real.allocations[candidates[i]]);
                continue;
            case Place::Ended:
                ended_[entry.tile].push_back(entry.bytes);
                break;
            case Place::Forever:
                forever_[entry.tile].push_back(entry.bytes);
                break;
            case Place::Pending:
                pending_.push_back(candidates[i]);
                break;
            case Place::Nowhere:
                break;
        }
        if (entry.tile < real.tile_count) {
            changed[entry.tile] = true;
        }
    }

    // Storage that outlives the real schedule without being resident counts as resident
    // for this block.
    std::vector<OccupiedList> resident_extra(real.tile_count);
    for (const std::size_t position : pending_) {
        const Allocation& a = real.allocations[position];
        resident_extra[a.tile].push_back(memory_detail::byte_range(a));
    }
    // A tile's resident stand-ins: its resident storage, merged with what outlives the
    // real schedule there when there is any.
    const auto resident_of = [&](std::size_t tile) -> const OccupiedList& {
        return resident_extra[tile].empty() ? forever_[tile] : resident_extra[tile];
    };

    // One tensor past every real one names all stand-ins; nothing refers to it and the
    // block's own tensors follow it. Tiles are independent: each merges its own lists and
    // writes its stand-ins into its own stretch, tile by tile as one pass would.
    const TensorId stand_in{largest_tensor_ + 1};
    const std::size_t tile_count = real.tile_count;
    std::vector<std::size_t> stretch(tile_count + 1, 0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, tile_count, TILE_GRAIN),
                      [&](const tbb::blocked_range<std::size_t>& tiles) {
                          for (std::size_t tile = tiles.begin(); tile != tiles.end(); ++tile) {
                              if (changed[tile]) {
                                  memory_detail::normalize_occupied(ended_[tile]);
                                  memory_detail::normalize_occupied(forever_[tile]);
                              }
                              if (!resident_extra[tile].empty()) {
                                  OccupiedList& resident = resident_extra[tile];
                                  resident.insert(resident.end(), forever_[tile].begin(),
                                                  forever_[tile].end());
                                  memory_detail::normalize_occupied(resident);
                              }
                              stretch[tile + 1] = ended_[tile].size() + resident_of(tile).size();
                          }
                      });
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
        stretch[tile + 1] += stretch[tile];
    }
    const std::size_t first = schedule_.allocations.size();
    schedule_.allocations.resize(first + stretch[tile_count]);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, tile_count, TILE_GRAIN),
                      [&](const tbb::blocked_range<std::size_t>& tiles) {
                          for (std::size_t tile = tiles.begin(); tile != tiles.end(); ++tile) {
                              Allocation* out =
                                  schedule_.allocations.data() + first + stretch[tile];
                              const auto add = [&](const OccupiedList& list, std::size_t until) {
                                  for (const OccupiedInterval& interval : list) {
                                      *out++ = Allocation{.tensor = stand_in,
                                                          .tile = static_cast<std::uint16_t>(tile),
                                                          .address = interval.start,
                                                          .size = interval.end - interval.start,
                                                          .live_from = 0,
                                                          .live_until = until,
                                                          .kind = AllocationKind::Home{}};
                                  }
                              };
                              add(ended_[tile], phases_);
                              add(resident_of(tile), LIVE_FOREVER);
                          }
                      });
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
