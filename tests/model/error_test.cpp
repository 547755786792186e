/*
 * Pins the exact user-visible text, the equality and the stream output of CompileError and
 * exchange::ExchangeError, and the overflow behaviour of the checked integer helpers. Each error
 * factory is paired with its full to_string rendering. An ExchangeError converts implicitly into
 * the CompileError::Exchange alternative, and from_exchange carries an exchange::Result over into
 * a Result with the same payload. The checked helpers answer std::nullopt whenever the true result
 * does not fit, instead of wrapping.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "tarn/checked.hpp"
#include "tarn/error.hpp"

namespace tarn {
namespace {

using exchange::ExchangeError;

// to_string puts the category text ("invalid graph: ", "SRAM allocation failed: ", "exchange
// lowering failed: ") in front of the payload message, so each row checks both parts together.
TEST(ErrorDisplay, ExactTexts) {
    struct Case {
        CompileError error;
        const char* text;
    };
    const Case cases[] = {
        {CompileError::graph("graph has no outputs"), "invalid graph: graph has no outputs"},
        {CompileError::memory("address overflow"), "SRAM allocation failed: address overflow"},
        {ExchangeError::count(0), "exchange lowering failed: exchange count 0 is outside 1..=4148"},
        {ExchangeError::tile(1472), "exchange lowering failed: logical tile 1472 is out of range"},
        {ExchangeError::duplicate_tile(), "exchange lowering failed: exchange endpoints must be distinct"},
        {ExchangeError::receiver_set(), "exchange lowering failed: invalid multicast receiver set"},
        {ExchangeError::address(0x1234), "exchange lowering failed: tile address 0x1234 is not encodable"},
        {ExchangeError::schedule("send instruction operand"),
         "exchange lowering failed: exchange schedule is not encodable: send instruction operand"},
        {ExchangeError::host_packet(),
         "exchange lowering failed: host exchange address or length is not encodable"},
    };
    for (const Case& c : cases) {
        // Tracing the expected text lets a failing row name itself.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.to_string(), c.text);
    }
    // The count message quotes 4148 as its upper bound, so this ties that text to the constant;
    // changing one without the other fails here.
    EXPECT_EQ(exchange::MAX_TRANSFER_WORDS, 4148u);
}

TEST(ErrorConversion, ExchangeErrorsPassThroughUnchanged) {
    ExchangeError original = ExchangeError::address(0xdead0);
    CompileError converted = original;
    ASSERT_TRUE(converted.is<CompileError::Exchange>());
    EXPECT_EQ(std::get<CompileError::Exchange>(converted.value()).error, original);
    // message() gives the payload without the category prefix that to_string adds, with the
    // address in lowercase hex after 0x.
    EXPECT_EQ(converted.message(), "tile address 0xdead0 is not encodable");

    // 5000 is above the 4148 limit, so this is a count error.
    exchange::Result<int> failed = std::unexpected(ExchangeError::count(5000));
    Result<int> passed_on = from_exchange(failed);
    ASSERT_FALSE(passed_on.has_value());
    EXPECT_EQ(passed_on.error(), CompileError(ExchangeError::count(5000)));
    // A success passes its value through unchanged.
    EXPECT_EQ(*from_exchange(exchange::Result<int>(7)), 7);
}

TEST(ErrorEquality, ComparesVariantAndPayload) {
    EXPECT_EQ(CompileError::graph("x"), CompileError::graph("x"));
    EXPECT_NE(CompileError::graph("x"), CompileError::memory("x"));
    EXPECT_NE(CompileError(ExchangeError::tile(1)), CompileError(ExchangeError::tile(2)));
    EXPECT_NE(ExchangeError::schedule("a"), ExchangeError::schedule("b"));
    std::ostringstream out;
    // The stream form is the variant name and then its payload in parentheses: Memory quotes its
    // prefixed text, and DuplicateTile prints its message bare.
    out << CompileError::memory("m") << " " << ExchangeError::duplicate_tile();
    EXPECT_EQ(out.str(), "Memory(\"SRAM allocation failed: m\") DuplicateTile(exchange endpoints must be distinct)");
}

TEST(CheckedArithmetic, RefusesEveryOverflow) {
    // 0xfffffff0 + 0x10 = 0x100000000, one past the 32-bit maximum; one less lands exactly on
    // 0xffffffff and is accepted.
    EXPECT_EQ(checked_add<std::uint32_t>(0xfffffff0u, 0x10u), std::nullopt);
    EXPECT_EQ(checked_add<std::uint32_t>(0xffffffefu, 0x10u), std::optional<std::uint32_t>(0xffffffffu));
    EXPECT_EQ(checked_sub<std::uint32_t>(1, 2), std::nullopt);
    // 2^33 * 2^31 = 2^64, one past the largest 64-bit size_t.
    EXPECT_EQ(checked_mul<std::size_t>(std::size_t{1} << 33, std::size_t{1} << 31), std::nullopt);
    EXPECT_EQ(checked_mul<std::uint32_t>(4148, 4), std::optional<std::uint32_t>(16592));
    EXPECT_EQ(narrow<std::uint16_t>(std::size_t{1472}), std::optional<std::uint16_t>(1472));
    EXPECT_EQ(narrow<std::uint16_t>(std::size_t{65536}), std::nullopt);
    // A negative value is refused instead of being reduced modulo 2^32.
    EXPECT_EQ(narrow<std::uint32_t>(-1), std::nullopt);
    // 7 / 2 = 3.5, rounded up to 4; the largest value divided by 1 comes back unchanged.
    EXPECT_EQ(div_ceil<std::uint32_t>(7, 2), 4u);
    EXPECT_EQ(div_ceil<std::uint32_t>(0xffffffffu, 1), 0xffffffffu);
}

}  // namespace
}  // namespace tarn
