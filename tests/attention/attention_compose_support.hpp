// Shared fixtures of the attention composition tests: parents holding row shards and the
// checks every composed schedule must pass.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/schedule_faults.hpp"
#include "tarn/attention_compose.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/lowering.hpp"
#include "tarn/verify.hpp"

namespace tarn::attention_compose_test {

inline constexpr std::uint32_t SHARD_BASE = 0xa0000;

// Returns the bytes of an A16 shard: the panel layout stores rows × columns FP16 values.
inline std::uint32_t shard_bytes(std::uint16_t rows, std::uint16_t columns) {
    return std::uint32_t{rows} * columns * 2;
}

// Adds a resident shard of a fresh tensor (one past the largest so far) to `schedule`.
inline RowShardPlacement add_shard(Schedule& schedule, std::uint16_t tile, std::uint16_t row_start,
                                   std::uint16_t rows, std::uint16_t columns,
                                   std::uint32_t address) {
    std::size_t tensor = 1;
    for (const Allocation& a : schedule.allocations) {
        tensor = std::max(tensor, a.tensor.value + 1);
    }
    schedule.allocations.push_back(Allocation{TensorId{tensor}, tile, address,
                                              shard_bytes(rows, columns), 0, LIVE_FOREVER,
                                              AllocationKind::Home{}});
    return RowShardPlacement{tile, row_start, rows, columns, TensorId{tensor}, address};
}

// Returns the attention configuration of one batch over the arena 0xa0000..0xe8000.
inline FlashAttentionConfig qkv_config(std::uint16_t sequence, std::uint16_t width,
                                       std::uint16_t heads, std::uint16_t tiles) {
    return FlashAttentionConfig{.batch_size = 1,
                                .query_sequence_length = 0,
                                .sequence_length = sequence,
                                .hidden_size = width,
                                .attention_heads = heads,
                                .query_block_rows = 0,
                                .key_block_rows = 0,
                                .tile_count = tiles,
                                .data_base = 0xa0000,
                                .data_limit = 0xe8000};
}

// The tensors the pack commands read: views of source shards, written by nothing.
inline std::set<std::size_t> pack_views(const Schedule& schedule) {
    std::set<std::size_t> views;
    for (const Phase& phase : schedule.phases) {
        if (const auto* compute = phase.compute()) {
            for (const KernelCommand& command : compute->commands) {
                if (command.specialization.operation.view().starts_with("attention_pack_")) {
                    views.insert(command.inputs.front().value);
                }
            }
        }
    }
    return views;
}

// Returns every fault of a composed schedule: two allocations of one tile sharing bytes
// while both live (a pack view aside, which must instead start inside a Home allocation it
// reads from), two staging allocations of one exchange phase sharing bytes, every hazard
// the verifier finds, and any reason it does not lower on the brisa card.
inline std::vector<std::string> compose_faults(const Schedule& schedule) {
    std::vector<std::string> faults;
    const std::set<std::size_t> views = pack_views(schedule);
    const auto is_view = [&views](const Allocation& a) {
        return a.kind.is_home() && views.contains(a.tensor.value);
    };
    std::vector<std::vector<const Allocation*>> by_tile(schedule.tile_count);
    for (const Allocation& a : schedule.allocations) {
        if (a.tile >= schedule.tile_count) {
            faults.push_back(fmt::format("tensor {} beyond the tile count", a.tensor.value));
            continue;
        }
        by_tile[a.tile].push_back(&a);
    }
    for (auto& allocations : by_tile) {
        std::sort(allocations.begin(), allocations.end(),
                  [](const Allocation* a, const Allocation* b) { return a->address < b->address; });
        for (const Allocation* view : allocations) {
            if (!is_view(*view)) {
                continue;
            }
            const bool anchored = std::any_of(
                allocations.begin(), allocations.end(), [view, &is_view](const Allocation* a) {
                    return !is_view(*a) && a->kind.is_home() && a->address <= view->address &&
                           view->address < a->end();
                });
            if (!anchored) {
                faults.push_back(fmt::format("tile {}: pack view {} starts outside any shard",
                                             view->tile, view->tensor.value));
            }
        }
        for (std::size_t i = 0; i < allocations.size(); ++i) {
            const Allocation& a = *allocations[i];
            for (std::size_t j = i + 1; j < allocations.size() && allocations[j]->address < a.end();
                 ++j) {
                const Allocation& b = *allocations[j];
                const auto* sa = a.kind.staging();
                const auto* sb = b.kind.staging();
                if (sa != nullptr && sb != nullptr && sa->phase == sb->phase) {
                    faults.push_back(
                        fmt::format("tile {}: staged tensors {} and {} overlap in "
                                    "exchange phase {}",
                                    a.tile, a.tensor.value, b.tensor.value, sa->phase));
                    continue;
                }
                if (is_view(a) || is_view(b)) {
                    continue;
                }
                if (lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until)) {
                    faults.push_back(fmt::format(
                        "tile {}: tensor {} [{:#x}, {:#x}) phases {}..{} overlaps tensor {} "
                        "[{:#x}, {:#x}) phases {}..{}",
                        a.tile, a.tensor.value, a.address, a.end(), a.live_from, a.live_until,
                        b.tensor.value, b.address, b.end(), b.live_from, b.live_until));
                }
            }
        }
    }
    test_support::append_verifier_and_lowering_faults(schedule, faults);
    return faults;
}

// Succeeds when compose_faults finds nothing, listing the faults otherwise.
inline ::testing::AssertionResult sound(const Schedule& schedule) {
    return test_support::no_faults(compose_faults(schedule));
}

}  // namespace tarn::attention_compose_test
