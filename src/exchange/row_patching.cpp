#include <algorithm>
#include <cstdint>

#include "tarn/exchange/plans.hpp"
#include "tarn/exchange/words.hpp"

namespace tarn::exchange {
namespace {

// The first XPIC delay of a receive row names the sending tile in its 13-bit operand.
constexpr std::uint32_t SENDER_FIELD_MASK = 0x1FFF;
constexpr std::uint32_t MAX_SEND_BASE_WORD = 0x3FFFF;
constexpr std::uint32_t SEND_BASE_FIELD = MAX_SEND_BASE_WORD << 3;
// A receive word keeps the window offset in bits 12-0 and needs bits 14 and 16 set to
// write into the window at all.
constexpr std::uint32_t MAX_WINDOW_WORD = 0x1FFF;
constexpr std::uint32_t RECEIVE_KEEP_MASK = 0xFFFEA000;
constexpr std::uint32_t RECEIVE_FLAGS = 0x14000;

Row::iterator first_of_kind(Row& row, WordKind kind) {
    return std::find_if(row.begin(), row.end(),
                        [kind](std::uint32_t word) { return word_kind(word) == kind; });
}

}  // namespace

Result<Row> finalize_point_receiver(const Row& row, std::uint16_t source_physical) {
    const std::uint32_t patch_index = row[0];
    if (patch_index >= ROW_WORDS - 1 || source_physical > SENDER_FIELD_MASK) {
        return std::unexpected(ExchangeError::schedule("point receiver patch index"));
    }
    Row executable{};
    std::copy(row.begin() + 1, row.end(), executable.begin());
    std::uint32_t& slot = executable[patch_index];
    // Writing the sender into any other word would silently corrupt it: into a delay it
    // changes the row's timing, into the entry or return word it breaks the row.
    if (word_kind(slot) != WordKind::XpicDelay) {
        return std::unexpected(ExchangeError::schedule("point receiver patch index"));
    }
    slot = (slot & ~SENDER_FIELD_MASK) | source_physical;
    return executable;
}

Result<void> patch_sender_address(Row& row, std::uint32_t byte_address) {
    const std::uint32_t base_word = byte_address / 4;
    if (byte_address % 4 != 0 || base_word > MAX_SEND_BASE_WORD) {
        return std::unexpected(ExchangeError::address(byte_address));
    }
    // Only the send word carries an address; a send-off continues from where it ended.
    const auto send = first_of_kind(row, WordKind::Send);
    if (send == row.end()) {
        return std::unexpected(ExchangeError::address(byte_address));
    }
    *send = (*send & ~SEND_BASE_FIELD) | (base_word << 3);
    return {};
}

Result<void> patch_receiver_address(Row& row, std::uint32_t byte_address) {
    if (byte_address < EXCHANGE_WINDOW_BASE || byte_address % 4 != 0) {
        return std::unexpected(ExchangeError::address(byte_address));
    }
    const std::uint32_t window_word = (byte_address - EXCHANGE_WINDOW_BASE) / 4;
    if (window_word > MAX_WINDOW_WORD) {
        return std::unexpected(ExchangeError::address(byte_address));
    }
    const auto receive = first_of_kind(row, WordKind::PicDelay);
    if (receive == row.end()) {
        return std::unexpected(ExchangeError::address(byte_address));
    }
    *receive = (*receive & RECEIVE_KEEP_MASK) | RECEIVE_FLAGS | window_word;
    return {};
}

Result<void> offset_plan(Row& row, std::uint32_t cycles) {
    if (cycles == 0) {
        return {};
    }
    if (row[0] != ENTRY_WORD) {
        return std::unexpected(ExchangeError::schedule("plan offset entry"));
    }
    const auto end = std::find(row.begin(), row.end(), RETURN_WORD);
    if (end == row.end()) {
        return std::unexpected(ExchangeError::schedule("plan offset return"));
    }
    // The row grows by one word, which must replace padding after the return word.
    if (end + 1 == row.end() || cycles > MAX_PLAN_OFFSET) {
        return std::unexpected(ExchangeError::schedule("plan offset range"));
    }
    std::copy_backward(row.begin() + 1, end + 1, end + 2);
    row[1] = delay(cycles - 1);
    return {};
}

std::ostream& operator<<(std::ostream& out, const Plan& plan) {
    return out << "Plan{sender=" << format_words(plan.sender)
               << ", receiver=" << format_words(plan.receiver) << "}";
}

std::ostream& operator<<(std::ostream& out, const MulticastPlan& plan) {
    out << "MulticastPlan{sender=" << format_words(plan.sender) << ", receivers=[";
    for (std::size_t i = 0; i < plan.receivers.size(); ++i) {
        out << (i == 0 ? "" : ", ") << format_words(plan.receivers[i]);
    }
    return out << "]}";
}

}  // namespace tarn::exchange
