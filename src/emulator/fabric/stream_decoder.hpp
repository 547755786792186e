// One tile's exchange stream read back word by word into what it does on the fabric: the
// words it sends and when, and the words it takes and from whom, all on the epoch's
// timeline. The decoder knows nothing about other tiles; matching sends to receives is
// the fabric's job (strict_exchange.cpp). The reading of the receive words is the one
// docs/formats.md writes down under "Exchange streams on the fabric".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tarn::emulator {

// The XPIC delay operand that keeps the sender a receive already selected. It is no
// physical tile of the card (that would be row 25), so it cannot be mistaken for one.
inline constexpr std::uint32_t XPIC_CONTINUE = 1600;
// Physical tile numbers fit the 13-bit operand of an XPIC delay word.
inline constexpr std::size_t PHYSICAL_TILE_SPACE = 8192;
// Marks a physical number with no logical tile behind it.
inline constexpr std::int32_t NO_LOGICAL_TILE = -1;

// A run of words leaving the tile one per cycle: a send word, or the send-off word that
// continues it (which may travel in another direction).
struct SentRun {
    // Cycle of the epoch the first word leaves.
    std::uint64_t start{};
    std::uint32_t words{};
    // 1 or 2 (one way along the fabric) or 3 (both ways).
    std::uint32_t direction{};
    // SRAM word address of the first word.
    std::uint32_t source_word{};
    // Which send of the stream the run belongs to, 0 upward; a send-off shares its send's.
    std::size_t send{};
};

// One receive: `words` consecutive words from `sender_physical`, the first reaching the
// multiplexer at `receive_cycle`, written from exchange-window word `window_word` on.
struct TakenRun {
    std::uint64_t receive_cycle{};
    std::uint32_t words{};
    std::uint16_t sender_physical{};
    std::uint32_t window_word{};
};

struct DecodedStream {
    std::vector<SentRun> sent;
    // Number of send words; every SentRun::send is below it.
    std::size_t sends{};
    std::vector<TakenRun> taken;
    // Sum of the advances of all words: the cycles the stream lasts.
    std::uint64_t cycles{};
};

// Why a stream cannot be read, and at which cycle of the epoch the offending word starts.
struct StreamFault {
    std::uint64_t cycle{};
    std::string what;
};

// Decodes `words`, the stream of a tile whose physical row is `receiver_row`.
// `physical_to_logical` (PHYSICAL_TILE_SPACE entries) tells which XPIC operands name a
// tile of the card. Returns the first fault in stream order.
[[nodiscard]] std::expected<DecodedStream, StreamFault> decode_stream(
    std::span<const std::uint32_t> words, std::uint32_t receiver_row,
    std::span<const std::int32_t> physical_to_logical);

}  // namespace tarn::emulator
