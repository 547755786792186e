/*
 * Encodes and decodes 32-bit exchange instruction words. Each builder ORs masked operands into a
 * fixed opcode pattern, and word_kind recovers the kind by masking those operand bits off again.
 * Every timed word stores its advance minus one. instruction_advance reads that field back,
 * set_instruction_advance rewrites it in place, and plan_event_cycles sums advances with an
 * overflow check, which lets builders compute and shift absolute cycles.
 */
#include "tarn/exchange/words.hpp"

#include <fmt/format.h>

#include "tarn/checked.hpp"

namespace tarn::exchange {
namespace {

// The delay class mask leaves exactly the 19-bit advance field free.
constexpr std::uint32_t DELAY_PATTERN = 0x40A00000;
constexpr std::uint32_t DELAY_CLASS_MASK = 0xFFF80000;
// PIC and XPIC share one class mask and differ only in bit 26.
constexpr std::uint32_t PIC_PATTERN = 0x60000000;
constexpr std::uint32_t XPIC_PATTERN = 0x64000000;
constexpr std::uint32_t PIC_CLASS_MASK = 0xFC000000;
// Send-off and send share one class mask and differ only in bit 27.
constexpr std::uint32_t SEND_OFF_PATTERN = 0x70000000;
constexpr std::uint32_t SEND_PATTERN = 0x78000000;
constexpr std::uint32_t SEND_CLASS_MASK = 0xF8000000;

// Advance fields: (shift, width mask) of the field that holds advance - 1.
constexpr std::uint32_t DELAY_FIELD_MASK = 0x7FFFF;
constexpr std::uint32_t PIC_FIELD_SHIFT = 19;
constexpr std::uint32_t PIC_FIELD_MASK = 0x7F;
constexpr std::uint32_t XPIC_FIELD_SHIFT = 14;
constexpr std::uint32_t XPIC_FIELD_MASK = 0xFFF;

}  // namespace

// The field is the advance minus one, so delay(0) waits one cycle and delay(5) six. Bits above the
// 19-bit field are dropped, so callers must range-check.
std::uint32_t delay(std::uint32_t cycles) noexcept {
    return DELAY_PATTERN | (cycles & DELAY_FIELD_MASK);
}

// Layout is a 7-bit advance field at bit 19, a flag at bit 18 and an 18-bit operand.
std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
    return PIC_PATTERN | ((a & PIC_FIELD_MASK) << PIC_FIELD_SHIFT) | ((b & 1U) << 18) |
           (c & 0x3FFFFU);
}

// Layout is a 12-bit advance field at bit 14, a flag at bit 13 and a 13-bit operand.
std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
    return XPIC_PATTERN | ((a & XPIC_FIELD_MASK) << XPIC_FIELD_SHIFT) | ((b & 1U) << 13) |
           (c & 0x1FFFU);
}

// The 12-bit count does not fit one field next to the base word, so its low six bits sit
// where a send word keeps its count and the high six bits below them.
std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction,
                       std::uint32_t base_word) noexcept {
    // For count_minus_one 100 (binary 1100100), the low six bits, 36, go to bit 21 and the high
    // bits, 1, go to bit 14. instruction_advance rejoins them as (1 << 6) | 36, plus one, giving
    // 101.
    return SEND_OFF_PATTERN | ((count_minus_one & 0x3FU) << 21) |
           (((count_minus_one >> 6) & 0x3FU) << 14) | ((base_word & 0x7FFU) << 3) |
           (direction & 7U);
}

Result<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                  std::uint32_t base_word) {
    // Unlike the delay builders, out-of-range operands fail here instead of being masked.
    if (count_minus_one > 63 || direction > 7 || base_word > 0x3FFFF) {
        return std::unexpected(ExchangeError::schedule("send instruction operand"));
    }
    return SEND_PATTERN | (count_minus_one << 21) | (base_word << 3) | direction;
}

Result<void> validate_count(std::uint32_t count) {
    if (count < 1 || count > MAX_TRANSFER_WORDS) {
        return std::unexpected(ExchangeError::count(count));
    }
    return {};
}

WordKind word_kind(std::uint32_t instruction) noexcept {
    if ((instruction & DELAY_CLASS_MASK) == DELAY_PATTERN) {
        return WordKind::Delay;
    }
    if ((instruction & PIC_CLASS_MASK) == PIC_PATTERN) {
        return WordKind::PicDelay;
    }
    if ((instruction & PIC_CLASS_MASK) == XPIC_PATTERN) {
        return WordKind::XpicDelay;
    }
    if ((instruction & SEND_CLASS_MASK) == SEND_OFF_PATTERN) {
        return WordKind::SendOff;
    }
    if ((instruction & SEND_CLASS_MASK) == SEND_PATTERN) {
        return WordKind::Send;
    }
    return WordKind::Other;
}

// A word of kind Other advances zero cycles. For a send, the advance equals its word count.
std::uint32_t instruction_advance(std::uint32_t instruction) noexcept {
    switch (word_kind(instruction)) {
        case WordKind::Delay:
            return (instruction & DELAY_FIELD_MASK) + 1;
        case WordKind::PicDelay:
            return ((instruction >> PIC_FIELD_SHIFT) & PIC_FIELD_MASK) + 1;
        case WordKind::XpicDelay:
            return ((instruction >> XPIC_FIELD_SHIFT) & XPIC_FIELD_MASK) + 1;
        case WordKind::SendOff: {
            const std::uint32_t low = (instruction >> 21) & 0x3FU;
            const std::uint32_t high = (instruction >> 14) & 0x3FU;
            return ((high << 6) | low) + 1;
        }
        case WordKind::Send:
            return ((instruction >> 21) & 0x3FU) + 1;
        case WordKind::Other:
            break;
    }
    return 0;
}

// Only the advance field changes and the other bits are kept. Zero is refused because advance - 1
// would wrap. Sends are refused because their field is a word count, not a wait.
Result<void> set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance) {
    if (advance == 0) {
        return std::unexpected(ExchangeError::schedule("zero event advance"));
    }
    const std::uint32_t field = advance - 1;
    switch (word_kind(instruction)) {
        case WordKind::Delay:
            if (field > DELAY_FIELD_MASK) {
                return std::unexpected(ExchangeError::schedule("delay advance overflow"));
            }
            instruction = (instruction & ~DELAY_FIELD_MASK) | field;
            return {};
        case WordKind::PicDelay:
            if (field > PIC_FIELD_MASK) {
                return std::unexpected(ExchangeError::schedule("PIC delay advance overflow"));
            }
            instruction =
                (instruction & ~(PIC_FIELD_MASK << PIC_FIELD_SHIFT)) | (field << PIC_FIELD_SHIFT);
            return {};
        case WordKind::XpicDelay:
            if (field > XPIC_FIELD_MASK) {
                return std::unexpected(ExchangeError::schedule("XPIC delay advance overflow"));
            }
            instruction = (instruction & ~(XPIC_FIELD_MASK << XPIC_FIELD_SHIFT)) |
                          (field << XPIC_FIELD_SHIFT);
            return {};
        case WordKind::SendOff:
        case WordKind::Send:
        case WordKind::Other:
            break;
    }
    return std::unexpected(ExchangeError::schedule("first scheduled event is not a delay"));
}

// For example, delay(2) followed by a four-word send totals 3 + 4 = 7 cycles.
Result<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words) {
    std::uint32_t total = 0;
    for (const std::uint32_t word : words) {
        const std::optional<std::uint32_t> sum = checked_add(total, instruction_advance(word));
        if (!sum) {
            return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
        }
        total = *sum;
    }
    return total;
}

std::string format_words(std::span<const std::uint32_t> words) {
    std::string text = "[";
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Each word prints as 0x plus eight hex digits, for example delay(2) prints as 0x40a00002.
        fmt::format_to(std::back_inserter(text), "{}{:#010x}", i == 0 ? "" : ", ", words[i]);
    }
    text += ']';
    return text;
}

}  // namespace tarn::exchange
