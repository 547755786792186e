/*
 * These tests check Topology::brisa().point_to_point, which plans one sender's words to one
 * receiver as a sender row plus a receiver array. That array holds a leading word of 1 followed by
 * the receiver row, and finalize_point_receiver turns it into an executable row for a given source
 * tile. Fixed cases pin every word and both lengths, and error cases pin which argument is
 * reported first. The properties state the contract: the data reaches the receiver's multiplexer
 * at cycle 112 on any route, and exactly the in-range, distinct, legal-count calls succeed.
 */
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>

#include "exchange_test_support.hpp"
#include "tarn/exchange.hpp"
#include "tarn/log.hpp"

namespace tarn::exchange {
namespace {

using testing::cycles_of;
using testing::expect_error;
using testing::is_executable;
using testing::start_of_first;

constexpr std::uint32_t E = ENTRY_WORD;
constexpr std::uint32_t R = RETURN_WORD;

// Drops the leading word and shifts the rest down by one. The last word stays zero from value
// initialization, so the result can be timed as a row.
Row executable_receiver(const Plan& plan) {
    Row row{};
    std::copy(plan.receiver.begin() + 1, plan.receiver.end(), row.begin());
    return row;
}

TEST(PointToPoint, BuildsTheRowsOfBothEndpoints) {
    struct Case {
        std::string_view name;
        std::uint16_t sender, receiver;
        std::uint32_t count;
        Row sender_row;
        Row receiver_array;
        std::uint32_t sender_cycles, receiver_cycles;
    };
    // Sender lengths are max(6, 112 - mux + count): the neighbour's mux time of -28 gives 112 + 28
    // + 16 = 156, and the farthest sender's gives 6. Receiver lengths here are 170 + count (186
    // for 16 words, 4318 for 4148).
    const Case cases[] = {
        {"16 words to the neighbour",
         0,
         1,
         16,
         {E, 0x40A0008B, 0x79E00001, R, 0, 0, 0, 0, 0},
         {1, E, 0x641C0000, 0x6403C640, 0x61180000, 0x40A00014, R, 0, 0},
         156,
         186},
        {"farthest sender needs no leading delay",
         780,
         0,
         1,
         {E, 0x78000002, 0x40A00004, R, 0, 0, 0, 0, 0},
         {1, E, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005, R, 0, 0},
         6,
         171},
        {"5 words from the farthest sender end with a one-cycle pad",
         780,
         0,
         5,
         {E, 0x78800002, 0x40A00000, R, 0, 0, 0, 0, 0},
         {1, E, 0x641C0000, 0x64010640, 0x61700000, 0x40A00009, R, 0, 0},
         6,
         175},
        {"6 words from the farthest sender need no pad",
         780,
         0,
         6,
         {E, 0x78A00002, R, 0, 0, 0, 0, 0, 0},
         {1, E, 0x641C0000, 0x64014640, 0x61680000, 0x40A0000A, R, 0, 0},
         6,
         176},
        {"51 words",
         0,
         1,
         51,
         {E, 0x40A0008B, 0x7E400001, R, 0, 0, 0, 0, 0},
         {1, E, 0x641C0000, 0x640C8640, 0x60000000, 0x40A00037, R, 0, 0},
         191,
         221},
        {"52 words",
         0,
         1,
         52,
         {E, 0x40A0008B, 0x7E600001, R, 0, 0, 0, 0, 0},
         {1, E, 0x641C0000, 0x61900000, 0x64000640, 0x40A00038, R, 0, 0},
         192,
         222},
        {"53 words",
         0,
         1,
         53,
         {E, 0x40A0008B, 0x7E800001, R, 0, 0, 0, 0, 0},
         {1, E, 0x641C0000, 0x61980000, 0x64000640, 0x40A00038, R, 0, 0},
         193,
         223},
        {"64 words fit one send",
         0,
         1,
         64,
         {E, 0x40A0008B, 0x7FE00001, R, 0, 0, 0, 0, 0},
         {1, E, 0x641C0000, 0x61980000, 0x6402C640, 0x40A00038, R, 0, 0},
         204,
         234},
        {"65 words add a send-off",
         0,
         1,
         65,
         {E, 0x40A0008B, 0x7FE00001, 0x70000001, R, 0, 0, 0, 0},
         {1, E, 0x641C0000, 0x61980000, 0x64030640, 0x40A00038, R, 0, 0},
         205,
         235},
        {"the largest transfer",
         0,
         1,
         4148,
         {E, 0x40A0008B, 0x7FE00001, 0x766FC001, R, 0, 0, 0, 0},
         {1, E, 0x641C0000, 0x61980000, 0x67FFC640, 0x40A00038, R, 0, 0},
         4288,
         4318},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<Plan> plan = Topology::brisa().point_to_point(c.sender, c.receiver, c.count);
        ASSERT_TRUE(plan.has_value()) << plan.error();
        EXPECT_EQ(plan->sender, c.sender_row) << *plan;
        EXPECT_EQ(plan->receiver, c.receiver_array) << *plan;
        EXPECT_EQ(cycles_of(plan->sender), c.sender_cycles);
        EXPECT_EQ(cycles_of(executable_receiver(*plan)), c.receiver_cycles);
    }
}

TEST(PointToPoint, RejectsBadArgumentsInOrder) {
    struct Case {
        std::string_view name;
        std::uint16_t sender, receiver;
        std::uint32_t count;
        ExchangeError error;
    };
    // Count is checked first, then whether the tiles are the same, then the sender's range, then
    // the receiver's. 4148 words is the largest count accepted, and 4149 is rejected.
    const Case cases[] = {
        {"count is checked first", 5, 5, 0, ExchangeError::count(0)},
        {"count above the limit", 0, 1, 4149, ExchangeError::count(4149)},
        {"same tile", 5, 5, 1, ExchangeError::duplicate_tile()},
        {"sender beyond the card", 1472, 0, 1, ExchangeError::tile(1472)},
        {"receiver beyond the card", 0, 1472, 1, ExchangeError::tile(1472)},
        {"both beyond, sender reported", 2000, 65535, 1, ExchangeError::tile(2000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error(Topology::brisa().point_to_point(c.sender, c.receiver, c.count), c.error);
    }
}

TEST(PointToPoint, LogsEachAssembledPlanOnly) {
    auto sink = std::make_shared<log::CapturingSink>();
    log::ScopedSink guard(sink);
    ASSERT_TRUE(Topology::brisa().point_to_point(0, 1, 16).has_value());
    // A same-tile call fails and must not log.
    ASSERT_FALSE(Topology::brisa().point_to_point(0, 0, 16).has_value());

    const auto events = sink->events_with_message("assembled point-to-point exchange");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(events[0].target, "tarn_exchange");
    ASSERT_NE(events[0].field("sender_logical"), nullptr);
    EXPECT_EQ(*events[0].field("sender_logical"), "0");
    EXPECT_EQ(*events[0].field("receiver_logical"), "1");
    EXPECT_EQ(*events[0].field("count"), "16");
    EXPECT_EQ(sink->events().size(), 1U);
}

// The point plan's whole contract: the data reaches the receiver's multiplexer at cycle
// 112 whatever the route, and both rows have the documented lengths.
RC_GTEST_PROP(PointToPoint, RowsAreExecutableAndTimedToArriveAtCycle112, ()) {
    const Topology& brisa = Topology::brisa();
    const auto sender = *rc::gen::inRange<std::uint16_t>(0, 1472);
    const auto receiver = *rc::gen::distinctFrom(rc::gen::inRange<std::uint16_t>(0, 1472), sender);
    const auto count = *rc::gen::oneOf(rc::gen::inRange<std::uint32_t>(1, 70),
                                       rc::gen::inRange<std::uint32_t>(1, MAX_TRANSFER_WORDS + 1));
    const Result<Plan> plan = brisa.point_to_point(sender, receiver, count);
    RC_ASSERT(plan.has_value());

    const std::uint16_t source = *brisa.physical(sender);
    const std::uint16_t destination = *brisa.physical(receiver);
    const std::int64_t mux = time_to_mux(source, destination);
    RC_ASSERT(is_executable(plan->sender));
    // The send starts 112 - mux cycles into the row, so every route's data arrives at the
    // multiplexer at cycle 112.
    RC_ASSERT(start_of_first(plan->sender, WordKind::Send) + mux == 112);
    RC_ASSERT(cycles_of(plan->sender) == std::max<std::int64_t>(6, 112 - mux + count));

    RC_ASSERT(plan->receiver[0] == 1U);
    // The raw array starts with the word 1 and only becomes a row once the source's physical tile
    // is written in, which the low 13 bits of its first timed word then show.
    const Result<Row> row = finalize_point_receiver(plan->receiver, source);
    RC_ASSERT(row.has_value());
    RC_ASSERT(is_executable(*row));
    RC_ASSERT(((*row)[1] & 0x1FFFU) == source);
    const std::uint32_t receiver_phase = (destination >> 6) * 2U;
    // Receiver rows last 170 cycles plus two for each group of 64 physical tiles before the
    // destination, plus one per word.
    RC_ASSERT(cycles_of(*row) == 170 + receiver_phase + count);
}

RC_GTEST_PROP(PointToPoint, AnyArgumentsGiveAPlanOrAnError,
              (std::uint16_t sender, std::uint16_t receiver, std::uint32_t count)) {
    const Result<Plan> plan = Topology::brisa().point_to_point(sender, receiver, count);
    // Success exactly matches this condition, so no out-of-range or same-tile call slips through
    // and no legal call is refused.
    RC_ASSERT(plan.has_value() == (sender < 1472 && receiver < 1472 && sender != receiver &&
                                   count >= 1 && count <= MAX_TRANSFER_WORDS));
}

}  // namespace
}  // namespace tarn::exchange
