// Errors of the exchange encoder and the one limit every transfer obeys.
//
// Every failure of tarn::exchange is an ExchangeError value; no function of the module
// throws. MAX_TRANSFER_WORDS bounds the words one transfer moves: a receive row for more
// than 52 words ends with a delay whose 12-bit field holds count - 53, so 53 + 4095 is
// the most one row can describe.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace tarn::exchange {

inline constexpr std::uint32_t MAX_TRANSFER_WORDS = 4148;

class ExchangeError {
public:
    struct Tile {
        std::uint16_t tile{};
        bool operator==(const Tile&) const = default;
    };
    struct DuplicateTile {
        bool operator==(const DuplicateTile&) const = default;
    };
    struct Count {
        std::uint32_t count{};
        bool operator==(const Count&) const = default;
    };
    struct ReceiverSet {
        bool operator==(const ReceiverSet&) const = default;
    };
    // `check` names the failed check; it always points at a string literal.
    struct Schedule {
        std::string_view check;
        bool operator==(const Schedule&) const = default;
    };
    struct Address {
        std::uint32_t address{};
        bool operator==(const Address&) const = default;
    };
    struct HostPacket {
        bool operator==(const HostPacket&) const = default;
    };
    using Variant =
        std::variant<Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket>;

    ExchangeError(Tile v) : value_(v) {}           // NOLINT(google-explicit-constructor)
    ExchangeError(DuplicateTile v) : value_(v) {}  // NOLINT(google-explicit-constructor)
    ExchangeError(Count v) : value_(v) {}          // NOLINT(google-explicit-constructor)
    ExchangeError(ReceiverSet v) : value_(v) {}    // NOLINT(google-explicit-constructor)
    ExchangeError(Schedule v) : value_(v) {}       // NOLINT(google-explicit-constructor)
    ExchangeError(Address v) : value_(v) {}        // NOLINT(google-explicit-constructor)
    ExchangeError(HostPacket v) : value_(v) {}     // NOLINT(google-explicit-constructor)

    static ExchangeError tile(std::uint16_t tile) { return Tile{tile}; }
    static ExchangeError duplicate_tile() { return DuplicateTile{}; }
    static ExchangeError count(std::uint32_t count) { return Count{count}; }
    static ExchangeError receiver_set() { return ReceiverSet{}; }
    // `check` must be a string literal: the error keeps only a view of it.
    static ExchangeError schedule(std::string_view check) { return Schedule{check}; }
    static ExchangeError address(std::uint32_t address) { return Address{address}; }
    static ExchangeError host_packet() { return HostPacket{}; }

    // Returns the variant, for std::visit and std::get_if.
    [[nodiscard]] const Variant& value() const { return value_; }
    // Returns true when the error holds variant V.
    template <class V>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<V>(value_);
    }
    // Returns the displayed text, e.g. "exchange count 0 is outside 1..=4148".
    [[nodiscard]] std::string to_string() const;

    bool operator==(const ExchangeError&) const = default;

private:
    Variant value_;
};

// Prints the variant name and the displayed text, for diagnostics.
std::ostream& operator<<(std::ostream& out, const ExchangeError& error);

template <class T>
using Result = std::expected<T, ExchangeError>;

}  // namespace tarn::exchange
