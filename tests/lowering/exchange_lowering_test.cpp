/*
 * Tests Schedule::lower_exchanges against the brisa topology. Each exchange phase becomes a
 * LoweredExchangePhase whose epochs list coloured multicast groups with their sender and receiver
 * rows, slot numbers, per-tile streams and a cost. The helpers pull out each group's source and
 * slot. expect_streams_last_horizon checks that every tile stream is bracketed by exactly one
 * entry word and one return word and runs exactly the epoch's estimated cycles. The cases cover
 * exact row words, multicast coalescing, slot timing, relaying of staged copies within and across
 * phases, rejected schedules and logged events.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "lowering_test_support.hpp"
#include "tarn/exchange.hpp"
#include "tarn/log.hpp"
#include "tarn/lowering.hpp"

namespace tarn {
namespace {

using exchange::ENTRY_WORD;
using exchange::RETURN_WORD;
using exchange::Row;
using exchange::Topology;
using testing::all_to_all_transfers;
using testing::exchange_phase;
using testing::home;
using testing::matching_transfers;
using testing::occurrences;
using testing::ring_transfers;
using testing::single_exchange;
using testing::staging;
using testing::stream_cycles;
using testing::transfer;
using Words = std::vector<std::uint32_t>;

// Short names for the words that open and close every tile row, used in the expected literals
// below.
constexpr std::uint32_t E = ENTRY_WORD;
constexpr std::uint32_t R = RETURN_WORD;

const Topology& brisa() {
    return Topology::brisa();
}

// Returns the phases of a lowering that must succeed.
std::vector<LoweredExchangePhase> lowered(const Schedule& schedule) {
    // On failure this records the error and returns no phases, so the callers' size checks fail
    // instead of reading a missing value.
    auto result = schedule.lower_exchanges(brisa());
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.value_or(std::vector<LoweredExchangePhase>{});
}

// Returns the only epoch of the only lowered phase.
LoweredExchangeEpoch only_epoch(const Schedule& schedule) {
    auto phases = lowered(schedule);
    // An empty epoch is returned after a failure is recorded, so later expectations fail on
    // content.
    if (phases.size() != 1 || phases[0].epochs.size() != 1) {
        ADD_FAILURE() << "expected one phase with one epoch";
        return {};
    }
    return phases[0].epochs[0];
}

std::vector<std::uint16_t> sources(const LoweredExchangeEpoch& epoch) {
    std::vector<std::uint16_t> result;
    for (const LoweredExchangeGroup& group : epoch.groups) {
        result.push_back(group.source_tile);
    }
    return result;
}

std::vector<std::size_t> slots(const LoweredExchangeEpoch& epoch) {
    std::vector<std::size_t> result;
    for (const LoweredExchangeGroup& group : epoch.groups) {
        result.push_back(group.slot);
    }
    return result;
}

void expect_streams_last_horizon(const LoweredExchangeEpoch& epoch) {
    for (const TileStream& stream : epoch.tile_rows) {
        SCOPED_TRACE(stream.tile);
        // The stream's span is copied into a vector so that stream_cycles and occurrences can scan
        // it.
        const Words row(stream.words.span().begin(), stream.words.span().end());
        // Every tile, whether it sends, receives or both, must end at the same cycle, the epoch's
        // estimate.
        EXPECT_EQ(stream_cycles(row), epoch.cost.estimated_cycles);
        EXPECT_EQ(row.front(), E);
        EXPECT_EQ(row.back(), R);
        EXPECT_EQ(occurrences(row, E), 1u);
        EXPECT_EQ(occurrences(row, R), 1u);
    }
}

TEST(ExchangeLowering, PointGroupGivesExactRowsAndStreams) {
    Schedule schedule;
    schedule.tile_count = 2;
    schedule.allocations = {home(0, 0, 0x62000), staging(0, 1, 0x52000, 0, 0, 1)};
    schedule.phases = {exchange_phase({transfer(0, 1, 0, 64)})};
    auto phases = lowered(schedule);
    ASSERT_EQ(phases.size(), 1u);
    EXPECT_EQ(phases[0].phase, 0u);
    ASSERT_EQ(phases[0].epochs.size(), 1u);
    const LoweredExchangeEpoch& epoch = phases[0].epochs[0];
    ASSERT_EQ(epoch.groups.size(), 1u);
    // Row is a fixed nine-word array, so the sender's four words and the receiver's six are padded
    // with zeros.
    const Row sender{E, 0x40A0008B, 0x79EC4001, R, 0, 0, 0, 0, 0};
    const Row receiver{E, 0x641C0000, 0x6403C640, 0x61194800, 0x40A00014, R, 0, 0, 0};
    EXPECT_EQ(epoch.groups[0],
              (LoweredExchangeGroup{
                  0, {1}, TensorId{0}, 64, ExchangeAddressing::Absolute, sender, {receiver}}));
    // Tile 0's stream drops the padding and gains one word before its return word. Tile 1's stream
    // is its receiver row without the padding. The final check confirms that both streams last the
    // estimated cycles.
    EXPECT_EQ(epoch.row_for(0), (Words{E, 0x40A0008B, 0x79EC4001, 0x40A0001D, R}));
    EXPECT_EQ(epoch.row_for(1), (Words{E, 0x641C0000, 0x6403C640, 0x61194800, 0x40A00014, R}));
    // 64 bytes are 16 payload words, sent in one launch.
    EXPECT_EQ(epoch.cost, (ExchangeCost{1, 186, 16}));
    EXPECT_EQ(phases[0].cost, epoch.cost);
    expect_streams_last_horizon(epoch);
}

TEST(ExchangeLowering, CoalescesSendsOfOneTensorIntoOneMulticastGroup) {
    Schedule schedule =
        single_exchange(16, {transfer(0, 1, 0, 64), transfer(0, 2, 0, 64), transfer(3, 4, 1, 128)});
    LoweredExchangeEpoch epoch = only_epoch(schedule);
    ASSERT_EQ(epoch.groups.size(), 2u);
    EXPECT_EQ(epoch.groups[0].destination_tiles, (std::vector<std::uint16_t>{1, 2}));
    EXPECT_EQ(epoch.groups[0].addressing, ExchangeAddressing::Absolute);
    EXPECT_EQ(epoch.groups[0].receivers.size(), 2u);
    EXPECT_EQ(epoch.groups[1].destination_tiles, (std::vector<std::uint16_t>{4}));
    EXPECT_EQ(epoch.cost.launches, 1u);
    // Payload counts each group once: the 64 bytes for tiles 1 and 2 give 16 words, not 32, and
    // the 128 bytes give 32, making 48 in all.
    EXPECT_EQ(epoch.cost.payload_words, 48u);
    // Only tiles 0 to 4 take part, so five of the sixteen tiles get streams.
    EXPECT_EQ(epoch.tile_rows.size(), 5u);
    // Tile 15 has no stream. row_for still returns a nine-word row for it, while find_row reports
    // it absent.
    EXPECT_EQ(epoch.row_for(15), (Words{0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(epoch.find_row(3));
    EXPECT_TRUE(std::ranges::equal(epoch.row_for(3), epoch.find_row(3).span()));
    EXPECT_FALSE(epoch.find_row(15));
    expect_streams_last_horizon(epoch);
}

TEST(ExchangeLowering, LaterSlotsStartAfterTheHorizonOnOneTimeline) {
    // The group from tile 1 conflicts with both others, takes colour 0 and runs alone in
    // the first slot as a point plan; the other two share the second slot.
    Schedule schedule =
        single_exchange(4, {transfer(0, 1, 0, 64), transfer(2, 3, 1, 64), transfer(1, 2, 2, 64)});
    LoweredExchangeEpoch epoch = only_epoch(schedule);
    // The group from tile 1 comes first, in slot 0, and the groups from tiles 0 and 2 follow in
    // slot 1.
    EXPECT_EQ(sources(epoch), (std::vector<std::uint16_t>{1, 0, 2}));
    EXPECT_EQ(slots(epoch), (std::vector<std::size_t>{0, 1, 1}));
    EXPECT_EQ(epoch.slot_count(), 2u);
    EXPECT_EQ(epoch.cost.estimated_cycles, 265u);
    auto point = brisa().point_to_point(1, 2, 16);
    ASSERT_TRUE(point.has_value());
    // The expected first sender is the topology's point-to-point row for 16 words (64 bytes) from
    // tile 1 to tile 2, patched with the source address.
    Row first_sender = point->sender;
    ASSERT_TRUE(exchange::patch_sender_address(first_sender, 0x60200).has_value());
    EXPECT_EQ(epoch.groups[0].sender, first_sender);
    // The second slot starts at 189: its multicast rows open with delay(188).
    for (std::size_t g = 1; g < 3; ++g) {
        EXPECT_EQ(epoch.groups[g].sender[1], exchange::delay(188));
        EXPECT_EQ(epoch.groups[g].receivers.at(0)[1], exchange::delay(188));
    }
    // Tile 1 sends, then receives; the receive row's delay is cut to the 30 cycles left
    // after the 159-cycle send.
    const Words tile1 = epoch.row_for(1);
    // send_end is the sender's return word, and body counts the words between it and the entry
    // word.
    auto send_end = std::find(first_sender.begin() + 1, first_sender.end(), R);
    std::size_t body = static_cast<std::size_t>(send_end - first_sender.begin()) - 1;
    EXPECT_TRUE(std::equal(first_sender.begin(), send_end, tile1.begin()));
    ASSERT_GT(tile1.size(), body + 1);
    // The receive part starts where the sender's return word stood, so tile 1's combined stream
    // keeps a single return word, at its end.
    EXPECT_EQ(tile1[body + 1], exchange::delay(29));
    expect_streams_last_horizon(epoch);
    EXPECT_EQ(epoch.tile_rows.size(), 4u);
}

TEST(ExchangeLowering, RelayForwardsTheCopyReceivedEarlierInThePhase) {
    Schedule schedule;
    schedule.tile_count = 4;
    schedule.allocations = {home(5, 3, 0x60000), staging(5, 1, 0x51000, 0, 0, 1),
                            staging(5, 3, 0x52000, 0, 0, 1)};
    schedule.phases = {exchange_phase({transfer(3, 1, 5, 64), transfer(1, 3, 5, 64)})};
    LoweredExchangeEpoch epoch = only_epoch(schedule);
    // Tile 3 holds the Home and sends in slot 0. Tile 1 forwards only the copy it received, so it
    // waits for slot 1.
    EXPECT_EQ(sources(epoch), (std::vector<std::uint16_t>{3, 1}));
    EXPECT_EQ(slots(epoch), (std::vector<std::size_t>{0, 1}));
    const Row& forward = epoch.groups.at(1).sender;
    auto send = std::find_if(forward.begin(), forward.end(), [](std::uint32_t w) {
        return exchange::word_kind(w) == exchange::WordKind::Send;
    });
    ASSERT_NE(send, forward.end());
    // Bits 3 to 20 of the send word carry an 18-bit word address. 0x51000 / 4 = 0x14400 is tile
    // 1's staging copy, not a home.
    EXPECT_EQ((*send >> 3) & 0x3FFFF, 0x51000u / 4);
    const Words tile1 = epoch.row_for(1);
    EXPECT_EQ(stream_cycles(tile1), epoch.cost.estimated_cycles);
    expect_streams_last_horizon(epoch);

    // Without the Home copy on tile 3 neither group can start.
    schedule.allocations.erase(schedule.allocations.begin());
    EXPECT_EQ(schedule.lower_exchanges(brisa()).error(),
              CompileError::graph("exchange phase 0 staging dependencies contain a cycle or "
                                  "missing source: tensor 5 on tile 1, tensor 5 on tile 3"));
}

TEST(ExchangeLowering, RelayChainsRunHopByHop) {
    // 0 -> 1 -> 2 -> 3 of one tensor: the middle hop is coloured alone and the outer hops
    // share a colour, but the third hop needs the second's data. The ready first hop runs
    // ahead of its colour class, so every hop gets its own slot.
    Schedule schedule;
    schedule.tile_count = 4;
    // Only tile 0 holds a Home; tiles 1 to 3 have staging copies live in phase 0, and these are
    // filled hop by hop.
    schedule.allocations = {home(2, 0, 0x60000), staging(2, 1, 0x51000, 0, 0, 1),
                            staging(2, 2, 0x52000, 0, 0, 1), staging(2, 3, 0x53000, 0, 0, 1)};
    schedule.phases = {
        exchange_phase({transfer(0, 1, 2, 64), transfer(1, 2, 2, 64), transfer(2, 3, 2, 64)})};
    LoweredExchangeEpoch epoch = only_epoch(schedule);
    EXPECT_EQ(sources(epoch), (std::vector<std::uint16_t>{0, 1, 2}));
    EXPECT_EQ(slots(epoch), (std::vector<std::size_t>{0, 1, 2}));
    expect_streams_last_horizon(epoch);
}

TEST(ExchangeLowering, CopiesStagedInEarlierPhasesServeAsSources) {
    struct Case {
        const char* name;
        std::vector<Allocation> tile1;
        Result<std::uint32_t> source;
    };
    const Case cases[] = {
        {"live staged copy preferred over home",
         {home(0, 1, 0x61000), staging(0, 1, 0x51000, 0, 0, 2)},
         0x51000u},
        {"live staged copy without home", {staging(0, 1, 0x51000, 0, 0, 2)}, 0x51000u},
        {"copy ended before the phase: home",
         {staging(0, 1, 0x51000, 0, 0, 1), home(0, 1, 0x61000)},
         0x61000u},
        {"copy ended before the phase and no home",
         {staging(0, 1, 0x51000, 0, 0, 1)},
         graph_error("exchange phase 1 staging dependencies contain a cycle or missing "
                     "source: tensor 0 on tile 1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Schedule schedule;
        schedule.tile_count = 3;
        // Phase 0 sends tensor 0 from tile 0 to tile 1, and phase 1 forwards it from tile 1 to
        // tile 2. Only tile 1's allocations vary, and each case decides which address phase 1
        // reads.
        schedule.allocations = {home(0, 0, 0x60000), staging(0, 2, 0x52000, 1, 1, 2)};
        schedule.allocations.insert(schedule.allocations.end(), c.tile1.begin(), c.tile1.end());
        schedule.phases = {exchange_phase({transfer(0, 1, 0, 16)}),
                           exchange_phase({transfer(1, 2, 0, 16)})};
        auto phases = schedule.lower_exchanges(brisa());
        // A case whose expected source is an error expects lowering to fail with exactly that
        // error.
        if (!c.source) {
            EXPECT_EQ(phases.error(), c.source.error());
            continue;
        }
        ASSERT_TRUE(phases.has_value()) << phases.error();
        ASSERT_EQ(phases->size(), 2u);
        // 16 bytes are 4 words, and the expected row is the point-to-point sender patched with the
        // case's source address.
        Row expected = brisa().point_to_point(1, 2, 4)->sender;
        ASSERT_TRUE(exchange::patch_sender_address(expected, *c.source).has_value());
        EXPECT_EQ(phases->at(1).epochs.at(0).groups.at(0).sender, expected);
    }
}

TEST(ExchangeLowering, RejectsUnlowerableSchedules) {
    struct Case {
        const char* name;
        Schedule schedule;
        CompileError error;
    };
    Schedule big = single_exchange(4, {transfer(0, 1, 0, 64)});
    // 1500 tiles are more than brisa provides, whereas the 1472-tile cases in another test lower
    // fine.
    big.tile_count = 1500;
    Schedule odd_size = single_exchange(4, {transfer(0, 1, 0, 6)});
    Schedule no_staging = single_exchange(4, {transfer(0, 1, 0, 64)});
    // Dropping the last allocation removes tile 1's staging copy, as the expected error names.
    no_staging.allocations.pop_back();
    Schedule low_staging = single_exchange(4, {transfer(0, 1, 0, 64)});
    // 0x4F000 lies below the exchange window and is rejected with the exchange layer's address
    // error.
    low_staging.allocations.back().address = 0x4F000;
    Schedule high_source = single_exchange(4, {transfer(0, 1, 0, 64)});
    // 0x100000 bytes is word 0x40000 = 2^18, one past the largest 18-bit word address.
    high_source.allocations.front().address = 0x100000;
    // 4 × 4149 bytes is 4149 words, more than one transfer can carry.
    Schedule too_long = single_exchange(4, {transfer(0, 1, 0, 4 * 4149)});
    // Tile 2000 is checked against the schedule's tile count of 4, which the message reports.
    Schedule off_card = single_exchange(4, {transfer(0, 1, 0, 64), transfer(0, 2000, 1, 64)});
    // Tiles the card has but the schedule does not: they would get a stream and no program.
    Schedule off_schedule = single_exchange(2, {transfer(0, 5, 0, 64)});
    Schedule from_off_schedule = single_exchange(2, {transfer(3, 1, 0, 64)});
    // With zero tiles, even tile 0 is out of range.
    Schedule no_tiles = single_exchange(0, {transfer(0, 1, 0, 64)});
    Schedule invalid = single_exchange(4, {transfer(2, 2, 0, 64)});
    const Case cases[] = {
        {"topology smaller than the schedule", big,
         CompileError::graph("exchange topology has too few tiles")},
        {"6 bytes", odd_size, CompileError::graph("tensor 0 exchange size is not whole words")},
        {"destination without staging of this phase", no_staging,
         CompileError::memory("missing staging allocation for tensor 0 on tile 1")},
        {"staging below the exchange window", low_staging,
         CompileError(exchange::ExchangeError::address(0x4F000))},
        {"source beyond 18-bit word addresses", high_source,
         CompileError(exchange::ExchangeError::address(0x100000))},
        {"more words than one transfer moves", too_long,
         CompileError(exchange::ExchangeError::count(4149))},
        {"tile beyond the topology", off_card,
         CompileError::graph("exchange transfer tile 2000 exceeds tile count 4")},
        {"destination beyond the schedule", off_schedule,
         CompileError::graph("exchange transfer tile 5 exceeds tile count 2")},
        {"source beyond the schedule", from_off_schedule,
         CompileError::graph("exchange transfer tile 3 exceeds tile count 2")},
        {"schedule without tiles", no_tiles,
         CompileError::graph("exchange transfer tile 0 exceeds tile count 0")},
        {"transfer to itself", invalid, CompileError::graph("invalid exchange transfer")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = c.schedule.lower_exchanges(brisa());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST(ExchangeLowering, PhasesWithoutTransfersGiveNoEpoch) {
    Schedule schedule;
    schedule.tile_count = 2;
    // Only exchange phases are reported. The compute phase at index 0 yields nothing, and the
    // empty exchange phase at index 1 yields a phase with no epochs and a zero cost.
    schedule.phases = {testing::compute_phase(0, {}), exchange_phase({})};
    auto phases = lowered(schedule);
    ASSERT_EQ(phases.size(), 1u);
    EXPECT_EQ(phases[0], (LoweredExchangePhase{1, {}, ExchangeCost{}}));
}

TEST(ExchangeLowering, CountsSlotsAndWordsOfDensePatterns) {
    struct Case {
        const char* name;
        std::vector<Transfer> transfers;
        std::vector<std::uint16_t> sources;
        std::size_t slot_count;
        std::uint64_t payload_words;
        std::size_t tile_rows;
    };
    const std::vector<Transfer> ring = ring_transfers(16);
    const std::vector<Transfer> all_to_all = all_to_all_transfers(8);
    const std::vector<Transfer> matching = matching_transfers(736);
    std::vector<std::uint16_t> matching_sources;
    for (const Transfer& t : matching) {
        matching_sources.push_back(t.source_tile);
    }
    // In the ring, even sources share slot 0 and odd sources share slot 1. In all-to-all, each of
    // the 8 groups needs its own slot. In the matching, all 736 pairs fit in one slot and all 1472
    // tiles get a stream.
    const Case cases[] = {
        {"ring of 16: two slots",
         ring,
         {0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15},
         2,
         16,
         16},
        {"all-to-all of 8: eight slots", all_to_all, {0, 1, 2, 3, 4, 5, 6, 7}, 8, 8, 8},
        {"matching of 1472 tiles: one slot", matching, matching_sources, 1, 736, 1472},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Schedule schedule = single_exchange(1472, c.transfers);
        LoweredExchangeEpoch epoch = only_epoch(schedule);
        EXPECT_EQ(sources(epoch), c.sources);
        EXPECT_EQ(epoch.slot_count(), c.slot_count);
        EXPECT_TRUE(std::is_sorted(epoch.groups.begin(), epoch.groups.end(),
                                   [](const auto& a, const auto& b) { return a.slot < b.slot; }));
        EXPECT_EQ(epoch.cost.launches, 1u);
        EXPECT_EQ(epoch.cost.payload_words, c.payload_words);
        EXPECT_EQ(epoch.tile_rows.size(), c.tile_rows);
        expect_streams_last_horizon(epoch);
    }
}

TEST(ExchangeLowering, EmitsItsEvents) {
    auto sink = std::make_shared<log::CapturingSink>();
    log::ScopedSink guard(sink);
    // The two transfers of tensor 0 from tile 0 form one multicast group. The appended empty
    // exchange phase adds a second lowered phase, hence phases = 2 but a single launch.
    Schedule schedule = single_exchange(4, {transfer(0, 1, 0, 64), transfer(0, 2, 0, 64)});
    schedule.phases.push_back(exchange_phase({}));
    lowered(schedule);
    auto done = sink->events_with_message("lowered exchange schedule");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].level, log::Level::Info);
    EXPECT_EQ(done[0].target, "tarn_compiler");
    EXPECT_EQ(*done[0].field("phases"), "2");
    EXPECT_EQ(*done[0].field("launches"), "1");
    auto rows = sink->events_with_message("lowered multicast rows");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*rows[0].field("source"), "0");
    EXPECT_EQ(*rows[0].field("destinations"), "[1, 2]");
    EXPECT_EQ(*rows[0].field("destination_addresses"), "[0x50000, 0x50000]");
    EXPECT_NE(rows[0].field("sender"), nullptr);
    EXPECT_NE(rows[0].field("receivers"), nullptr);
    auto composed = sink->events_with_message("composed exchange programs");
    // There is one composed event per phase: the first covers tiles 0, 1 and 2, and the empty
    // phase reports horizon 0 and no rows.
    ASSERT_EQ(composed.size(), 2u);
    EXPECT_NE(composed[0].field("horizon"), nullptr);
    EXPECT_EQ(*composed[0].field("tile_rows"), "3");
    EXPECT_EQ(*composed[1].field("horizon"), "0");
    EXPECT_EQ(*composed[1].field("tile_rows"), "0");
}

}  // namespace
}  // namespace tarn
