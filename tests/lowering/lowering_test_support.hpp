// Small builders for hand-made schedules: allocations, exchange phases, compute phases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tarn/exchange/words.hpp"
#include "tarn/lowering.hpp"
#include "tarn/schedule.hpp"

namespace tarn::testing {

inline Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                       std::size_t live_from = 0, std::size_t live_until = LIVE_FOREVER) {
    return Allocation{TensorId{tensor},      tile, address, 64, live_from, live_until,
                      AllocationKind::Home{}};
}

inline Allocation staging(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                          std::size_t phase, std::size_t live_from, std::size_t live_until) {
    return Allocation{TensorId{tensor},
                      tile,
                      address,
                      64,
                      live_from,
                      live_until,
                      AllocationKind::ExchangeStaging{phase}};
}

inline Transfer transfer(std::uint16_t source, std::uint16_t destination, std::size_t tensor,
                         std::uint32_t bytes) {
    return Transfer{source, destination, TensorId{tensor}, bytes};
}

inline Phase exchange_phase(std::vector<Transfer> transfers) {
    return Phase::Exchange{std::move(transfers)};
}

inline KernelCommand command(std::uint16_t tile, std::size_t output,
                             std::vector<std::size_t> inputs) {
    KernelCommand result;
    result.tile = tile;
    result.output = TensorId{output};
    for (std::size_t input : inputs) {
        result.inputs.push_back(TensorId{input});
    }
    result.arguments = {7, 1, 1};
    result.specialization.operation = "copy_f32";
    result.metadata["role"] = "test";
    return result;
}

inline Phase compute_phase(std::size_t op, std::vector<KernelCommand> commands) {
    return Phase::Compute{OpId{op}, std::move(commands)};
}

// A schedule of `tiles` tiles with one exchange phase of `transfers`: every source holds a
// Home copy of its tensor at 0x60000 + 0x100 * (tensor mod 64) and every destination a staging copy
// of this phase at 0x50000 + 0x100 * (tensor mod 64), live until phase 1.
inline Schedule single_exchange(std::uint16_t tiles, std::vector<Transfer> transfers) {
    Schedule schedule;
    schedule.tile_count = tiles;
    for (const Transfer& t : transfers) {
        auto offset = static_cast<std::uint32_t>(0x100 * (t.tensor.value % 64));
        schedule.allocations.push_back(home(t.tensor.value, t.source_tile, 0x60000 + offset));
        schedule.allocations.push_back(
            staging(t.tensor.value, t.destination_tile, 0x50000 + offset, 0, 0, 1));
    }
    schedule.phases.push_back(exchange_phase(std::move(transfers)));
    return schedule;
}

// Returns the cycles a stream lasts, or a huge value when it cannot be timed.
inline std::uint64_t stream_cycles(std::span<const std::uint32_t> words) {
    auto cycles = exchange::plan_event_cycles(words);
    return cycles ? *cycles : ~std::uint64_t{0};
}

// Returns how often `word` occurs in `words`.
inline std::size_t occurrences(std::span<const std::uint32_t> words, std::uint32_t word) {
    std::size_t count = 0;
    for (std::uint32_t w : words) {
        count += w == word ? 1u : 0u;
    }
    return count;
}

}  // namespace tarn::testing
