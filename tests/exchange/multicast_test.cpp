/*
 * These tests check Topology::brisa().multicast, which turns one sender, a receiver list, a word
 * count and a schedule offset into an executable sender row and one row per receiver, in receiver
 * order. Fixed cases pin the exact words of each row. Error cases pin which argument is reported
 * first. Boundary tests pin the latest start and receive cycles that still encode, and a logging
 * test requires one debug event per successful plan only. Two properties check the timing
 * relations over random arguments: the send starts at the offset plus however long the most
 * negative multiplexer time needs, and each receiver's row lasts by a fixed formula.
 */
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "exchange_test_support.hpp"
#include "tarn/exchange.hpp"
#include "tarn/log.hpp"

namespace tarn::exchange {
namespace {

using testing::cycles_of;
using testing::expect_error;
using testing::is_executable;
using testing::start_of_first;

// Shorthands for the entry and return words that frame every expected row, which is zero-padded to
// nine words.
constexpr std::uint32_t E = ENTRY_WORD;
constexpr std::uint32_t R = RETURN_WORD;

TEST(Multicast, BuildsOneSendAndARowPerReceiver) {
    struct Case {
        std::string_view name;
        std::uint16_t sender;
        std::vector<std::uint16_t> receivers;
        std::uint32_t count;
        std::uint32_t schedule_offset;
        Row sender_row;
        std::vector<Row> receiver_rows;
    };
    // Case names carry the timing. With mux times -28, -31 and -30, the send waits 31 cycles so
    // that no data arrives before the offset, and an offset of 10 moves it to 41. The farthest
    // receiver has a non-negative mux time, so its send can start at the offset itself.
    const Case cases[] = {
        {"three neighbours; mux times -28, -31, -30 start the send at 31",
         0,
         {1, 2, 3},
         16,
         0,
         {E, 0x40A0001E, 0x79E00003, R, 0, 0, 0, 0, 0},
         {{E, 0x6400C000, 0x6403C640, 0x61194000, 0x40A00014, R, 0, 0, 0},
          {E, 0x64000000, 0x6403C640, 0x61294000, 0x40A00014, R, 0, 0, 0},
          {E, 0x64004000, 0x6403C640, 0x61294000, 0x40A00014, R, 0, 0, 0}}},
        {"an offset of 10 delays the send and every receive by 10",
         0,
         {1, 2, 3},
         16,
         10,
         {E, 0x40A00028, 0x79E00003, R, 0, 0, 0, 0, 0},
         {{E, 0x64034000, 0x6403C640, 0x61194000, 0x40A00014, R, 0, 0, 0},
          {E, 0x64028000, 0x6403C640, 0x61294000, 0x40A00014, R, 0, 0, 0},
          {E, 0x6402C000, 0x6403C640, 0x61294000, 0x40A00014, R, 0, 0, 0}}},
        {"one receiver: its direction on the send, 3 on the send-off",
         0,
         {1},
         100,
         0,
         {E, 0x40A0001B, 0x7FE00001, 0x74600003, R, 0, 0, 0, 0},
         {{E, 0x64000000, 0x61994000, 0x640BC640, 0x40A00038, R, 0, 0, 0}}},
        {"one word to two rows of the card",
         0,
         {1, 46},
         1,
         0,
         {E, 0x40A00044, 0x78000003, R, 0, 0, 0, 0, 0},
         {{E, 0x640A4000, 0x61994000, 0x40A00005, R, 0, 0, 0, 0},
          {E, 0x64000000, 0x62F94000, 0x40A00005, R, 0, 0, 0, 0}}},
        {"64 words fit one send",
         0,
         {1},
         64,
         0,
         {E, 0x40A0001B, 0x7FE00001, R, 0, 0, 0, 0, 0},
         {{E, 0x64000000, 0x61994000, 0x6402C640, 0x40A00038, R, 0, 0, 0}}},
        {"52 words",
         0,
         {1},
         52,
         0,
         {E, 0x40A0001B, 0x7E600001, R, 0, 0, 0, 0, 0},
         {{E, 0x64000000, 0x61914000, 0x64000640, 0x40A00038, R, 0, 0, 0}}},
        {"53 words",
         0,
         {1},
         53,
         0,
         {E, 0x40A0001B, 0x7E800001, R, 0, 0, 0, 0, 0},
         {{E, 0x64000000, 0x61994000, 0x64000640, 0x40A00038, R, 0, 0, 0}}},
        {"a start at cycle 1 still takes a delay word",
         780,
         {0},
         16,
         1,
         {E, 0x40A00000, 0x79E00002, R, 0, 0, 0, 0, 0},
         {{E, 0x641C45A0, 0x6403C640, 0x61194000, 0x40A00014, R, 0, 0, 0}}},
        {"the farthest receiver lets the send start at cycle 0",
         780,
         {0},
         1,
         0,
         {E, 0x78000002, 0x40A00004, R, 0, 0, 0, 0, 0},
         {{E, 0x641C0000 | 1440U, 0x61994000, 0x40A00005, R, 0, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<MulticastPlan> plan =
            Topology::brisa().multicast(c.sender, c.receivers, c.count, c.schedule_offset);
        ASSERT_TRUE(plan.has_value()) << plan.error();
        EXPECT_EQ(plan->sender, c.sender_row) << *plan;
        EXPECT_EQ(plan->receivers, c.receiver_rows) << *plan;
    }
}

// The send starts at 31 and carries 16 words, and 31 + 16 = 47, matching the max(6, start + count)
// length in the property below.
TEST(Multicast, SenderOfThreeNeighboursLasts47Cycles) {
    const std::vector<std::uint16_t> receivers = {1, 2, 3};
    const auto plan = Topology::brisa().multicast(0, receivers, 16, 0);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(cycles_of(plan->sender), 47U);
}

TEST(Multicast, RejectsBadArgumentsInOrder) {
    struct Case {
        std::string_view name;
        std::uint16_t sender;
        std::vector<std::uint16_t> receivers;
        std::uint32_t count;
        std::uint32_t schedule_offset;
        ExchangeError error;
    };
    const ExchangeError start = ExchangeError::schedule("multicast start cycle");
    const ExchangeError receive = ExchangeError::schedule("multicast receive cycle");
    // The order is fixed: count before the sender (1472 with count 0 reports the count), and the
    // sender before the receiver set (1472 with no receivers reports the tile). Tile 1472 is the
    // first one outside the card.
    const Case cases[] = {
        {"count first", 1472, {}, 0, 0, ExchangeError::count(0)},
        {"count above the limit", 0, {1}, 4149, 0, ExchangeError::count(4149)},
        {"sender beyond the card", 1472, {}, 1, 0, ExchangeError::tile(1472)},
        {"no receivers", 0, {}, 1, 0, ExchangeError::receiver_set()},
        {"the sender itself", 0, {0}, 1, 0, ExchangeError::receiver_set()},
        {"a repeated receiver", 0, {1, 1}, 1, 0, ExchangeError::receiver_set()},
        {"a receiver beyond the card", 0, {1, 1472}, 1, 0, ExchangeError::receiver_set()},
        // Receivers out of order take another check than ascending ones.
        {"the sender among unordered receivers", 4, {5, 4, 3}, 1, 0, ExchangeError::receiver_set()},
        {"an unordered repeat", 0, {3, 1, 3}, 1, 0, ExchangeError::receiver_set()},
        {"an unordered receiver beyond the card",
         0,
         {1472, 1},
         1,
         0,
         ExchangeError::receiver_set()},
        {"start just past 4095", 0, {1, 2, 3}, 16, 4065, start},
        {"offset that overflows 32 bits", 0, {1, 2, 3}, 16, 0xFFFFFFFF, start},
        {"receive cycle just past 4095", 780, {0}, 16, 3984, receive},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error(Topology::brisa().multicast(c.sender, c.receivers, c.count, c.schedule_offset),
                     c.error);
    }
}

TEST(Multicast, AcceptsTheLatestEncodableCycles) {
    const std::vector<std::uint16_t> neighbours = {1, 2, 3};
    // Offset 4064 plus the 31-cycle wait gives a send at 4095, the last accepted start.
    const auto latest_start = Topology::brisa().multicast(0, neighbours, 16, 4064);
    ASSERT_TRUE(latest_start.has_value()) << latest_start.error();
    EXPECT_EQ(start_of_first(latest_start->sender, WordKind::Send), 4095);

    const std::vector<std::uint16_t> farthest = {0};
    const auto latest_receive = Topology::brisa().multicast(780, farthest, 16, 3983);
    ASSERT_TRUE(latest_receive.has_value()) << latest_receive.error();
    // A receiver's first word advances by its receive cycle plus one, so 4096 here means a receive
    // at exactly 4095 (offset 3983).
    EXPECT_EQ(instruction_advance(latest_receive->receivers[0][1]), 4096U);
}

TEST(Multicast, LogsEachAssembledPlanOnly) {
    auto sink = std::make_shared<log::CapturingSink>();
    log::ScopedSink guard(sink);
    const std::vector<std::uint16_t> receivers = {1, 2, 3};
    ASSERT_TRUE(Topology::brisa().multicast(0, receivers, 16, 7).has_value());
    const std::vector<std::uint16_t> repeated = {1, 1};
    // A failed call must not log, so exactly one event exists in total.
    ASSERT_FALSE(Topology::brisa().multicast(0, repeated, 16, 7).has_value());

    const auto events = sink->events_with_message("assembled multicast exchange");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(events[0].target, "tarn_exchange");
    ASSERT_NE(events[0].field("receiver_logical"), nullptr);
    EXPECT_EQ(*events[0].field("sender_logical"), "0");
    // Logged fields are strings, and the receiver list is printed in brackets in the order given.
    EXPECT_EQ(*events[0].field("receiver_logical"), "[1, 2, 3]");
    EXPECT_EQ(*events[0].field("count"), "16");
    EXPECT_EQ(*events[0].field("schedule_offset"), "7");
    EXPECT_EQ(sink->events().size(), 1U);
}

// Every receiver's data reaches its multiplexer at its receive cycle, the closest receiver
// at the offset itself (or later, when no receiver needs the send to wait), and every row
// lasts what its shape promises.
RC_GTEST_PROP(Multicast, RowsAreExecutableAndConsistentlyTimed, ()) {
    const Topology& brisa = Topology::brisa();
    const auto sender = *rc::gen::inRange<std::uint16_t>(0, 1472);
    // Receivers are distinct and never the sender, but the generator may return none, so RC_PRE
    // drops those runs.
    const auto receivers = *rc::gen::unique<std::vector<std::uint16_t>>(
        rc::gen::distinctFrom(rc::gen::inRange<std::uint16_t>(0, 1472), sender));
    RC_PRE(!receivers.empty());
    // Half the counts stay small, near the 64-word boundary of a single send; the rest span every
    // legal count.
    const auto count = *rc::gen::oneOf(rc::gen::inRange<std::uint32_t>(1, 70),
                                       rc::gen::inRange<std::uint32_t>(1, MAX_TRANSFER_WORDS + 1));
    const auto offset = *rc::gen::oneOf(rc::gen::inRange<std::uint32_t>(0, 3),
                                        rc::gen::inRange<std::uint32_t>(0, 3000));
    const Result<MulticastPlan> plan = brisa.multicast(sender, receivers, count, offset);
    RC_ASSERT(plan.has_value());
    RC_ASSERT(plan->receivers.size() == receivers.size());

    // Timing depends on physical tile numbers, so each logical tile is mapped before time_to_mux.
    const std::uint16_t source = *brisa.physical(sender);
    std::int64_t minimum_mux = std::numeric_limits<std::int64_t>::max();
    for (const std::uint16_t receiver : receivers) {
        minimum_mux =
            std::min<std::int64_t>(minimum_mux, time_to_mux(source, *brisa.physical(receiver)));
    }
    // A negative mux time would deliver data before the send, so the send waits by the most
    // negative one: a minimum of -31 at offset 0 gives a start of 31. Non-negative minimums need
    // no wait.
    const std::int64_t start = std::max<std::int64_t>(-minimum_mux, 0) + offset;
    RC_ASSERT(is_executable(plan->sender));
    RC_ASSERT(start_of_first(plan->sender, WordKind::Send) == start);
    // A sender row lasts at least 6 cycles even when start + count is smaller.
    RC_ASSERT(cycles_of(plan->sender) == std::max<std::int64_t>(6, start + count));

    std::int64_t earliest_receive = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        const Row& row = plan->receivers[i];
        const std::uint16_t destination = *brisa.physical(receivers[i]);
        const std::int64_t receive_cycle = time_to_mux(source, destination) + start;
        RC_ASSERT(is_executable(row));
        RC_ASSERT(word_kind(row[1]) == WordKind::XpicDelay);
        // The low 13 bits of each receiver's delay word name the source's physical tile.
        RC_ASSERT((row[1] & 0x1FFFU) == source);
        RC_ASSERT(instruction_advance(row[1]) == receive_cycle + 1);
        // Receivers add two cycles for each group of 64 physical tiles before their own, on top of
        // receive cycle + count + 58.
        const std::uint32_t receiver_phase = (destination >> 6) * 2U;
        RC_ASSERT(cycles_of(row) == receive_cycle + receiver_phase + count + 58);
        earliest_receive = std::min(earliest_receive, receive_cycle);
    }
    // The earliest receive falls at the offset when some mux time is negative, since the wait
    // cancels it; otherwise it falls at the smallest mux time plus the offset.
    RC_ASSERT(earliest_receive == std::max<std::int64_t>(minimum_mux, 0) + offset);
}

RC_GTEST_PROP(Multicast, AnyArgumentsGiveAPlanOrAnError, ()) {
    // Tiles mix valid numbers with arbitrary ones, and receivers may repeat or include the sender.
    // Whatever the arguments, a returned plan must still be well formed.
    const auto tile = rc::gen::oneOf(rc::gen::inRange<std::uint16_t>(0, 1472),
                                     rc::gen::arbitrary<std::uint16_t>());
    const auto sender = *tile;
    const auto receivers = *rc::gen::container<std::vector<std::uint16_t>>(tile);
    const auto count = *rc::gen::oneOf(rc::gen::inRange<std::uint32_t>(0, 5000),
                                       rc::gen::arbitrary<std::uint32_t>());
    const auto offset = *rc::gen::oneOf(rc::gen::inRange<std::uint32_t>(0, 5000),
                                        rc::gen::arbitrary<std::uint32_t>());
    const Result<MulticastPlan> plan =
        Topology::brisa().multicast(sender, receivers, count, offset);
    if (plan) {
        RC_ASSERT(is_executable(plan->sender));
        RC_ASSERT(plan->receivers.size() == receivers.size());
        for (const Row& row : plan->receivers) {
            RC_ASSERT(is_executable(row));
        }
    }
}

}  // namespace
}  // namespace tarn::exchange
