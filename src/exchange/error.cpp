/*
 * Turns an ExchangeError into text. to_string visits the held alternative with Display, which
 * builds a message from that alternative's fields. operator<< puts the alternative's name, looked
 * up by variant index, in front of that message, so a Count error prints as Count(exchange count 0
 * is outside 1..=...).
 */
#include "tarn/exchange/error.hpp"

#include <fmt/format.h>

namespace tarn::exchange {
namespace {

struct Display {
    std::string operator()(const ExchangeError::Tile& e) const {
        return fmt::format("logical tile {} is out of range", e.tile);
    }
    std::string operator()(const ExchangeError::DuplicateTile&) const {
        return "exchange endpoints must be distinct";
    }
    std::string operator()(const ExchangeError::Count& e) const {
        return fmt::format("exchange count {} is outside 1..={}", e.count, MAX_TRANSFER_WORDS);
    }
    std::string operator()(const ExchangeError::ReceiverSet&) const {
        return "invalid multicast receiver set";
    }
    std::string operator()(const ExchangeError::Schedule& e) const {
        return fmt::format("exchange schedule is not encodable: {}", e.check);
    }
    std::string operator()(const ExchangeError::Address& e) const {
        return fmt::format("tile address 0x{:x} is not encodable", e.address);
    }
    std::string operator()(const ExchangeError::HostPacket&) const {
        return "host exchange address or length is not encodable";
    }
};

// The table is indexed by v.index(), so each name must sit at the same position as its alternative
// in ExchangeError::Variant. Reordering or adding alternatives without updating this table
// mislabels the output.
constexpr const char* variant_name(const ExchangeError::Variant& v) {
    constexpr const char* names[] = {"Tile",     "DuplicateTile", "Count",     "ReceiverSet",
                                     "Schedule", "Address",       "HostPacket"};
    return names[v.index()];
}

}  // namespace

std::string ExchangeError::to_string() const { return std::visit(Display{}, value_); }

std::ostream& operator<<(std::ostream& out, const ExchangeError& error) {
    return out << variant_name(error.value()) << "(" << error.to_string() << ")";
}

}  // namespace tarn::exchange
