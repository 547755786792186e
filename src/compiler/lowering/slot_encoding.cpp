#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

#include "compiler/lowering/exchange_phase.hpp"
#include "tarn/checked.hpp"
#include "tarn/exchange/program_builder.hpp"
#include "tarn/exchange/words.hpp"
#include "tarn/log.hpp"

namespace tarn::lowering {

Result<std::uint32_t> source_address(std::size_t phase, const PendingGroup& group,
                                     const AllocationIndex& index) {
    const Allocation* same_phase = nullptr;
    const Allocation* earlier = nullptr;
    const Allocation* home = nullptr;
    AllocationCandidates candidates = index.at(group.tensor, group.source);
    while (const Allocation* allocation = candidates.next()) {
        if (const auto* staging = allocation->kind.staging()) {
            if (staging->phase == phase) {
                same_phase = same_phase != nullptr ? same_phase : allocation;
            } else if (staging->phase < phase && allocation->live_from <= phase &&
                       phase < allocation->live_until) {
                earlier = earlier != nullptr ? earlier : allocation;
            }
        } else if (home == nullptr) {
            home = allocation;
        }
    }
    // An earlier staged copy live now is exactly what StagingAvailability counts as usable.
    const bool usable_before = home != nullptr || earlier != nullptr;
    const Allocation* chosen = usable_before ? (earlier != nullptr ? earlier
                                                : home != nullptr  ? home
                                                                   : same_phase)
                                             : (same_phase != nullptr ? same_phase
                                                : earlier != nullptr  ? earlier
                                                                      : home);
    if (chosen == nullptr) {
        return memory_error(fmt::format("missing source allocation for tensor {} on tile {}",
                                        group.tensor.value, group.source));
    }
    return chosen->address;
}

namespace {

using exchange::Row;

struct EncodedRows {
    Row sender{};
    std::vector<Row> receivers;
};

// Returns the unpatched rows of one group starting at `schedule_offset`. Only a single
// receiver in the first slot uses the point plan; anything later must begin with a delay
// the program builder can shorten, which a multicast row shifted by offset_plan has.
Result<EncodedRows> plan_rows(const PendingGroup& group, std::uint32_t words,
                              std::uint32_t schedule_offset, const exchange::Topology& topology) {
    EncodedRows rows;
    if (group.destinations.size() > 1 || schedule_offset != 0) {
        auto plan = topology.multicast(group.source, group.destinations, words, 0);
        if (!plan) {
            return exchange_error(plan.error());
        }
        rows.sender = plan->sender;
        rows.receivers = std::move(plan->receivers);
        if (auto shifted = exchange::offset_plan(rows.sender, schedule_offset); !shifted) {
            return exchange_error(shifted.error());
        }
        for (Row& row : rows.receivers) {
            if (auto shifted = exchange::offset_plan(row, schedule_offset); !shifted) {
                return exchange_error(shifted.error());
            }
        }
        return rows;
    }
    auto plan = topology.point_to_point(group.source, group.destinations.front(), words);
    if (!plan) {
        return exchange_error(plan.error());
    }
    auto source_physical = topology.physical(group.source);
    if (!source_physical) {
        return exchange_error(source_physical.error());
    }
    auto receiver = exchange::finalize_point_receiver(plan->receiver, *source_physical);
    if (!receiver) {
        return exchange_error(receiver.error());
    }
    rows.sender = plan->sender;
    rows.receivers.push_back(*receiver);
    return rows;
}

// Encodes groups into one epoch, slot after slot on a single timeline.
class EpochEncoder {
  public:
    EpochEncoder(std::size_t phase, const AllocationIndex& index, const PhaseStagings& stagings,
                 const exchange::Topology& topology, std::size_t tile_count,
                 std::vector<exchange::PlanProgramBuilder>& builders)
        : phase_(phase),
          index_(index),
          stagings_(stagings),
          topology_(topology),
          builder_of_(tile_count, NO_BUILDER),
          builders_(builders) {}

    // Counts the rows each tile will play, so streams and the builder list are sized once,
    // as is the list of lowered groups.
    void expect(std::span<const PendingGroup> groups) {
        roles_.assign(builder_of_.size(), 0);
        std::size_t tiles = 0;
        for (const PendingGroup& group : groups) {
            tiles += roles_[group.source]++ == 0 ? 1U : 0U;
            for (std::uint16_t destination : group.destinations) {
                tiles += roles_[destination]++ == 0 ? 1U : 0U;
            }
        }
        builders_.reserve(tiles);
        groups_.reserve(groups.size());
    }

    Result<void> encode_slot(std::span<PendingGroup> groups, std::span<const std::size_t> slot) {
        // Every slot after the first starts one cycle after the latest row of all earlier
        // slots, so no tile's rows overlap in time whatever roles it plays.
        std::uint32_t schedule_offset = 0;
        if (horizon_ != 0) {
            auto next = checked_add(horizon_, std::uint32_t{1});
            if (!next) {
                return exchange_error(exchange::ExchangeError::schedule("plan offset range"));
            }
            schedule_offset = *next;
        }
        std::uint32_t slot_horizon = horizon_;
        for (std::size_t g : slot) {
            auto cycles = encode_group(groups[g], schedule_offset);
            if (!cycles) {
                return std::unexpected(cycles.error());
            }
            slot_horizon = std::max(slot_horizon, *cycles);
        }
        horizon_ = slot_horizon;
        ++slot_;
        return {};
    }

    Result<LoweredExchangePhase> finish() && {
        // Every stream of the epoch lies in one block, so a tile program holding a stream
        // holds its epoch's block: one allocation per epoch instead of one per tile. Most
        // streams end with one padding delay and the return word.
        std::size_t words = 0;
        for (std::size_t builder = 0; builder < used_; ++builder) {
            words += builders_[builder].words().size() + 2;
        }
        TileStreamsBuilder streams;
        streams.reserve(used_, words);
        for (std::size_t tile = 0; tile < builder_of_.size(); ++tile) {
            if (builder_of_[tile] == NO_BUILDER) {
                continue;
            }
            auto stream = builders_[builder_of_[tile]].finish_in_place(horizon_);
            if (!stream) {
                return exchange_error(stream.error());
            }
            // Below tile_count, and ascending: fits, and is never refused.
            if (auto appended = streams.append(static_cast<std::uint16_t>(tile), *stream);
                !appended) {
                return std::unexpected(appended.error());
            }
        }
        log::debug(log::COMPILER_TARGET, "composed exchange programs", "horizon", horizon_,
                   "tile_rows", used_);
        LoweredExchangePhase lowered{phase_, {}, {}};
        if (groups_.empty()) {
            return lowered;
        }
        ExchangeCost cost{1, horizon_, payload_words_};
        LoweredExchangeEpoch& epoch =
            lowered.epochs.emplace_back(LoweredExchangeEpoch{std::move(groups_), {}, cost, {}});
        streams.finish_into(epoch);
        lowered.cost = cost;
        return lowered;
    }

  private:
    // Returns the cycles the group's latest row lasts.
    // Moves the group's destination list into its lowered record.
    Result<std::uint32_t> encode_group(PendingGroup& group, std::uint32_t schedule_offset) {
        if (group.bytes == 0 || group.bytes % 4 != 0) {
            return graph_error(
                fmt::format("tensor {} exchange size is not whole words", group.tensor.value));
        }
        std::uint32_t words = group.bytes / 4;
        auto source = source_address(phase_, group, index_);
        if (!source) {
            return std::unexpected(source.error());
        }
        std::vector<std::uint32_t>& destination_addresses = destination_addresses_;
        destination_addresses.clear();
        // Both ascend by tile, so one merged walk finds every destination's copy.
        const std::span<const PhaseStagings::Entry> landed = stagings_.of(group.tensor);
        auto staged = landed.begin();
        for (std::uint16_t destination : group.destinations) {
            while (staged != landed.end() && staged->tile < destination) {
                ++staged;
            }
            if (staged == landed.end() || staged->tile != destination) {
                return memory_error(
                    fmt::format("missing staging allocation for tensor {} on tile {}",
                                group.tensor.value, destination));
            }
            destination_addresses.push_back(staged->address);
        }
        auto rows = plan_rows(group, words, schedule_offset, topology_);
        if (!rows) {
            return std::unexpected(rows.error());
        }
        if (auto patched = exchange::patch_sender_address(rows->sender, *source); !patched) {
            return exchange_error(patched.error());
        }
        for (std::size_t r = 0; r < rows->receivers.size(); ++r) {
            auto patched =
                exchange::patch_receiver_address(rows->receivers[r], destination_addresses[r]);
            if (!patched) {
                return exchange_error(patched.error());
            }
        }
        if (log::enabled(log::Level::Debug)) {
            std::vector<std::string> receivers;
            receivers.reserve(rows->receivers.size());
            for (const Row& row : rows->receivers) {
                receivers.push_back(exchange::format_words(row));
            }
            log::debug(log::COMPILER_TARGET, "lowered multicast rows", "source", group.source,
                       "destinations", group.destinations, "destination_addresses",
                       fmt::format("{::#x}", destination_addresses), "sender",
                       exchange::format_words(rows->sender), "receivers",
                       fmt::format("[{}]", fmt::join(receivers, ", ")));
        }

        std::uint32_t cycles = 0;
        if (auto appended = append(group.source, rows->sender, cycles); !appended) {
            return std::unexpected(appended.error());
        }
        for (std::size_t r = 0; r < rows->receivers.size(); ++r) {
            auto appended = append(group.destinations[r], rows->receivers[r], cycles);
            if (!appended) {
                return std::unexpected(appended.error());
            }
        }
        payload_words_ += words;
        groups_.push_back(LoweredExchangeGroup{
            group.source, std::move(group.destinations), group.tensor, group.bytes,
            ExchangeAddressing::Absolute, rows->sender, std::move(rows->receivers), slot_});
        return cycles;
    }

    // Appends `row` to the stream of `tile` and raises `cycles` to the row's length. Every
    // word of a stream keeps its row's cycle, so the stream ends where the row just
    // appended ends: its length need not be summed again.
    Result<void> append(std::uint16_t tile, const Row& row, std::uint32_t& cycles) {
        std::uint32_t& builder = builder_of_[tile];
        if (builder == NO_BUILDER) {
            builder = static_cast<std::uint32_t>(used_++);
            // Room for the entry word, the body of every row the tile plays, and the one
            // padding delay and return word that finish almost always adds.
            const std::size_t capacity = 3 + std::size_t{roles_[tile]} * (exchange::ROW_WORDS - 2);
            if (builder < builders_.size()) {
                builders_[builder].reset(capacity);
            } else {
                builders_.emplace_back(capacity);
            }
        }
        if (auto appended = builders_[builder].append_scheduled_row(row); !appended) {
            return exchange_error(appended.error());
        }
        cycles = std::max(cycles, builders_[builder].event_cycles());
        return {};
    }

    std::size_t phase_;
    const AllocationIndex& index_;
    const PhaseStagings& stagings_;
    const exchange::Topology& topology_;
    std::uint32_t horizon_ = 0;
    std::size_t slot_ = 0;
    std::uint64_t payload_words_ = 0;
    // Per tile, its builder's place in builders_ or NO_BUILDER; a tile has at most one.
    static constexpr std::uint32_t NO_BUILDER = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> builder_of_;
    std::vector<std::uint32_t> roles_;
    // The tiles' builders, the first used_ of the caller's, whose storage outlives the epoch.
    std::vector<exchange::PlanProgramBuilder>& builders_;
    std::size_t used_ = 0;
    std::vector<LoweredExchangeGroup> groups_;
    // Scratch reused by every group, which would otherwise allocate it each time.
    std::vector<std::uint32_t> destination_addresses_;
};

}  // namespace

Result<LoweredExchangePhase> encode_slots(std::size_t phase, std::span<PendingGroup> groups,
                                          std::span<const std::vector<std::size_t>> slots,
                                          const AllocationIndex& index,
                                          const PhaseStagings& stagings,
                                          const exchange::Topology& topology,
                                          std::size_t tile_count,
                                          std::vector<exchange::PlanProgramBuilder>& builders) {
    EpochEncoder encoder(phase, index, stagings, topology, tile_count, builders);
    encoder.expect(groups);
    for (const std::vector<std::size_t>& slot : slots) {
        if (auto encoded = encoder.encode_slot(groups, slot); !encoded) {
            return std::unexpected(encoded.error());
        }
    }
    return std::move(encoder).finish();
}

}  // namespace tarn::lowering
