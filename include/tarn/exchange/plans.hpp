// Rows and plans: the timed instruction words of one copy, and how they are completed.
//
// A row is nine words: ENTRY_WORD, timed words, RETURN_WORD, zero padding. Every row of
// a plan is timed from cycle 0 of its exchange epoch. Topology::point_to_point and
// Topology::multicast (topology.hpp) build plans without SRAM addresses; the functions
// here patch the source and destination addresses in, turn a point plan's patchable
// receiver into an executable row, and delay a row. Each either succeeds or returns an
// ExchangeError and leaves its row exactly as it was.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "tarn/exchange/error.hpp"

namespace tarn::exchange {

inline constexpr std::size_t ROW_WORDS = 9;
using Row = std::array<std::uint32_t, ROW_WORDS>;

// Incoming data can only land in this 32 KiB window of tile SRAM: a receive word holds
// the destination as a 13-bit word offset from its base.
inline constexpr std::uint32_t EXCHANGE_WINDOW_BASE = 0x50000;
inline constexpr std::uint32_t EXCHANGE_WINDOW_LIMIT = 0x58000;
// The longest delay offset_plan can put in front of a row.
inline constexpr std::uint32_t MAX_PLAN_OFFSET = 0x80000;

// A copy from one tile to exactly one other.
struct Plan {
    // Executable row of the sending tile; its send word carries base word 0 until patched.
    Row sender{};
    // Patchable receiver: word 0 is the patch index (always 1), words 1-8 the receiver's
    // executable row without its last word. finalize_point_receiver makes it executable.
    Row receiver{};
    bool operator==(const Plan&) const = default;
};

// A copy from one tile to one or more others with a single stream of sends.
struct MulticastPlan {
    // Executable row of the sending tile.
    Row sender{};
    // One executable row per receiver, in the order the receivers were given; each already
    // names the sender's physical tile.
    std::vector<Row> receivers;
    bool operator==(const MulticastPlan&) const = default;
};

// Returns the executable receiver row of a point plan with `source_physical` in the patch
// slot, or Schedule("point receiver patch index") when the patch index is not below 8,
// the word it names is not an XPIC delay, or source_physical >= 8192.
[[nodiscard]] Result<Row> finalize_point_receiver(const Row& row, std::uint16_t source_physical);
// Writes the source word address into the row's first send word; returns Address(byte_address)
// when the address is not word-aligned, its word address exceeds 0x3FFFF, or the row has
// no send word.
[[nodiscard]] Result<void> patch_sender_address(Row& row, std::uint32_t byte_address);
// Writes the destination's exchange-window offset into the row's first PIC delay word;
// returns Address(byte_address) when the address is not word-aligned, lies outside
// [EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_LIMIT), or the row has no PIC delay word.
[[nodiscard]] Result<void> patch_receiver_address(Row& row, std::uint32_t byte_address);
// Makes the row start `cycles` later by inserting delay(cycles - 1) after its entry word;
// 0 cycles changes nothing. Returns Schedule("plan offset entry"), "plan offset return" or
// "plan offset range" when the row has no entry word, no return word, no free word after
// the return word, or cycles > MAX_PLAN_OFFSET.
[[nodiscard]] Result<void> offset_plan(Row& row, std::uint32_t cycles);

// Print the rows in hexadecimal, for diagnostics.
std::ostream& operator<<(std::ostream& out, const Plan& plan);
std::ostream& operator<<(std::ostream& out, const MulticastPlan& plan);

}  // namespace tarn::exchange
