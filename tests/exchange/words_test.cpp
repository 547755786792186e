/*
 * Checks how single exchange instruction words are encoded and read: the encoders for delays,
 * sends, send-offs, XPIC and PIC delays, word_kind classification, and instruction_advance, the
 * cycles a word takes. It also covers set_instruction_advance, plan_event_cycles with its overflow
 * detection, validate_count, the error texts and format_words. Expected words are fixed hex
 * values, so any change to a field layout shows up as a mismatch against exact constants.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "exchange_test_support.hpp"
#include "tarn/exchange.hpp"

namespace tarn::exchange {
namespace {

using testing::expect_error;

TEST(InstructionWords, EncodeFieldsAndAdvance) {
    struct Case {
        std::string_view name;
        std::uint32_t word;
        std::uint32_t expected;
        WordKind kind;
        std::uint32_t advance;
    };
    // Advance is the encoded wait plus one for delays and the count for sends, so delay(0) takes
    // one cycle and a send of 15 takes 16. Entry, return and zero words take no cycles. Oversized
    // operands are masked rather than rejected: delay(0x80005) keeps the low 19 bits, 5, and
    // advances 6. A delay_pic wait of 0x80 wraps to an advance of 1.
    const Case cases[] = {
        {"entry", ENTRY_WORD, 0x41800003, WordKind::Other, 0},
        {"return", RETURN_WORD, 0x43A00000, WordKind::Other, 0},
        {"zero", 0, 0, WordKind::Other, 0},
        {"delay(0)", delay(0), 0x40A00000, WordKind::Delay, 1},
        {"delay(0x7FFFF)", delay(0x7FFFF), 0x40A7FFFF, WordKind::Delay, 524288},
        {"delay keeps 19 bits", delay(0x80005), 0x40A00005, WordKind::Delay, 6},
        {"send 16 words", encode_send(15, 1, 0).value(), 0x79E00001, WordKind::Send, 16},
        {"widest send", encode_send(63, 3, 0x3FFFF).value(), 0x7FFFFFFB, WordKind::Send, 64},
        {"send-off 4084 words", send_off(4083, 3, 0), 0x766FC003, WordKind::SendOff, 4084},
        {"send-off 1 word", send_off(0, 1, 0), 0x70000001, WordKind::SendOff, 1},
        {"xpic 113", delay_xpic(112, 0, 0), 0x641C0000, WordKind::XpicDelay, 113},
        {"xpic data", delay_xpic(15, 0, 1600), 0x6403C640, WordKind::XpicDelay, 16},
        {"xpic widest", delay_xpic(4095, 0, 1600), 0x67FFC640, WordKind::XpicDelay, 4096},
        {"pic receive", delay_pic(35, 0, 0x14000), 0x61194000, WordKind::PicDelay, 36},
        {"pic fields masked", delay_pic(0x80, 1, 0x40000), 0x60040000, WordKind::PicDelay, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.word, c.expected) << std::hex << c.word;
        EXPECT_EQ(word_kind(c.word), c.kind);
        EXPECT_EQ(instruction_advance(c.word), c.advance);
    }
}

TEST(InstructionWords, EncodeSendRejectsOperandsBeyondTheirFields) {
    struct Case {
        std::uint32_t count_minus_one, direction, base_word;
    };
    // Each case overflows one operand: a count past 63, a direction of 8, a base word past 18
    // bits, and 0xFFFFFFFF as the count.
    constexpr Case cases[] = {{64, 1, 0}, {0, 8, 0}, {0, 1, 0x40000}, {0xFFFFFFFF, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.count_minus_one << " " << c.direction << " " << c.base_word);
        const auto send = encode_send(c.count_minus_one, c.direction, c.base_word);
        expect_error(send, ExchangeError::schedule("send instruction operand"));
    }
    EXPECT_EQ(encode_send(64, 1, 0).error().to_string(),
              "exchange schedule is not encodable: send instruction operand");
}

TEST(InstructionWords, ValidateCountAcceptsOneTransferAtMost) {
    EXPECT_TRUE(validate_count(1).has_value());
    // MAX_TRANSFER_WORDS is the 4148 shown in the count error's range, so 4149 is the first count
    // rejected.
    EXPECT_TRUE(validate_count(MAX_TRANSFER_WORDS).has_value());
    for (const std::uint32_t count : {0U, 4149U, std::numeric_limits<std::uint32_t>::max()}) {
        SCOPED_TRACE(count);
        expect_error(validate_count(count), ExchangeError::count(count));
    }
}

TEST(InstructionWords, SetAdvanceRewritesOnlyTheWaitField) {
    struct Case {
        std::string_view name;
        std::uint32_t word;
        std::uint32_t advance;
        std::uint32_t expected;  // when check is empty
        std::string_view check;  // the failure's text, or empty
    };
    // Zero is checked before the word kind, so even the entry word reports zero event advance. A
    // nonzero advance on a send, send-off or return word reports that the event is not a delay.
    // The wait field holds the advance minus one, with upper bounds of 0x80000 for delays, 128 for
    // PIC and 4096 for XPIC delays. The other bits, such as the PIC address and the XPIC sender,
    // are kept.
    const Case cases[] = {
        {"delay shortest", 0x40A00123, 1, 0x40A00000, ""},
        {"delay longest", 0x40A00000, 0x80000, 0x40A7FFFF, ""},
        {"delay too long", 0x40A00000, 0x80001, 0, "delay advance overflow"},
        {"pic keeps its address", 0x61194800, 10, 0x60494800, ""},
        {"pic longest", 0x60000000, 128, 0x63F80000, ""},
        {"pic too long", 0x60000000, 129, 0, "PIC delay advance overflow"},
        {"xpic keeps its sender", 0x641C012C, 4096, 0x67FFC12C, ""},
        {"xpic too long", 0x641C0000, 4097, 0, "XPIC delay advance overflow"},
        {"send", 0x79E00001, 5, 0, "first scheduled event is not a delay"},
        {"send-off", 0x70000001, 5, 0, "first scheduled event is not a delay"},
        {"return", RETURN_WORD, 5, 0, "first scheduled event is not a delay"},
        {"zero delay", 0x40A00000, 0, 0, "zero event advance"},
        {"zero pic", 0x60000000, 0, 0, "zero event advance"},
        {"zero xpic", 0x64000000, 0, 0, "zero event advance"},
        {"zero send", 0x79E00001, 0, 0, "zero event advance"},
        {"zero entry", ENTRY_WORD, 0, 0, "zero event advance"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t word = c.word;
        const Result<void> set = set_instruction_advance(word, c.advance);
        if (c.check.empty()) {
            ASSERT_TRUE(set.has_value()) << set.error();
            EXPECT_EQ(word, c.expected) << std::hex << word;
            EXPECT_EQ(instruction_advance(word), c.advance);
        } else {
            expect_error(set, ExchangeError::schedule(c.check));
            EXPECT_EQ(word, c.word) << "a failed rewrite leaves the word alone";
        }
    }
}

TEST(InstructionWords, EventCyclesSumAdvancesAndReportOverflow) {
    // The advances are 0x8B + 1 = 140 for the delay and 16 for the send, 156 in all; entry, return
    // and padding add nothing.
    const std::vector<std::uint32_t> sender = {0x41800003, 0x40A0008B, 0x79E00001, 0x43A00000, 0,
                                               0,          0,          0,          0};
    EXPECT_EQ(plan_event_cycles(sender), 156U);
    EXPECT_EQ(plan_event_cycles({}), 0U);

    // 8191 longest delays plus one 0x7FFFF-cycle delay is exactly the largest 32-bit value.
    std::vector<std::uint32_t> words(8191, delay(0x7FFFF));
    words.push_back(delay(0x7FFFE));
    EXPECT_EQ(plan_event_cycles(words), std::numeric_limits<std::uint32_t>::max());
    // 8191 × 524288 + 524287 = 2^32 − 1, so the single cycle of delay(0) has to be reported as
    // overflow instead of wrapping to zero.
    words.push_back(delay(0));
    expect_error(plan_event_cycles(words), ExchangeError::schedule("plan event horizon overflow"));
}

TEST(ExchangeErrors, DisplayTheirMessages) {
    struct Case {
        ExchangeError error;
        std::string_view text;
    };
    // Addresses print as lowercase hex without zero padding, as 0x57ffc shows.
    const Case cases[] = {
        {ExchangeError::tile(1472), "logical tile 1472 is out of range"},
        {ExchangeError::duplicate_tile(), "exchange endpoints must be distinct"},
        {ExchangeError::count(0), "exchange count 0 is outside 1..=4148"},
        {ExchangeError::receiver_set(), "invalid multicast receiver set"},
        {ExchangeError::schedule("send instruction operand"),
         "exchange schedule is not encodable: send instruction operand"},
        {ExchangeError::address(0x1234), "tile address 0x1234 is not encodable"},
        {ExchangeError::address(0x57FFC), "tile address 0x57ffc is not encodable"},
        {ExchangeError::host_packet(), "host exchange address or length is not encodable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.to_string(), c.text);
    }
}

TEST(InstructionWords, FormatWordsForDiagnostics) {
    // Words print as eight-digit, zero-padded lowercase hex, so 0x5 appears as 0x00000005.
    const std::vector<std::uint32_t> words = {ENTRY_WORD, 0x5, RETURN_WORD};
    EXPECT_EQ(format_words(words), "[0x41800003, 0x00000005, 0x43a00000]");
}

}  // namespace
}  // namespace tarn::exchange
