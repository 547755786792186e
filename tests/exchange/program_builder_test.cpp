#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "exchange_test_support.hpp"
#include "tarn/exchange.hpp"

namespace tarn::exchange {
namespace {

using testing::cycles_of;
using testing::expect_error;
using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t E = ENTRY_WORD;
constexpr std::uint32_t R = RETURN_WORD;

// A 4-word send after a 10-cycle wait: events end at cycle 14.
constexpr Row ROW_A = {E, 0x40A00009, 0x78600001, R, 0, 0, 0, 0, 0};
// A 2-word send after a 20-cycle wait.
constexpr Row ROW_B = {E, 0x40A00013, 0x78200001, R, 0, 0, 0, 0, 0};

TEST(PlanProgramBuilder, FinishesAnEmptyStreamAtTheHorizon) {
    struct Case {
        std::uint32_t horizon;
        Words stream;
    };
    const Case cases[] = {
        {0, {E, R}},
        {5, {E, 0x40A00004, R}},
        {0x80000, {E, 0x40A7FFFF, R}},
        // Past one delay word's reach the padding is split rather than wrapped.
        {0x80001, {E, 0x40A7FFFF, 0x40A00000, R}},
        {3 * 0x80000 + 7, {E, 0x40A7FFFF, 0x40A7FFFF, 0x40A7FFFF, 0x40A00006, R}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.horizon);
        const auto stream = PlanProgramBuilder{}.finish(c.horizon);
        ASSERT_TRUE(stream.has_value()) << stream.error();
        EXPECT_EQ(*stream, c.stream);
        EXPECT_EQ(cycles_of(*stream), c.horizon);
    }
    const auto longest = PlanProgramBuilder{}.finish(std::numeric_limits<std::uint32_t>::max());
    ASSERT_TRUE(longest.has_value());
    EXPECT_EQ(longest->size(), 8192U + 2U);
    EXPECT_EQ(cycles_of(*longest), std::numeric_limits<std::uint32_t>::max());
}

TEST(PlanProgramBuilder, PadsASenderRowToTheHorizon) {
    PlanProgramBuilder builder;
    const auto plan = Topology::brisa().point_to_point(0, 1, 16);
    ASSERT_TRUE(plan.has_value());
    ASSERT_TRUE(builder.append_scheduled_row(plan->sender).has_value());
    EXPECT_EQ(builder.event_cycles(), 156U);

    PlanProgramBuilder exact = builder;
    const auto stream = std::move(builder).finish(186);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(*stream, (Words{E, 0x40A0008B, 0x79E00001, 0x40A0001D, R}));
    const auto unpadded = std::move(exact).finish(156);
    ASSERT_TRUE(unpadded.has_value());
    EXPECT_EQ(*unpadded, (Words{E, 0x40A0008B, 0x79E00001, R}));

    // The stream took the builder's words; appending to the spent builder starts anew.
    EXPECT_TRUE(builder.words().empty());  // NOLINT(bugprone-use-after-move)
    ASSERT_TRUE(builder.append_scheduled_row(plan->sender).has_value());
    const auto again = std::move(builder).finish(156);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *unpadded);
    EXPECT_EQ(std::move(builder).finish(0), (Words{E, R}));
}

// Finishing in place gives the stream finish gives and keeps it until the builder is used
// again: the next append, reset or finish starts a new stream in the same storage.
TEST(PlanProgramBuilder, FinishesInPlaceAndStartsAgainInTheSameStorage) {
    const auto plan = Topology::brisa().point_to_point(0, 1, 16);
    ASSERT_TRUE(plan.has_value());
    PlanProgramBuilder builder(64);
    ASSERT_TRUE(builder.append_scheduled_row(plan->sender).has_value());
    const Words padded{E, 0x40A0008B, 0x79E00001, 0x40A0001D, R};

    // A horizon before the events fails and leaves the stream as it was.
    expect_error(builder.finish_in_place(100),
                 ExchangeError::schedule("plan horizon precedes tile events"));
    EXPECT_EQ(builder.event_cycles(), 156U);
    const auto stream = builder.finish_in_place(186);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(Words(stream->begin(), stream->end()), padded);
    EXPECT_EQ(builder.words(), padded);
    EXPECT_EQ(builder.event_cycles(), cycles_of(padded));
    const std::uint32_t* storage = builder.words().data();

    // Appending starts a new stream where the finished one was.
    ASSERT_TRUE(builder.append_scheduled_row(plan->sender).has_value());
    EXPECT_EQ(builder.words().data(), storage);
    EXPECT_EQ(builder.words(), (Words{E, 0x40A0008B, 0x79E00001}));
    EXPECT_EQ(builder.event_cycles(), 156U);
    // Finishing a finished builder finishes a new, empty stream.
    ASSERT_TRUE(builder.finish_in_place(156).has_value());
    const auto empty = builder.finish_in_place(5);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(Words(empty->begin(), empty->end()), (Words{E, 0x40A00004, R}));
    // As does finish, which takes the storage.
    EXPECT_EQ(std::move(builder).finish(0), (Words{E, R}));

    PlanProgramBuilder reused;
    ASSERT_TRUE(reused.append_scheduled_row(plan->sender).has_value());
    reused.reset(8);
    EXPECT_EQ(reused, PlanProgramBuilder{});
    EXPECT_GE(reused.words().capacity(), 8U);
}

TEST(PlanProgramBuilder, ShortensALaterRowsLeadingWaitSoItsWordsKeepTheirCycles) {
    PlanProgramBuilder builder;
    ASSERT_TRUE(builder.append_scheduled_row(ROW_A).has_value());
    EXPECT_EQ(builder.event_cycles(), 14U);
    ASSERT_TRUE(builder.append_scheduled_row(ROW_B).has_value());
    EXPECT_EQ(builder.words(), (Words{E, 0x40A00009, 0x78600001, 0x40A00005, 0x78200001}));
    EXPECT_EQ(builder.event_cycles(), 22U);
    // B's send starts at cycle 20 in the stream, as it would alone.
    const std::span<const std::uint32_t> before_b_send(builder.words().data(), 4);
    EXPECT_EQ(cycles_of(before_b_send), 20U);
}

TEST(PlanProgramBuilder, RejectsRowsThatDoNotFitTheStream) {
    struct Case {
        std::string_view name;
        std::vector<Row> earlier;
        Row row;
        std::string_view check;
    };
    const Case cases[] = {
        {"starts before the earlier events end",
         {ROW_A},
         {E, 0x40A0000D, 0x78200001, R, 0, 0, 0, 0, 0},
         "overlapping tile exchange roles"},
        {"a send no longer than the earlier events",
         {ROW_A},
         {E, 0x79A00001, R, 0, 0, 0, 0, 0, 0},
         "overlapping tile exchange roles"},
        {"a send longer than the earlier events",
         {ROW_A},
         {E, 0x79C00001, R, 0, 0, 0, 0, 0, 0},
         "first scheduled event is not a delay"},
        {"nothing timed after earlier events",
         {ROW_A},
         {E, R, 0, 0, 0, 0, 0, 0, 0},
         "exchange row has no timed event"},
        {"no entry word", {}, {0x40A00009, 0x78600001, R, 0, 0, 0, 0, 0, 0}, "exchange row entry"},
        {"no return word",
         {},
         {E, 0x40A00009, 0x78600001, 0, 0, 0, 0, 0, 0},
         "exchange row return"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlanProgramBuilder builder;
        for (const Row& row : c.earlier) {
            ASSERT_TRUE(builder.append_scheduled_row(row).has_value());
        }
        const PlanProgramBuilder before = builder;
        expect_error(builder.append_scheduled_row(c.row), ExchangeError::schedule(c.check));
        EXPECT_EQ(builder, before) << "a failed append leaves the stream alone";
    }
}

TEST(PlanProgramBuilder, TreatsAStreamWithoutCyclesAsEmpty) {
    PlanProgramBuilder builder;
    ASSERT_TRUE(builder.append_scheduled_row({E, R, 0, 0, 0, 0, 0, 0, 0}).has_value());
    EXPECT_EQ(builder, PlanProgramBuilder{});
    // Still no cycles, so a row that begins with a send is accepted as the first.
    ASSERT_TRUE(builder.append_scheduled_row({E, 0x78600001, R, 0, 0, 0, 0, 0, 0}).has_value());
    EXPECT_EQ(builder.event_cycles(), 4U);
}

TEST(PlanProgramBuilder, RefusesAHorizonBeforeItsEvents) {
    PlanProgramBuilder builder;
    ASSERT_TRUE(builder.append_scheduled_row(ROW_A).has_value());
    expect_error(std::move(builder).finish(13),
                 ExchangeError::schedule("plan horizon precedes tile events"));
}

// Streams of one tile built the way lowering builds them: rows of real plans, each later
// one delayed past the stream's end. Whatever is appended or refused, the cycle count
// stays the length of the words, and the finished stream lasts exactly the horizon.
RC_GTEST_PROP(PlanProgramBuilder, EventCyclesAlwaysMatchItsWords, ()) {
    const Topology& brisa = Topology::brisa();
    PlanProgramBuilder builder;
    const auto rows = *rc::gen::inRange(1, 6);
    for (int i = 0; i < rows; ++i) {
        const auto a = *rc::gen::inRange<std::uint16_t>(0, 1472);
        const auto b = *rc::gen::distinctFrom(rc::gen::inRange<std::uint16_t>(0, 1472), a);
        const auto count = *rc::gen::inRange<std::uint32_t>(1, MAX_TRANSFER_WORDS + 1);
        const auto plan = brisa.multicast(a, std::vector<std::uint16_t>{b}, count, 0);
        RC_ASSERT(plan.has_value());
        Row row = *rc::gen::arbitrary<bool>() ? plan->sender : plan->receivers[0];
        // Mostly past the stream's end, sometimes short of it to exercise refusals.
        const auto slack = *rc::gen::inRange<std::uint32_t>(0, 200);
        const std::uint32_t offset =
            *rc::gen::arbitrary<bool>() ? builder.event_cycles() + slack : slack;
        RC_ASSERT(offset_plan(row, offset).has_value());

        const PlanProgramBuilder before = builder;
        if (!builder.append_scheduled_row(row)) {
            RC_ASSERT(builder == before);
        }
        RC_ASSERT(cycles_of(builder.words()) == builder.event_cycles());
    }
    const std::uint32_t horizon =
        builder.event_cycles() + *rc::gen::inRange<std::uint32_t>(0, 2'000'000);
    const auto stream = std::move(builder).finish(horizon);
    RC_ASSERT(stream.has_value());
    RC_ASSERT(cycles_of(*stream) == horizon);
    RC_ASSERT(stream->front() == ENTRY_WORD);
    RC_ASSERT(stream->back() == RETURN_WORD);
}

}  // namespace
}  // namespace tarn::exchange
