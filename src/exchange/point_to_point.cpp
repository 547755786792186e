#include <algorithm>
#include <cstdint>

#include "exchange/row_writer.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/exchange/words.hpp"
#include "tarn/log.hpp"

namespace tarn::exchange {
namespace {

// A point plan lands its data at the receiver's multiplexer at this cycle whatever the
// route, so a receiver row is the same for every sender (apart from the patched sender
// number) and can be built before the sender is known to it.
constexpr std::int64_t ARRIVAL_CYCLE = 112;

// The receiver must hold its multiplexer on the sender until the data arrives: an XPIC
// delay of ARRIVAL_CYCLE + 1 cycles whose operand names the sender.
constexpr std::uint32_t RECEIVER_PATCH_INDEX = 1;
constexpr std::uint32_t FOLLOWING_XPIC_OPERAND = 1600;

}  // namespace

Result<Plan> Topology::point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                                      std::uint32_t count) const {
    if (auto valid = validate_count(count); !valid) {
        return std::unexpected(valid.error());
    }
    if (sender_logical == receiver_logical) {
        return std::unexpected(ExchangeError::duplicate_tile());
    }
    const Result<std::uint16_t> sender = physical(sender_logical);
    if (!sender) {
        return std::unexpected(sender.error());
    }
    const Result<std::uint16_t> receiver = physical(receiver_logical);
    if (!receiver) {
        return std::unexpected(receiver.error());
    }

    const std::uint32_t send_direction = direction(*sender, *receiver);
    const std::int32_t mux_time = time_to_mux(*sender, *receiver);
    const std::uint32_t receiver_phase = (static_cast<std::uint32_t>(*receiver) >> 6) * 2U;

    // -1 means the send starts at cycle 0 with no leading delay.
    const std::int64_t sender_delay = ARRIVAL_CYCLE - 1 - mux_time;
    if (sender_delay < -1 || sender_delay > 0x7FFFF) {
        return std::unexpected(ExchangeError::schedule("sender delay"));
    }

    // count <= MAX_TRANSFER_WORDS, so every operand below fits its field.
    detail::RowWriter sender_row;
    sender_row.push(ENTRY_WORD);
    if (sender_delay >= 0) {
        sender_row.push(delay(static_cast<std::uint32_t>(sender_delay)));
    }
    const Result<std::uint32_t> send = encode_send(std::min(count, 64U) - 1, send_direction, 0);
    if (!send) {
        return std::unexpected(send.error());
    }
    sender_row.push(*send);
    if (count > 64) {
        sender_row.push(send_off(count - 65, send_direction, 0));
    }
    // Every row lasts at least six cycles: pad a row that would end sooner.
    const std::int64_t trailing = 4 - sender_delay - static_cast<std::int64_t>(count);
    if (trailing >= 0) {
        sender_row.push(delay(static_cast<std::uint32_t>(trailing)));
    }
    sender_row.push(RETURN_WORD);

    // The receive address goes into the first PIC delay and the data words are counted by
    // the XPIC delays with operand 1600. Whatever the shape, the words after the first XPIC
    // delay last 57 + receiver_phase + count cycles, so the row is 170 + receiver_phase +
    // count long; the XPIC field of count - 53 is what caps a transfer at 4148 words.
    detail::RowWriter receiver_row;
    receiver_row.push(RECEIVER_PATCH_INDEX);
    receiver_row.push(ENTRY_WORD);
    receiver_row.push(delay_xpic(static_cast<std::uint32_t>(ARRIVAL_CYCLE), 0, 0));
    if (count <= 51) {
        receiver_row.push(delay_xpic(count - 1, 0, FOLLOWING_XPIC_OPERAND));
        receiver_row.push(delay_pic(51 - count + receiver_phase, 0, 0));
        receiver_row.push(delay(count + 4));
    } else if (count == 52) {
        receiver_row.push(delay_pic(receiver_phase + 50, 0, 0));
        receiver_row.push(delay_xpic(0, 0, FOLLOWING_XPIC_OPERAND));
        receiver_row.push(delay(56));
    } else {
        receiver_row.push(delay_pic(receiver_phase + 51, 0, 0));
        receiver_row.push(delay_xpic(count - 53, 0, FOLLOWING_XPIC_OPERAND));
        receiver_row.push(delay(56));
    }
    receiver_row.push(RETURN_WORD);

    log::debug(log::EXCHANGE_TARGET, "assembled point-to-point exchange", "sender_logical",
               sender_logical, "receiver_logical", receiver_logical, "count", count);
    return Plan{sender_row.row(), receiver_row.row()};
}

}  // namespace tarn::exchange
