// Emulated SRAM images, small exchange schedules, and the transfer mode computed straight
// from a schedule's allocations, against which the fabric's result is compared.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "emulator/fabric/strict_exchange.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/lowering.hpp"
#include "tarn/memory.hpp"
#include "tarn/schedule.hpp"

namespace tarn::fabric_test {

inline constexpr std::uint32_t IMAGE_BYTES = TARN21_DATA_LIMIT;

// One SRAM image per tile touched, each filled on first use with bytes that differ from
// tile to tile and address to address, so that a word taken from the wrong place shows.
class Card {
  public:
    // Fills [pattern_begin, pattern_end) of every image: hand-made exchanges stay inside
    // [0x50000, 0x70000); compiled schedules need the whole image.
    explicit Card(std::uint32_t pattern_begin = 0x50000, std::uint32_t pattern_end = 0x70000)
        : pattern_begin_(pattern_begin), pattern_end_(pattern_end) {}

    std::span<std::uint8_t> image(std::uint16_t tile) {
        std::vector<std::uint8_t>& bytes = images_[tile];
        if (bytes.empty()) {
            bytes.assign(IMAGE_BYTES, 0);
            std::uint32_t state = 0x9E3779B9u ^ (std::uint32_t{tile} * 0x85EBCA6Bu);
            for (std::uint32_t at = pattern_begin_; at < pattern_end_; at += 4) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                std::memcpy(bytes.data() + at, &state, 4);
            }
        }
        return bytes;
    }

    emulator::TileSram sram() {
        return [this](std::uint16_t tile) { return image(tile); };
    }

    [[nodiscard]] std::size_t touched() const { return images_.size(); }

    // Returns where the two cards first differ over every tile either touched, or "".
    friend std::string first_difference(Card& actual, Card& expected) {
        std::vector<std::uint16_t> tiles;
        for (const auto& [tile, bytes] : actual.images_) {
            tiles.push_back(tile);
        }
        for (const auto& [tile, bytes] : expected.images_) {
            tiles.push_back(tile);
        }
        for (std::uint16_t tile : tiles) {
            std::span<std::uint8_t> a = actual.image(tile);
            std::span<std::uint8_t> e = expected.image(tile);
            if (std::memcmp(a.data(), e.data(), IMAGE_BYTES) != 0) {
                std::size_t at = 0;
                while (a[at] == e[at]) {
                    ++at;
                }
                return "tile " + std::to_string(tile) + " differs first at byte " +
                       std::to_string(at);
            }
        }
        return "";
    }

  private:
    std::uint32_t pattern_begin_;
    std::uint32_t pattern_end_;
    std::map<std::uint16_t, std::vector<std::uint8_t>> images_;
};

// The address a group sends from: a copy staged by an earlier exchange and still live,
// else the home copy, else a copy staged earlier in this phase (a relay).
inline std::uint32_t transfer_source(const AllocationIndex& index, TensorId tensor,
                                     std::uint16_t tile, std::size_t phase) {
    const Allocation* earlier = nullptr;
    const Allocation* home = nullptr;
    const Allocation* same_phase = nullptr;
    auto candidates = index.at(tensor, tile);
    while (const Allocation* allocation = candidates.next()) {
        const auto* staging = allocation->kind.staging();
        if (allocation->kind.is_home()) {
            home = home ? home : allocation;
        } else if (staging->phase == phase) {
            same_phase = same_phase ? same_phase : allocation;
        } else if (staging->phase < phase && allocation->live_from <= phase &&
                   phase < allocation->live_until) {
            earlier = earlier ? earlier : allocation;
        }
    }
    const Allocation* chosen = earlier ? earlier : home ? home : same_phase;
    EXPECT_NE(chosen, nullptr) << "no source for tensor " << tensor.value << " on " << tile;
    return chosen ? chosen->address : 0;
}

// The address the tile stages the tensor at in this phase.
inline std::uint32_t transfer_destination(const AllocationIndex& index, TensorId tensor,
                                          std::uint16_t tile, std::size_t phase) {
    auto candidates = index.at(tensor, tile);
    while (const Allocation* allocation = candidates.next()) {
        const auto* staging = allocation->kind.staging();
        if (staging && staging->phase == phase) {
            return allocation->address;
        }
    }
    ADD_FAILURE() << "no staging for tensor " << tensor.value << " on " << tile;
    return 0;
}

// Applies every lowered exchange the way the transfer mode does: each group's bytes from
// its source address to every destination's staging address, slot by slot.
inline void run_transfer_mode(const Schedule& schedule,
                              const std::vector<LoweredExchangePhase>& phases, Card& card) {
    const AllocationIndex index(schedule.allocations);
    for (const LoweredExchangePhase& phase : phases) {
        for (const LoweredExchangeEpoch& epoch : phase.epochs) {
            for (const LoweredExchangeGroup& group : epoch.groups) {
                const std::uint32_t source =
                    transfer_source(index, group.tensor, group.source_tile, phase.phase);
                for (std::uint16_t destination : group.destination_tiles) {
                    const std::uint32_t target =
                        transfer_destination(index, group.tensor, destination, phase.phase);
                    std::memcpy(card.image(destination).data() + target,
                                card.image(group.source_tile).data() + source, group.bytes);
                }
            }
        }
    }
}

// Runs every epoch on the fabric in phase order; returns the first failure's text, or "".
inline std::string run_strict(const std::vector<LoweredExchangePhase>& phases, Card& card) {
    for (const LoweredExchangePhase& phase : phases) {
        for (std::size_t e = 0; e < phase.epochs.size(); ++e) {
            auto ran = emulator::run_epoch_on_fabric(phase.epochs[e], phase.phase, e,
                                                     exchange::Topology::brisa(), card.sram());
            if (!ran) {
                return ran.error().message;
            }
        }
    }
    return "";
}

// One send of `words` words of `tensor` from `from` to `to`. A relay sends a copy it
// receives earlier in the same exchange instead of a home copy.
struct Move {
    std::uint16_t from{};
    std::uint16_t to{};
    std::size_t tensor{};
    std::uint32_t words{};
    bool relay{};
};

// A schedule with one exchange phase of `moves`: home copies from 0x60000 and staging
// copies from 0x50000 upward, packed per tile without overlap, staging live until phase 1.
inline Schedule exchange_of(std::uint16_t tiles, const std::vector<Move>& moves) {
    Schedule schedule;
    schedule.tile_count = tiles;
    std::map<std::uint16_t, std::uint32_t> home_next;
    std::map<std::uint16_t, std::uint32_t> window_next;
    std::map<std::pair<std::size_t, std::uint16_t>, bool> placed;
    std::vector<Transfer> transfers;
    for (const Move& move : moves) {
        const std::uint32_t bytes = move.words * 4;
        if (!move.relay && !placed[{move.tensor, move.from}]) {
            placed[{move.tensor, move.from}] = true;
            auto [slot, fresh] = home_next.try_emplace(move.from, 0x60000u);
            schedule.allocations.push_back(Allocation{TensorId{move.tensor}, move.from,
                                                      slot->second, bytes, 0, LIVE_FOREVER,
                                                      AllocationKind::Home{}});
            slot->second += (bytes + 63) / 64 * 64;
        }
        auto [slot, fresh] = window_next.try_emplace(move.to, 0x50000u);
        schedule.allocations.push_back(Allocation{TensorId{move.tensor}, move.to, slot->second,
                                                  bytes, 0, 1, AllocationKind::ExchangeStaging{0}});
        slot->second += (bytes + 63) / 64 * 64;
        transfers.push_back(Transfer{move.from, move.to, TensorId{move.tensor}, bytes});
    }
    schedule.phases.push_back(Phase::Exchange{std::move(transfers)});
    return schedule;
}

}  // namespace tarn::fabric_test
