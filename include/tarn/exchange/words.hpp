// The exchange instruction words and the cycles each one occupies.
//
// Every exchange instruction is one 32-bit word. The builders below OR a fixed pattern
// with their operands, each masked to its field: an operand wider than its field loses
// its high bits, so callers keep operands in range. Only encode_send checks its operands,
// because the plan builders feed it counts and addresses that come from callers.
// A word's advance is the number of cycles it occupies on its tile's exchange timeline;
// summing advances times a row or a whole stream. All functions are pure.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tarn/exchange/error.hpp"

namespace tarn::exchange {

// First word of every row and stream; occupies no cycle.
inline constexpr std::uint32_t ENTRY_WORD = 0x41800003;
// Last timed word of every row and stream; occupies no cycle.
inline constexpr std::uint32_t RETURN_WORD = 0x43A00000;
// The longest wait one delay word can express: its 19-bit field holds cycles - 1.
inline constexpr std::uint32_t MAX_DELAY_ADVANCE = 0x80000;

// The classes of timed words. Their bit patterns are disjoint; every other word,
// entry and return included, is Other and advances no cycle.
enum class WordKind { Delay, PicDelay, XpicDelay, SendOff, Send, Other };

// Returns a delay word waiting `cycles` + 1 cycles (19-bit field).
[[nodiscard]] std::uint32_t delay(std::uint32_t cycles) noexcept;
// Returns a PIC delay word: `a` (7 bits, advance a + 1), `b` (1 bit), `c` (18 bits, the
// receive address operand).
[[nodiscard]] std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept;
// Returns an XPIC delay word: `a` (12 bits, advance a + 1), `b` (1 bit), `c` (13 bits, the
// sender's physical tile in a row's first XPIC delay, else 1600).
[[nodiscard]] std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept;
// Returns a send-off word continuing a send by `count_minus_one` + 1 words (12 bits, split
// over two fields), `direction` (3 bits), `base_word` (11 bits).
[[nodiscard]] std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction,
                                     std::uint32_t base_word) noexcept;
// Returns a send word moving `count_minus_one` + 1 words from SRAM word `base_word` in
// `direction`, or Schedule("send instruction operand") when count_minus_one > 63,
// direction > 7 or base_word > 0x3FFFF.
[[nodiscard]] Result<std::uint32_t> encode_send(std::uint32_t count_minus_one,
                                                std::uint32_t direction, std::uint32_t base_word);
// Returns success when 1 <= count <= MAX_TRANSFER_WORDS, else Count(count).
[[nodiscard]] Result<void> validate_count(std::uint32_t count);

// Returns the class of `instruction`.
[[nodiscard]] WordKind word_kind(std::uint32_t instruction) noexcept;
// Returns the cycles `instruction` occupies: field + 1 for the timed classes, 0 otherwise.
[[nodiscard]] std::uint32_t instruction_advance(std::uint32_t instruction) noexcept;
// Rewrites the advance field of a delay, PIC delay or XPIC delay word so that it occupies
// `advance` cycles; returns Schedule("zero event advance"), "delay advance overflow",
// "PIC delay advance overflow", "XPIC delay advance overflow" or "first scheduled event is
// not a delay" and leaves the word unchanged when that is impossible.
[[nodiscard]] Result<void> set_instruction_advance(std::uint32_t& instruction,
                                                   std::uint32_t advance);
// Returns the sum of the advances of `words`, or Schedule("plan event horizon overflow")
// when it does not fit 32 bits.
[[nodiscard]] Result<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words);

// Returns the words as "[0x41800003, 0x43a00000]", for diagnostics and golden dumps.
[[nodiscard]] std::string format_words(std::span<const std::uint32_t> words);

}  // namespace tarn::exchange
