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

// Tile k sends tensor k to tile (k + 1) mod `tiles`, 4 bytes each.
inline std::vector<Transfer> ring_transfers(std::uint16_t tiles) {
    std::vector<Transfer> ring;
    for (std::uint16_t k = 0; k < tiles; ++k) {
        ring.push_back(transfer(k, static_cast<std::uint16_t>((k + 1) % tiles), k, 4));
    }
    return ring;
}

// Tile k sends tensor k to every other tile of 0 .. tiles - 1, 4 bytes each.
inline std::vector<Transfer> all_to_all_transfers(std::uint16_t tiles) {
    std::vector<Transfer> all_to_all;
    for (std::uint16_t k = 0; k < tiles; ++k) {
        for (std::uint16_t d = 0; d < tiles; ++d) {
            if (d != k) {
                all_to_all.push_back(transfer(k, d, k, 4));
            }
        }
    }
    return all_to_all;
}

// Tile 2k sends tensor k to tile 2k + 1 for k below `pairs`, 4 bytes each.
inline std::vector<Transfer> matching_transfers(std::uint16_t pairs) {
    std::vector<Transfer> matching;
    for (std::uint16_t k = 0; k < pairs; ++k) {
        auto source = static_cast<std::uint16_t>(2 * k);
        matching.push_back(transfer(source, static_cast<std::uint16_t>(source + 1), k, 4));
    }
    return matching;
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
    result.metadata.set("role", "test");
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
