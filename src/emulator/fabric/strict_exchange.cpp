#include "emulator/fabric/strict_exchange.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "emulator/fabric/stream_decoder.hpp"
#include "tarn/checked.hpp"
#include "tarn/exchange/plans.hpp"

namespace tarn::emulator {

namespace {

// What goes wrong, by precedence when two faults fall on one tile and cycle: a stream that
// cannot be read or timed comes first; a collision explains the missed and unexpected
// words it causes; and a receive that gets nothing is a plainer account of a wrongly
// selected sender than the word that sender was waiting for.
enum class FaultRank { Structure = 0, Collision = 1, Missed = 2, Unexpected = 3 };

struct Fault {
    std::int64_t cycle{};
    std::uint16_t tile{};
    FaultRank rank{};
    std::string what;

    [[nodiscard]] auto key() const { return std::tuple(cycle, tile, rank); }
};

// Keeps the earliest fault of the epoch, so that the report names the first thing that
// goes wrong on the card whatever order tiles are looked at in.
class FirstFault {
  public:
    void consider(Fault fault) {
        if (!first_ || fault.key() < first_->key()) {
            first_ = std::move(fault);
        }
    }
    [[nodiscard]] bool found() const { return first_.has_value(); }
    [[nodiscard]] const Fault& fault() const { return *first_; }

  private:
    std::optional<Fault> first_;
};

// Words of one send reaching one of its destinations' multiplexer, one per cycle.
struct Arrival {
    std::int64_t start{};
    std::int64_t end{};
    std::uint16_t sender{};
    // Cycles from leaving the sender to reaching this multiplexer.
    std::int32_t mux_time{};
    std::uint32_t source_word{};
};

// Cycles in which a tile's multiplexer passes one selected sender's words.
struct Listen {
    std::int64_t start{};
    std::int64_t end{};
    std::uint16_t sender{};
    std::uint32_t window_word{};
};

// Words that went from one sender's SRAM into one receiver's exchange window.
struct Delivery {
    std::int64_t sent_at{};
    // Cycle the first word reaches the receiver's multiplexer.
    std::int64_t arrives_at{};
    std::uint16_t sender{};
    std::uint16_t receiver{};
    std::uint32_t source_byte{};
    std::uint32_t destination_byte{};
    std::uint32_t words{};
};

struct DecodedTile {
    std::uint16_t tile{};
    std::uint16_t physical{};
    DecodedStream stream;
};

class Fabric {
  public:
    Fabric(const LoweredExchangeEpoch& lowered, std::size_t phase, std::size_t epoch,
           const exchange::Topology& topology)
        : lowered_(lowered),
          phase_(phase),
          epoch_(epoch),
          physical_(topology.logical_to_physical()),
          physical_to_logical_(PHYSICAL_TILE_SPACE, NO_LOGICAL_TILE) {
        for (std::size_t logical = 0; logical < physical_.size(); ++logical) {
            if (physical_[logical] < PHYSICAL_TILE_SPACE) {
                physical_to_logical_[physical_[logical]] = static_cast<std::int32_t>(logical);
            }
        }
    }

    EmulationResult<std::vector<Delivery>> run() {
        if (auto failed = decode(); !failed) {
            return std::unexpected(failed.error());
        }
        if (auto failed = check_horizon(); !failed) {
            return std::unexpected(failed.error());
        }
        if (auto failed = route(); !failed) {
            return std::unexpected(failed.error());
        }
        std::vector<Delivery> deliveries;
        FirstFault first;
        for (std::size_t tile = 0; tile < physical_.size(); ++tile) {
            match(static_cast<std::uint16_t>(tile), first, deliveries);
        }
        if (first.found()) {
            return report(first.fault());
        }
        // A relay sends in a later slot what it took in an earlier one, so deliveries run in
        // the order their words left their senders.
        std::sort(deliveries.begin(), deliveries.end(), [](const Delivery& a, const Delivery& b) {
            return std::tie(a.sent_at, a.sender, a.receiver, a.destination_byte) <
                   std::tie(b.sent_at, b.sender, b.receiver, b.destination_byte);
        });
        return deliveries;
    }

    std::unexpected<EmulationError> report(const Fault& fault) const {
        return emulation_error(fmt::format("exchange phase {}, epoch {}, tile {}, cycle {}: {}",
                                           phase_, epoch_, fault.tile, fault.cycle, fault.what));
    }

  private:
    EmulationResult<void> decode() {
        FirstFault first;
        decoded_.reserve(lowered_.tile_rows.size());
        std::optional<std::uint16_t> previous;
        for (const TileStream& row : lowered_.tile_rows) {
            if (row.tile >= physical_.size()) {
                return report({0, row.tile, FaultRank::Structure,
                               fmt::format("stream for a tile beyond the card's {} tiles",
                                           physical_.size())});
            }
            if (previous && *previous >= row.tile) {
                return report(
                    {0, row.tile, FaultRank::Structure, "streams are not in ascending tile order"});
            }
            previous = row.tile;
            const std::uint16_t physical = physical_[row.tile];
            const std::span<const std::uint32_t> words = row.words.span();
            auto stream = decode_stream(words, std::uint32_t{physical} >> 6, physical_to_logical_);
            if (!stream) {
                first.consider({cycle(stream.error().cycle), row.tile, FaultRank::Structure,
                                std::move(stream.error().what)});
                continue;
            }
            decoded_.push_back(DecodedTile{row.tile, physical, std::move(*stream)});
        }
        if (first.found()) {
            return report(first.fault());
        }
        return {};
    }

    EmulationResult<void> check_horizon() const {
        const std::uint64_t horizon = lowered_.cost.estimated_cycles;
        for (const DecodedTile& tile : decoded_) {
            // All overruns fall on the horizon's cycle, so the lowest tile is reported.
            if (tile.stream.cycles > horizon) {
                return report({cycle(horizon), tile.tile, FaultRank::Structure,
                               fmt::format("stream lasts {} cycles, past the epoch's horizon "
                                           "of {}",
                                           tile.stream.cycles, horizon)});
            }
        }
        return {};
    }

    // The fabric carries a word to every tile in its direction; which of them it is meant
    // for is what the epoch's groups record. The k-th send of a tile's stream is the k-th
    // group with that tile as source, as the streams were built.
    EmulationResult<void> route() {
        std::vector<std::vector<std::size_t>> groups_from(physical_.size());
        for (std::size_t g = 0; g < lowered_.groups.size(); ++g) {
            const LoweredExchangeGroup& group = lowered_.groups[g];
            if (group.source_tile >= physical_.size()) {
                return report({0, group.source_tile, FaultRank::Structure,
                               "group sends from a tile beyond the card"});
            }
            for (std::uint16_t destination : group.destination_tiles) {
                if (destination >= physical_.size()) {
                    return report({0, destination, FaultRank::Structure,
                                   "group sends to a tile beyond the card"});
                }
            }
            groups_from[group.source_tile].push_back(g);
        }

        FirstFault first;
        std::vector<bool> has_stream(physical_.size(), false);
        for (const DecodedTile& tile : decoded_) {
            has_stream[tile.tile] = true;
            const std::size_t expected = groups_from[tile.tile].size();
            if (tile.stream.sends != expected) {
                std::uint64_t at = tile.stream.cycles;
                for (const SentRun& run : tile.stream.sent) {
                    if (run.send == expected) {
                        at = run.start;
                        break;
                    }
                }
                first.consider({cycle(at), tile.tile, FaultRank::Structure,
                                fmt::format("stream holds {} send words, the epoch's groups "
                                            "send {} times from its tile",
                                            tile.stream.sends, expected)});
            }
        }
        for (std::size_t tile = 0; tile < physical_.size(); ++tile) {
            if (!groups_from[tile].empty() && !has_stream[tile]) {
                first.consider({0, static_cast<std::uint16_t>(tile), FaultRank::Structure,
                                "the epoch's groups send from this tile, which has no stream"});
            }
        }
        if (first.found()) {
            return report(first.fault());
        }

        arrivals_.assign(physical_.size(), {});
        listens_.assign(physical_.size(), {});
        for (const DecodedTile& tile : decoded_) {
            for (const SentRun& run : tile.stream.sent) {
                const LoweredExchangeGroup& group =
                    lowered_.groups[groups_from[tile.tile][run.send]];
                for (std::uint16_t destination : group.destination_tiles) {
                    const std::uint16_t physical = physical_[destination];
                    // A one-way send never reaches a tile on the other side.
                    if (run.direction != 3 &&
                        run.direction != exchange::direction(tile.physical, physical)) {
                        continue;
                    }
                    const std::int32_t mux_time = exchange::time_to_mux(tile.physical, physical);
                    const std::int64_t start = cycle(run.start) + mux_time;
                    arrivals_[destination].push_back(
                        Arrival{start, start + run.words, tile.tile, mux_time, run.source_word});
                }
            }
            for (const TakenRun& run : tile.stream.taken) {
                const std::int64_t start = cycle(run.receive_cycle);
                listens_[tile.tile].push_back(
                    Listen{start, start + run.words,
                           static_cast<std::uint16_t>(physical_to_logical_[run.sender_physical]),
                           run.window_word});
            }
        }
        return {};
    }

    // Checks what reaches `tile`'s multiplexer against what it listens to, and records the
    // words that match.
    void match(std::uint16_t tile, FirstFault& first, std::vector<Delivery>& deliveries) {
        std::vector<Arrival>& arrivals = arrivals_[tile];
        std::vector<Listen>& listens = listens_[tile];
        if (arrivals.empty() && listens.empty()) {
            return;
        }
        std::sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) {
            return std::tie(a.start, a.sender) < std::tie(b.start, b.sender);
        });
        std::sort(listens.begin(), listens.end(), [](const Listen& a, const Listen& b) {
            return std::tie(a.start, a.sender) < std::tie(b.start, b.sender);
        });

        // The multiplexer passes one word a cycle: two words meant for this tile in one
        // cycle lose one of them whatever it listens to.
        std::size_t widest = 0;
        for (std::size_t i = 1; i < arrivals.size(); ++i) {
            if (arrivals[i].start < arrivals[widest].end) {
                first.consider({arrivals[i].start, tile, FaultRank::Collision,
                                fmt::format("words from tiles {} and {} reach its multiplexer "
                                            "in the same cycle",
                                            arrivals[widest].sender, arrivals[i].sender)});
                return;
            }
            if (arrivals[i].end > arrivals[widest].end) {
                widest = i;
            }
        }
        for (std::size_t i = 1; i < listens.size(); ++i) {
            if (listens[i].start < listens[i - 1].end) {
                first.consider({listens[i].start, tile, FaultRank::Collision,
                                fmt::format("listens to tiles {} and {} at once",
                                            listens[i - 1].sender, listens[i].sender)});
                return;
            }
        }

        // Both lists are now sorted runs of disjoint cycles: one sweep pairs them.
        std::vector<std::int64_t> arrived_to(arrivals.size());
        std::vector<std::optional<std::int64_t>> lost(arrivals.size());
        for (std::size_t i = 0; i < arrivals.size(); ++i) {
            arrived_to[i] = arrivals[i].start;
        }
        std::vector<std::int64_t> heard_to(listens.size());
        std::vector<std::optional<std::int64_t>> missed(listens.size());
        for (std::size_t j = 0; j < listens.size(); ++j) {
            heard_to[j] = listens[j].start;
        }
        const std::size_t first_delivery = deliveries.size();
        std::size_t i = 0;
        std::size_t j = 0;
        while (i < arrivals.size() && j < listens.size()) {
            const Arrival& arrival = arrivals[i];
            const Listen& listen = listens[j];
            const std::int64_t lo = std::max(arrival.start, listen.start);
            const std::int64_t hi = std::min(arrival.end, listen.end);
            if (lo < hi && arrival.sender == listen.sender) {
                if (!lost[i] && lo > arrived_to[i]) {
                    lost[i] = arrived_to[i];
                }
                arrived_to[i] = hi;
                if (!missed[j] && lo > heard_to[j]) {
                    missed[j] = heard_to[j];
                }
                heard_to[j] = hi;
                // Offsets within one run are below MAX_TRANSFER_WORDS + 64 and addresses
                // inside SRAM, which the decoder checked: nothing here leaves 32 bits.
                const auto into_arrival = static_cast<std::uint32_t>(lo - arrival.start);
                const auto into_listen = static_cast<std::uint32_t>(lo - listen.start);
                deliveries.push_back(Delivery{
                    lo - arrival.mux_time, lo, arrival.sender, tile,
                    (arrival.source_word + into_arrival) * 4,
                    exchange::EXCHANGE_WINDOW_BASE + (listen.window_word + into_listen) * 4,
                    static_cast<std::uint32_t>(hi - lo)});
            }
            if (arrival.end <= listen.end) {
                ++i;
            } else {
                ++j;
            }
        }
        for (std::size_t a = 0; a < arrivals.size(); ++a) {
            if (!lost[a] && arrived_to[a] < arrivals[a].end) {
                lost[a] = arrived_to[a];
            }
            if (lost[a]) {
                first.consider({*lost[a], tile, FaultRank::Unexpected,
                                fmt::format("word from tile {} arrives where no receiver "
                                            "listens",
                                            arrivals[a].sender)});
            }
        }
        for (std::size_t l = 0; l < listens.size(); ++l) {
            if (!missed[l] && heard_to[l] < listens[l].end) {
                missed[l] = heard_to[l];
            }
            if (missed[l]) {
                first.consider(
                    {*missed[l], tile, FaultRank::Missed,
                     fmt::format("listens to tile {} and gets nothing", listens[l].sender)});
            }
        }
        check_overwrites(tile, std::span(deliveries).subspan(first_delivery), first);
    }

    // Two receives landing on one window word lose the first one's word: the streams
    // collide in SRAM even when they never meet at the multiplexer.
    static void check_overwrites(std::uint16_t tile, std::span<const Delivery> landed,
                                 FirstFault& first) {
        std::vector<const Delivery*> by_address;
        by_address.reserve(landed.size());
        for (const Delivery& delivery : landed) {
            by_address.push_back(&delivery);
        }
        std::sort(by_address.begin(), by_address.end(), [](const Delivery* a, const Delivery* b) {
            return std::tie(a->destination_byte, a->arrives_at) <
                   std::tie(b->destination_byte, b->arrives_at);
        });
        // Window offsets stay below 0x58000 (the decoder bounds every receive): no overflow.
        auto end = [](const Delivery* d) { return d->destination_byte + d->words * 4; };
        const Delivery* widest = nullptr;
        for (const Delivery* delivery : by_address) {
            if (widest != nullptr && delivery->destination_byte < end(widest)) {
                const std::int64_t earlier_word =
                    widest->arrives_at +
                    (delivery->destination_byte - widest->destination_byte) / 4;
                first.consider(
                    {std::max(earlier_word, delivery->arrives_at), tile, FaultRank::Collision,
                     fmt::format("words from tiles {} and {} land on window byte {:#x}",
                                 widest->sender, delivery->sender, delivery->destination_byte)});
                return;
            }
            if (widest == nullptr || end(delivery) > end(widest)) {
                widest = delivery;
            }
        }
    }

    // Cycles of one epoch come from sums of 19-bit advances over in-memory streams and
    // stay far below 2^63; the cast keeps the sign arithmetic with mux times exact.
    static std::int64_t cycle(std::uint64_t value) {
        return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::uint64_t{1} << 62));
    }

    const LoweredExchangeEpoch& lowered_;
    std::size_t phase_;
    std::size_t epoch_;
    std::span<const std::uint16_t> physical_;
    std::vector<std::int32_t> physical_to_logical_;
    std::vector<DecodedTile> decoded_;
    std::vector<std::vector<Arrival>> arrivals_;
    std::vector<std::vector<Listen>> listens_;
};

}  // namespace

EmulationResult<void> run_epoch_on_fabric(const LoweredExchangeEpoch& lowered, std::size_t phase,
                                          std::size_t epoch, const exchange::Topology& topology,
                                          const TileSram& sram) {
    Fabric fabric(lowered, phase, epoch, topology);
    auto deliveries = fabric.run();
    if (!deliveries) {
        return std::unexpected(deliveries.error());
    }

    // Every image is fetched and measured before the first byte moves, so a failure leaves
    // all of them as they were.
    std::vector<std::span<std::uint8_t>> images(topology.tile_count());
    std::vector<bool> fetched(topology.tile_count(), false);
    auto image = [&](std::uint16_t tile, std::uint32_t end_byte,
                     std::int64_t at) -> EmulationResult<void> {
        if (!fetched[tile]) {
            images[tile] = sram(tile);
            fetched[tile] = true;
        }
        if (images[tile].size() < end_byte) {
            return fabric.report({at, tile, FaultRank::Structure,
                                  fmt::format("SRAM image holds {} bytes, the exchange touches "
                                              "byte {:#x}",
                                              images[tile].size(), end_byte - 1)});
        }
        return {};
    };
    for (const Delivery& delivery : *deliveries) {
        const std::uint32_t bytes = delivery.words * 4;
        if (auto ok = image(delivery.sender, delivery.source_byte + bytes, delivery.sent_at); !ok) {
            return ok;
        }
        if (auto ok = image(delivery.receiver, delivery.destination_byte + bytes, delivery.sent_at);
            !ok) {
            return ok;
        }
    }
    for (const Delivery& delivery : *deliveries) {
        std::memmove(images[delivery.receiver].data() + delivery.destination_byte,
                     images[delivery.sender].data() + delivery.source_byte,
                     std::size_t{delivery.words} * 4);
    }
    return {};
}

}  // namespace tarn::emulator
