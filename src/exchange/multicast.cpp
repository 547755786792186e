#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "exchange/row_writer.hpp"
#include "tarn/checked.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/exchange/words.hpp"
#include "tarn/log.hpp"

namespace tarn::exchange {
namespace {

// Receive and start cycles live in the 12-bit field of an XPIC delay.
constexpr std::int64_t MAX_EVENT_CYCLE = 4095;
// A send to several receivers leaves its tile on every route.
constexpr std::uint32_t BROADCAST_DIRECTION = 3;
constexpr std::uint32_t FOLLOWING_XPIC_OPERAND = 1600;
// Multicast rows are complete when built, so their receive words already carry the
// flags patch_receiver_address would set; only the window offset is added later.
constexpr std::uint32_t RECEIVE_FLAGS = 0x14000;

struct Receiver {
    std::uint16_t physical{};
    std::int32_t mux_time{};
    // Known once the start cycle is.
    std::uint32_t receive_cycle{};
};

// Returns true when `receivers` name distinct tiles below `tile_count`, none of them
// `sender`. Lowered groups list their receivers ascending, which needs no bitmap.
bool distinct_receivers(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                        std::size_t tile_count) {
    if (std::ranges::adjacent_find(receivers, std::greater_equal{}) == receivers.end()) {
        return receivers.back() < tile_count && !std::ranges::binary_search(receivers, sender);
    }
    // A dense bitmap over the tiles: receiver lists may name the whole card.
    std::vector<bool> used(tile_count, false);
    used[sender] = true;
    for (const std::uint16_t logical : receivers) {
        if (logical >= tile_count || used[logical]) {
            return false;
        }
        used[logical] = true;
    }
    return true;
}

}  // namespace

Result<MulticastPlan> Topology::multicast(std::uint16_t sender_logical,
                                          std::span<const std::uint16_t> receiver_logical,
                                          std::uint32_t count,
                                          std::uint32_t schedule_offset) const {
    if (auto valid = validate_count(count); !valid) {
        return std::unexpected(valid.error());
    }
    const Result<std::uint16_t> source = physical(sender_logical);
    if (!source) {
        return std::unexpected(source.error());
    }
    if (receiver_logical.empty()) {
        return std::unexpected(ExchangeError::receiver_set());
    }

    if (!distinct_receivers(sender_logical, receiver_logical, tile_count())) {
        return std::unexpected(ExchangeError::receiver_set());
    }
    std::vector<Receiver> receivers;
    receivers.reserve(receiver_logical.size());
    for (const std::uint16_t logical : receiver_logical) {
        const std::uint16_t receiver = logical_to_physical_[logical];
        receivers.push_back(Receiver{receiver, time_to_mux(*source, receiver)});
    }

    // Start as early as the closest receiver allows: no receiver may need its data before
    // cycle 0 of the row.
    const std::int32_t minimum_mux =
        std::min_element(receivers.begin(), receivers.end(), [](const auto& a, const auto& b) {
            return a.mux_time < b.mux_time;
        })->mux_time;
    const std::optional<std::uint32_t> natural_start =
        narrow<std::uint32_t>(std::max<std::int64_t>(-static_cast<std::int64_t>(minimum_mux), 0));
    const std::optional<std::uint32_t> start =
        natural_start ? checked_add(*natural_start, schedule_offset) : std::nullopt;
    if (!start || *start > MAX_EVENT_CYCLE) {
        return std::unexpected(ExchangeError::schedule("multicast start cycle"));
    }
    const std::uint32_t start_cycle = *start;
    const std::int64_t sender_delay = static_cast<std::int64_t>(start_cycle) - 1;

    // Check every receive cycle before building anything: no partial plan.
    for (Receiver& receiver : receivers) {
        const std::int64_t receive_cycle =
            receiver.mux_time + static_cast<std::int64_t>(start_cycle);
        if (receive_cycle < 0 || receive_cycle > MAX_EVENT_CYCLE) {
            return std::unexpected(ExchangeError::schedule("multicast receive cycle"));
        }
        receiver.receive_cycle = static_cast<std::uint32_t>(receive_cycle);
    }

    const std::uint32_t send_direction = receivers.size() == 1
                                             ? direction(*source, receivers.front().physical)
                                             : BROADCAST_DIRECTION;

    detail::RowWriter sender_row;
    sender_row.push(ENTRY_WORD);
    if (start_cycle >= 1) {
        sender_row.push(delay(start_cycle - 1));
    }
    const Result<std::uint32_t> send = encode_send(std::min(count, 64U) - 1, send_direction, 0);
    if (!send) {
        return std::unexpected(send.error());
    }
    sender_row.push(*send);
    if (count > 64) {
        // The continuation always goes out on every route, even for one receiver.
        sender_row.push(send_off(count - 65, BROADCAST_DIRECTION, 0));
    }
    const std::int64_t trailing = 4 - sender_delay - static_cast<std::int64_t>(count);
    if (trailing >= 0) {
        sender_row.push(delay(static_cast<std::uint32_t>(trailing)));
    }
    sender_row.push(RETURN_WORD);

    MulticastPlan plan;
    plan.sender = sender_row.row();
    plan.receivers.reserve(receivers.size());
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        const std::uint32_t receiver_phase =
            (static_cast<std::uint32_t>(receivers[i].physical) >> 6) * 2U;
        detail::RowWriter row;
        row.push(ENTRY_WORD);
        // Holds the multiplexer on the sender until the data arrives at receive_cycle.
        row.push(delay_xpic(receivers[i].receive_cycle, 0, *source));
        if (count == 1) {
            row.push(delay_pic(receiver_phase + 51, 0, 0) | RECEIVE_FLAGS);
            row.push(delay(5));
        } else if (count <= 51) {
            row.push(delay_xpic(count - 1, 0, FOLLOWING_XPIC_OPERAND));
            row.push(delay_pic(51 - count + receiver_phase, 0, 0) | RECEIVE_FLAGS);
            row.push(delay(count + 4));
        } else if (count == 52) {
            row.push(delay_pic(receiver_phase + 50, 0, 0) | RECEIVE_FLAGS);
            row.push(delay_xpic(0, 0, FOLLOWING_XPIC_OPERAND));
            row.push(delay(56));
        } else {
            row.push(delay_pic(receiver_phase + 51, 0, 0) | RECEIVE_FLAGS);
            row.push(delay_xpic(count - 53, 0, FOLLOWING_XPIC_OPERAND));
            row.push(delay(56));
        }
        row.push(RETURN_WORD);
        plan.receivers.push_back(row.row());
    }

    log::debug(log::EXCHANGE_TARGET, "assembled multicast exchange", "sender_logical",
               sender_logical, "receiver_logical", receiver_logical, "count", count,
               "schedule_offset", schedule_offset);
    return plan;
}

}  // namespace tarn::exchange
