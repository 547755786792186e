/*
 * Decodes one tile's exchange stream of 32-bit words, framed by an entry word and a return word,
 * into the runs it sends and the runs it receives, timing every word by the cycles it advances. A
 * send is a Send word, optionally followed by a SendOff that continues from where the send's
 * source words ended. A receive opens at an XPIC delay word that selects a sender, gathers
 * continuation words and exactly one PIC delay word, and closes at the next word that is none of
 * these. The first malformed word stops decoding with a fault carrying the cycle reached.
 */
#include "emulator/fabric/stream_decoder.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "tarn/checked.hpp"
#include "tarn/exchange/plans.hpp"
#include "tarn/exchange/words.hpp"
#include "tarn/memory.hpp"

namespace tarn::emulator {

namespace {

using exchange::WordKind;

// The exchange window's size in 4-byte words. A receive's window word plus its word count must
// stay within it.
constexpr std::uint32_t WINDOW_WORDS =
    (exchange::EXCHANGE_WINDOW_LIMIT - exchange::EXCHANGE_WINDOW_BASE) / 4;
// A PIC operand names a window word in bits 12-0 and marks itself patched with bits 14
// and 16; the bits between and above mean nothing we know, so they must be clear.
constexpr std::uint32_t PIC_WINDOW_FLAGS = 0x14000;
constexpr std::uint32_t PIC_UNKNOWN_BITS = 0x2A000;

std::unexpected<StreamFault> fault(std::uint64_t cycle, std::string what) {
    return std::unexpected(StreamFault{cycle, std::move(what)});
}

// A receive whose words are still being read: the selecting XPIC delay has been seen,
// the continuation and PIC delay words that follow it are being collected.
struct OpenReceive {
    // Faults about the receive are reported at select_cycle. receive_cycle is the value the
    // TakenRun records.
    std::uint64_t select_cycle{};
    std::uint64_t receive_cycle{};
    std::uint16_t sender_physical{};
    std::int32_t sender_logical{};
    // pic_advance and window_word mean something only once pic_seen is set.
    bool pic_seen{};
    std::uint32_t pic_advance{};
    std::uint32_t window_word{};
    bool continued_before_pic{};
    bool continued_after_pic{};
    // These hold the sums of the advances (field plus one) of the continuation words before and
    // after the PIC delay word.
    std::uint64_t before_pic{};
    std::uint64_t after_pic{};
};

// Turns the collected words of a receive into its word count. The rows the plans build
// come in four shapes (docs/formats.md): no continuation word (one word), continuation
// before the PIC delay (their advances are the count), continuation after it (the PIC
// delay's advance less the row's write-back cycles, plus theirs).
std::expected<TakenRun, StreamFault> close_receive(const OpenReceive& open,
                                                   std::uint32_t write_back_cycles) {
    const std::uint64_t at = open.select_cycle;
    if (!open.pic_seen) {
        return fault(
            at, fmt::format("receive from tile {} has no PIC delay word", open.sender_logical));
    }
    // With no continuation word the count stays at 1.
    std::uint64_t words = 1;
    if (open.continued_before_pic && open.continued_after_pic) {
        return fault(at, fmt::format("receive from tile {} continues on both sides of its PIC "
                                     "delay word",
                                     open.sender_logical));
    }
    if (open.continued_before_pic) {
        words = open.before_pic;
    } else if (open.continued_after_pic) {
        // This check also keeps the unsigned subtraction below from wrapping. Example: a PIC
        // advance of 10, a write-back of 6 (row 3) and continuations after it advancing 3 give 10
        // - 6 + 3 = 7 words.
        if (open.pic_advance <= write_back_cycles) {
            return fault(at, fmt::format("receive from tile {} has a PIC delay of {} cycles, "
                                         "no longer than the row's {} write-back cycles",
                                         open.sender_logical, open.pic_advance, write_back_cycles));
        }
        words = open.pic_advance - write_back_cycles + open.after_pic;
    }
    // The test is written as remaining room, so the sum cannot overflow: at window word
    // WINDOW_WORDS - 2, a count of 2 fits and a count of 3 faults.
    if (words > WINDOW_WORDS - open.window_word) {
        return fault(at, fmt::format("receive of {} words from tile {} at window word {:#x} "
                                     "runs past the exchange window",
                                     words, open.sender_logical, open.window_word));
    }
    return TakenRun{open.receive_cycle, static_cast<std::uint32_t>(words), open.sender_physical,
                    open.window_word};
}

// Returns a fault when a run of `words` words from SRAM word `source_word` leaves the
// tile's SRAM.
std::optional<StreamFault> check_source(std::uint64_t cycle, std::uint32_t source_word,
                                        std::uint32_t words) {
    const std::uint64_t end_byte =
        (static_cast<std::uint64_t>(source_word) + words) * 4;  // < 2^21: no overflow
    if (end_byte > TARN21_DATA_LIMIT) {
        return StreamFault{cycle, fmt::format("send of {} words from SRAM byte {:#x} reads past "
                                              "the tile's SRAM",
                                              words, static_cast<std::uint64_t>(source_word) * 4)};
    }
    return std::nullopt;
}

}  // namespace

std::expected<DecodedStream, StreamFault> decode_stream(
    std::span<const std::uint32_t> words, std::uint32_t receiver_row,
    std::span<const std::int32_t> physical_to_logical) {
    if (words.empty() || words.front() != exchange::ENTRY_WORD) {
        return fault(0, "stream does not begin with the entry word");
    }
    // Data reaching the multiplexer needs two cycles per row of the card to reach SRAM;
    // the PIC delay of every receive row waits them out.
    const std::uint32_t write_back_cycles = 2 * receiver_row;

    DecodedStream stream;
    std::optional<OpenReceive> open;
    // Closes any open receive and appends its run to taken. The receive is dropped even when
    // closing faults, and every call site stops decoding on that fault.
    auto close = [&]() -> std::optional<StreamFault> {
        if (!open) {
            return std::nullopt;
        }
        auto run = close_receive(*open, write_back_cycles);
        open.reset();
        if (!run) {
            return std::move(run.error());
        }
        stream.taken.push_back(*run);
        return std::nullopt;
    };

    // Cycle 0 is the first word after the entry word; the entry word's own advance is not counted.
    std::uint64_t cycle = 0;
    bool returned = false;
    bool after_send = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::uint32_t word = words[i];
        // Any word after the return word faults, another return word included.
        if (returned) {
            return fault(cycle, fmt::format("word {:#010x} follows the return word", word));
        }
        // The return word closes any open receive. Because continue skips the cycle update below,
        // it adds nothing to stream.cycles.
        if (word == exchange::RETURN_WORD) {
            if (auto failed = close()) {
                return std::unexpected(std::move(*failed));
            }
            returned = true;
            continue;
        }
        if (word == exchange::ENTRY_WORD) {
            return fault(cycle, "entry word inside the stream");
        }
        const WordKind kind = exchange::word_kind(word);
        switch (kind) {
            case WordKind::Delay:
                // A plain delay word ends any open receive.
                if (auto failed = close()) {
                    return std::unexpected(std::move(*failed));
                }
                break;
            case WordKind::XpicDelay: {
                const std::uint32_t a = (word >> 14) & 0xFFF;
                const std::uint32_t b = (word >> 13) & 1;
                const std::uint32_t c = word & 0x1FFF;
                // The b field must be clear in both a selection and a continuation.
                if (b != 0) {
                    return fault(cycle,
                                 fmt::format("XPIC delay word {:#010x} has its b bit set", word));
                }
                // A continuation advances a + 1 cycles and adds that to whichever side of the PIC
                // delay word it falls on. For example, continuations with a = 3 and a = 4 before
                // the PIC word make before_pic 9, and so a 9-word receive.
                if (c == XPIC_CONTINUE) {
                    if (!open) {
                        return fault(cycle, "XPIC continuation word with no sender selected");
                    }
                    const std::uint64_t advance = a + 1;
                    if (open->pic_seen) {
                        open->continued_after_pic = true;
                        open->after_pic += advance;  // bounded by the stream's cycles
                    } else {
                        open->continued_before_pic = true;
                        open->before_pic += advance;
                    }
                    break;
                }
                // A new selection ends the previous receive first.
                if (auto failed = close()) {
                    return std::unexpected(std::move(*failed));
                }
                // A physical tile past the end of the table is treated like one the table marks
                // absent.
                const std::int32_t logical =
                    c < physical_to_logical.size() ? physical_to_logical[c] : NO_LOGICAL_TILE;
                if (logical == NO_LOGICAL_TILE) {
                    return fault(cycle, fmt::format("XPIC delay word selects physical tile {}, "
                                                    "which is no tile of the card",
                                                    c));
                }
                // The selection takes hold on the word's last cycle: that is when the
                // first word must be at the multiplexer.
                open = OpenReceive{.select_cycle = cycle,
                                   .receive_cycle = cycle + a,
                                   .sender_physical = static_cast<std::uint16_t>(c),
                                   .sender_logical = logical};
                break;
            }
            case WordKind::PicDelay: {
                const std::uint32_t b = (word >> 18) & 1;
                const std::uint32_t c = word & 0x3FFFF;
                if (!open) {
                    return fault(cycle, "PIC delay word outside a receive");
                }
                if (open->pic_seen) {
                    return fault(cycle, fmt::format("second PIC delay word in the receive from "
                                                    "tile {}",
                                                    open->sender_logical));
                }
                // Besides the flag rules above, the b field (bit 18) must be clear.
                if (b != 0 || (c & PIC_WINDOW_FLAGS) != PIC_WINDOW_FLAGS ||
                    (c & PIC_UNKNOWN_BITS) != 0) {
                    return fault(cycle, fmt::format("PIC delay word {:#010x} names no "
                                                    "exchange-window address",
                                                    word));
                }
                open->pic_seen = true;
                open->pic_advance = exchange::instruction_advance(word);
                // The low 13 bits give the window word where the received data starts.
                open->window_word = c & 0x1FFF;
                break;
            }
            case WordKind::Send: {
                if (auto failed = close()) {
                    return std::unexpected(std::move(*failed));
                }
                // A 6-bit count field plus one gives 1 to 64 words; directions 1 to 3 are the only
                // ones accepted.
                const std::uint32_t count = ((word >> 21) & 0x3F) + 1;
                const std::uint32_t base = (word >> 3) & 0x3FFFF;
                const std::uint32_t direction = word & 7;
                if (direction < 1 || direction > 3) {
                    return fault(
                        cycle, fmt::format("send word {:#010x} has direction {}", word, direction));
                }
                if (auto failed = check_source(cycle, base, count)) {
                    return std::unexpected(std::move(*failed));
                }
                // The send index ties this run, and any SendOff run after it, to the same send.
                stream.sent.push_back(SentRun{cycle, count, direction, base, stream.sends});
                ++stream.sends;
                break;
            }
            case WordKind::SendOff: {
                // after_send is set only by a Send word, so a SendOff after another SendOff faults
                // and stream.sent is never empty here. No receive can be open either, because that
                // Send closed it.
                if (!after_send) {
                    return fault(cycle, fmt::format("send-off word {:#010x} does not follow a "
                                                    "send word",
                                                    word));
                }
                // Twelve bits of count, six from each field, plus one: 1 to 4096 words.
                const std::uint32_t count =
                    (((word >> 21) & 0x3F) | (((word >> 14) & 0x3F) << 6)) + 1;
                const std::uint32_t direction = word & 7;
                if ((word & 0x00103FF8) != 0) {
                    return fault(cycle,
                                 fmt::format("send-off word {:#010x} carries a base word", word));
                }
                if (direction < 1 || direction > 3) {
                    return fault(cycle, fmt::format("send-off word {:#010x} has direction {}", word,
                                                    direction));
                }
                const SentRun& send = stream.sent.back();
                // The run continues where the send's source words ended. For example, a send of 16
                // words from word 0x100 continues at word 0x110.
                const std::uint32_t base = send.source_word + send.words;  // < 2^19
                if (auto failed = check_source(cycle, base, count)) {
                    return std::unexpected(std::move(*failed));
                }
                stream.sent.push_back(SentRun{cycle, count, direction, base, send.send});
                break;
            }
            case WordKind::Other:
                return fault(cycle, fmt::format("undecodable exchange word {:#010x}", word));
        }
        // Every other kind, a continuation XPIC word included, clears after_send, so a SendOff
        // must come directly after its Send.
        after_send = kind == WordKind::Send;
        // The 64-bit cycle sum faults instead of wrapping.
        auto next = checked_add<std::uint64_t>(cycle, exchange::instruction_advance(word));
        if (!next) {
            return fault(cycle, "stream too long to time");
        }
        cycle = *next;
    }
    // A stream without a return word faults, so a successful decode never leaves a receive open.
    if (!returned) {
        return fault(cycle, "stream has no return word");
    }
    stream.cycles = cycle;
    return stream;
}

}  // namespace tarn::emulator
