/*
 * Checks the functions that turn plan rows into rows ready to run. finalize_point_receiver strips
 * a receiver row's leading patch index and writes the sender's physical number into the word that
 * index names. patch_sender_address and patch_receiver_address rewrite the address field of a
 * row's first send or first PIC delay, and offset_plan delays a row by inserting a wait after its
 * entry word. Each case compares whole rows, so a stray change to any other word fails the test.
 * Every failure is also checked to leave its row untouched, and a property test feeds arbitrary
 * rows through these functions and the stream builder.
 */
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <cstdint>
#include <string_view>

#include "exchange_test_support.hpp"
#include "tarn/exchange.hpp"

namespace tarn::exchange {
namespace {

using testing::cycles_of;
using testing::expect_error;

constexpr std::uint32_t E = ENTRY_WORD;
constexpr std::uint32_t R = RETURN_WORD;

// The rows of point_to_point(0, 1, 16) on the brisa card.
constexpr Row POINT_SENDER = {E, 0x40A0008B, 0x79E00001, R, 0, 0, 0, 0, 0};
// Slot 0 holds the patch index, 1, and the eight words after it are POINT_RECEIVER. The index
// counts within those eight words, so it names the XPIC delay 0x641C0000.
constexpr Row POINT_RECEIVER_ARRAY = {1,          E, 0x641C0000, 0x6403C640, 0x61180000,
                                      0x40A00014, R, 0,          0};
constexpr Row POINT_RECEIVER = {E, 0x641C0000, 0x6403C640, 0x61180000, 0x40A00014, R, 0, 0, 0};
// The sender of a 65-word point plan: a send followed by a send-off.
constexpr Row LONG_SENDER = {E, 0x40A0008B, 0x7FE00001, 0x70000001, R, 0, 0, 0, 0};

TEST(FinalizePointReceiver, WritesTheSenderIntoThePatchSlot) {
    struct Case {
        std::uint16_t source_physical;
        std::uint32_t patched_word;
    };
    // The sender's number goes into the word's low bits: 300 is 0x12C, giving 0x641C012C. 8191 =
    // 0x1FFF is the largest 13-bit value.
    constexpr Case cases[] = {{300, 0x641C012C}, {0, 0x641C0000}, {8191, 0x641C1FFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source_physical);
        const Result<Row> row = finalize_point_receiver(POINT_RECEIVER_ARRAY, c.source_physical);
        ASSERT_TRUE(row.has_value()) << row.error();
        Row expected = POINT_RECEIVER;
        expected[1] = c.patched_word;
        EXPECT_EQ(*row, expected);
    }
}

TEST(FinalizePointReceiver, RejectsWhatCannotBePatched) {
    struct Case {
        std::string_view name;
        std::uint32_t patch_index;
        std::uint16_t source_physical;
    };
    // Indices count within the eight words after the index, so 8 is one past the last. Indices 0,
    // 4, 5 and 7 fall on the entry word, the 0x40A00014 delay, the return word and zero padding.
    constexpr Case cases[] = {
        {"sender beyond 13 bits", 1, 8192},
        {"sender far beyond 13 bits", 1, 65535},
        {"index past the row", 8, 300},
        {"index far past the row", 0xFFFFFFFF, 300},
        // Patching any word but an XPIC delay would corrupt the row silently.
        {"index on the entry word", 0, 300},
        {"index on a delay", 4, 300},
        {"index on the return word", 5, 300},
        {"index on padding", 7, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Row array = POINT_RECEIVER_ARRAY;
        array[0] = c.patch_index;
        expect_error(finalize_point_receiver(array, c.source_physical),
                     ExchangeError::schedule("point receiver patch index"));
    }
}

TEST(PatchSenderAddress, WritesTheSourceWordAddressIntoTheFirstSend) {
    struct Case {
        std::uint32_t byte_address;
        std::uint32_t send_word;
    };
    // The source word address, the byte address divided by four, goes in from bit 3. For example,
    // 0x62000 / 4 = 0x18800, which shifted left by 3 is 0xC4000 and, OR-ed into 0x79E00001, gives
    // 0x79EC4001. 0xFFFFC gives the top 18-bit word, 0x3FFFF.
    constexpr Case cases[] = {{0x62000, 0x79EC4001}, {0, 0x79E00001}, {0xFFFFC, 0x79FFFFF9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.byte_address);
        Row row = POINT_SENDER;
        ASSERT_TRUE(patch_sender_address(row, c.byte_address).has_value());
        Row expected = POINT_SENDER;
        expected[2] = c.send_word;
        EXPECT_EQ(row, expected);
    }
    // Re-patching replaces the address; the send-off after a send carries none.
    Row row = LONG_SENDER;
    ASSERT_TRUE(patch_sender_address(row, 0xFFFFC).has_value());
    ASSERT_TRUE(patch_sender_address(row, 0x62000).has_value());
    // 0x7FEC4001 holds only the bits of 0x62000, so the earlier 0xFFFFC bits were cleared rather
    // than merged. row[3] staying 0x70000001 shows that only the first send is patched.
    EXPECT_EQ(row[2], 0x7FEC4001U);
    EXPECT_EQ(row[3], 0x70000001U);
}

TEST(PatchReceiverAddress, WritesTheWindowOffsetIntoTheFirstPicDelay) {
    struct Case {
        std::uint32_t byte_address;
        std::uint32_t receive_word;
    };
    // The destination window runs from 0x50000 up to just below 0x58000, and the field holds the
    // byte address divided by four. For example, 0x52000 / 4 = 0x14800, written over the
    // 0x61180000 template as 0x61194800.
    constexpr Case cases[] = {{0x52000, 0x61194800}, {0x50000, 0x61194000}, {0x57FFC, 0x61195FFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.byte_address);
        Row row = POINT_RECEIVER;
        ASSERT_TRUE(patch_receiver_address(row, c.byte_address).has_value());
        Row expected = POINT_RECEIVER;
        expected[3] = c.receive_word;
        EXPECT_EQ(row, expected);
        // A second patch replaces the offset rather than OR-ing into it.
        ASSERT_TRUE(patch_receiver_address(row, 0x50004).has_value());
        // 0x50004 / 4 = 0x14001, so none of the earlier 0x14800 bits survive in 0x61194001.
        EXPECT_EQ(row[3], 0x61194001U);
    }
}

TEST(PatchAddresses, RejectAddressesTheWordsCannotHold) {
    struct Case {
        std::string_view name;
        bool sender;
        Row row;
        std::uint32_t byte_address;
    };
    // Every failure reports ExchangeError::address with the rejected byte address, whether the
    // address itself is bad or the row has no word that can hold it.
    const Case cases[] = {
        {"source not word aligned", true, POINT_SENDER, 0x62001},
        {"source word beyond 18 bits", true, POINT_SENDER, 0x100000},
        {"source highest 32-bit address", true, POINT_SENDER, 0xFFFFFFFC},
        {"row without a send", true, POINT_RECEIVER, 0x62000},
        {"destination below the window", false, POINT_RECEIVER, 0x4FFFC},
        {"destination at the window's end", false, POINT_RECEIVER, 0x58000},
        {"destination not word aligned", false, POINT_RECEIVER, 0x52002},
        {"destination far above the window", false, POINT_RECEIVER, 0xFFFFFFFC},
        {"row without a PIC delay", false, POINT_SENDER, 0x52000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Row row = c.row;
        const Result<void> patched = c.sender ? patch_sender_address(row, c.byte_address)
                                              : patch_receiver_address(row, c.byte_address);
        expect_error(patched, ExchangeError::address(c.byte_address));
        EXPECT_EQ(row, c.row) << "a failed patch leaves the row alone";
    }
}

TEST(OffsetPlan, InsertsALeadingDelay) {
    struct Case {
        std::uint32_t cycles;
        Row expected;
    };
    // An inserted delay of n + 1 cycles is encoded as 0x40A00000 plus n. One cycle inserts
    // 0x40A00000, and 0x80000 inserts the largest, 0x40A7FFFF. The row's later words move one slot
    // right to make room after the entry word.
    const Case cases[] = {
        {0, POINT_SENDER},
        {1, {E, 0x40A00000, 0x40A0008B, 0x79E00001, R, 0, 0, 0, 0}},
        {0x80000, {E, 0x40A7FFFF, 0x40A0008B, 0x79E00001, R, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cycles);
        Row row = POINT_SENDER;
        ASSERT_TRUE(offset_plan(row, c.cycles).has_value());
        EXPECT_EQ(row, c.expected);
        EXPECT_EQ(cycles_of(row), cycles_of(POINT_SENDER) + c.cycles);
    }
    // Zero cycles is no change at all, whatever the row holds.
    Row garbage = {7, 7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_TRUE(offset_plan(garbage, 0).has_value());
    EXPECT_EQ(garbage, (Row{7, 7, 7, 7, 7, 7, 7, 7, 7}));
}

TEST(OffsetPlan, RejectsRowsItCannotDelay) {
    struct Case {
        std::string_view name;
        Row row;
        std::uint32_t cycles;
        std::string_view check;
    };
    // 0x80001 cycles would need more than one delay word. With the return word in slot 8, the
    // inserted word would push it out of the row. The receiver array is refused because slot 0
    // holds its patch index, not the entry word.
    const Case cases[] = {
        {"longer than one delay word", POINT_SENDER, 0x80001, "plan offset range"},
        {"largest offset", POINT_SENDER, 0xFFFFFFFF, "plan offset range"},
        {"return word in the last slot",
         {E, 0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000, 0x79E00001, R},
         5,
         "plan offset range"},
        {"patchable receiver array", POINT_RECEIVER_ARRAY, 5, "plan offset entry"},
        {"no return word", {E, 0x40A00000, 0x79E00001, 0, 0, 0, 0, 0, 0}, 5, "plan offset return"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Row row = c.row;
        expect_error(offset_plan(row, c.cycles), ExchangeError::schedule(c.check));
        EXPECT_EQ(row, c.row) << "a failed offset leaves the row alone";
    }
}

// Rows reach these functions from callers; whatever they hold, each function either
// succeeds or fails with the row (or stream) untouched, and an offset lengthens a row
// exactly.
RC_GTEST_PROP(RowPatching, IsTotalOverArbitraryRows,
              (std::uint32_t address, std::uint32_t cycles, std::uint16_t source)) {
    // Mixing arbitrary words with entry, return, delay, PIC, XPIC, send and send-off words makes
    // rows that come close to valid ones likely, not just noise.
    const auto word =
        rc::gen::oneOf(rc::gen::arbitrary<std::uint32_t>(),
                       rc::gen::element(ENTRY_WORD, RETURN_WORD, 0U, 1U, 0x40A00010U, 0x61180000U,
                                        0x641C0000U, 0x79E00001U, 0x70000001U));
    Row row{};
    for (std::uint32_t& slot : row) {
        slot = *word;
    }
    // Forcing the entry word half the time lets rows pass the entry check and reach the checks
    // after it.
    if (*rc::gen::arbitrary<bool>()) {
        row[0] = ENTRY_WORD;
    }

    (void)finalize_point_receiver(row, source);

    Row patched = row;
    if (!patch_sender_address(patched, address)) {
        RC_ASSERT(patched == row);
    }
    patched = row;
    if (!patch_receiver_address(patched, address)) {
        RC_ASSERT(patched == row);
    }
    // Each row is tried both as the first row of an empty builder and after a 14-cycle row, where
    // its leading wait has to be shortened.
    for (const std::uint32_t earlier_cycles : {0U, 14U}) {
        PlanProgramBuilder builder;
        if (earlier_cycles != 0) {
            RC_ASSERT(builder
                          .append_scheduled_row(
                              {ENTRY_WORD, 0x40A00009, 0x78600001, RETURN_WORD, 0, 0, 0, 0, 0})
                          .has_value());
        }
        const PlanProgramBuilder before = builder;
        if (!builder.append_scheduled_row(row)) {
            RC_ASSERT(builder == before);
        }
        // The builder's cycle count must match a recount of its words; value_or(0) maps a recount
        // failure to zero.
        RC_ASSERT(plan_event_cycles(builder.words()).value_or(0) == builder.event_cycles());
    }

    Row offset = row;
    const Result<void> shifted = offset_plan(offset, cycles);
    if (!shifted) {
        RC_ASSERT(offset == row);
    } else if (cycles != 0) {
        // Up to and including its return word, the row now lasts exactly `cycles` longer.
        const auto end = std::find(row.begin(), row.end(), RETURN_WORD);
        const std::span<const std::uint32_t> before(row.begin(), end + 1);
        // The offset row is one word longer because of the inserted delay, so its span takes one
        // more word.
        const std::span<const std::uint32_t> after(offset.begin(),
                                                   offset.begin() + (before.size() + 1));
        const auto old_cycles = plan_event_cycles(before);
        const auto new_cycles = plan_event_cycles(after);
        RC_ASSERT(old_cycles.has_value());
        RC_ASSERT(new_cycles.has_value());
        RC_ASSERT(*new_cycles == *old_cycles + cycles);
    }
}

}  // namespace
}  // namespace tarn::exchange
