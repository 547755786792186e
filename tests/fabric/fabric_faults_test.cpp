// Corrupted streams: the fabric names the fault, its tile, phase, epoch and cycle, and
// writes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fabric/fabric_test_support.hpp"
#include "tarn/exchange/words.hpp"

namespace tarn::fabric_test {
namespace {

using exchange::Topology;

struct Edit {
    std::uint16_t tile;
    std::size_t word;
    std::function<std::uint32_t(std::uint32_t)> change;
};

// Takes the epoch by value, so each case edits a fresh copy and the shared epoch stays intact.
// Every row is rebuilt even when no edit names its tile. Edits on the same word apply in list
// order, each to the result of the one before. An index past the row's end throws from `at`
// instead of writing out of bounds.
LoweredExchangeEpoch edited(LoweredExchangeEpoch epoch, const std::vector<Edit>& edits) {
    TileStreamsBuilder streams;
    for (const TileStream& stream : epoch.tile_rows) {
        std::vector<std::uint32_t> words(stream.words.span().begin(), stream.words.span().end());
        for (const Edit& edit : edits) {
            if (stream.tile == edit.tile) {
                words.at(edit.word) = edit.change(words.at(edit.word));
            }
        }
        // A row the builder refuses still fails the test, but the loop goes on with the remaining
        // tiles.
        EXPECT_TRUE(streams.append(stream.tile, words).has_value());
    }
    // Replaces the epoch's tile rows with the edited ones; its groups and every other field are
    // kept as lowered.
    streams.finish_into(epoch);
    return epoch;
}

LoweredExchangeEpoch lowered_epoch(const std::vector<Move>& moves, std::uint16_t tiles) {
    auto phases = exchange_of(tiles, moves).lower_exchanges(Topology::brisa());
    EXPECT_TRUE(phases) << phases.error();
    // Takes the first epoch of the first exchange phase. The one-phase schedules built by
    // `exchange_of` put every move there. If lowering failed, `at` throws after the expectation
    // above has already reported the error.
    return phases->at(0).epochs.at(0);
}

// Runs `epoch` on a card whose images of `tiles` exist, and expects `message` and no byte
// changed.
void expect_fault(const LoweredExchangeEpoch& epoch, std::vector<std::uint16_t> tiles,
                  const std::string& message) {
    Card card;
    // A second card built from the same tiles. Image patterns depend only on tile and address, so
    // both cards start byte for byte equal.
    Card untouched;
    for (std::uint16_t tile : tiles) {
        card.image(tile);
        untouched.image(tile);
    }
    // Phase 0 and epoch 0 are the indices the fabric prints in its message prefix, which callers
    // expect as "exchange phase 0, epoch 0".
    auto ran = emulator::run_epoch_on_fabric(epoch, 0, 0, Topology::brisa(), card.sram());
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message, message);
    // An empty difference means the failing run wrote no byte of any touched image.
    EXPECT_EQ(first_difference(card, untouched), "");
}

// Tile 0 sends 16 words to tile 1 (physical 0 to 2, mux time -28): tile 0's stream is
// entry, delay to cycle 140, the send, padding to the horizon 186, return; tile 1's is
// entry, the selecting XPIC delay ending at cycle 112, a 16-cycle continuation, the PIC
// delay from cycle 129 to 165, a delay, return.
TEST(FabricFaults, CorruptedPointExchangeNamesTileEpochAndCycle) {
    // One move: tile 0 sends 16 words of tensor 0 to tile 1, on a two-tile schedule.
    const LoweredExchangeEpoch epoch = lowered_epoch({{0, 1, 0, 16}}, 2);
    auto minus = [](std::uint32_t by) { return [by](std::uint32_t w) { return w - by; }; };
    auto plus = [](std::uint32_t by) { return [by](std::uint32_t w) { return w + by; }; };
    // Keeps the bits outside `mask` and ORs in `value`. It relies on `value` fitting inside
    // `mask`, since nothing clears bits of `value` that fall outside it.
    auto with_low = [](std::uint32_t mask, std::uint32_t value) {
        return [mask, value](std::uint32_t w) { return (w & ~mask) | value; };
    };
    struct Case {
        const char* name;
        std::vector<Edit> edits;
        std::string message;
    };
    // Each case names the edits, given as tile, word index and change, and the fault text after
    // the common prefix. Word indices follow the stream layouts listed above the test: 1 is the
    // first delay, 2 the send or continuation, 3 the padding or PIC delay.
    const Case cases[] = {
        {"receiver selects one cycle early",
         {{1, 1, minus(1u << 14)}},
         "tile 1, cycle 111: listens to tile 0 and gets nothing"},
        {"sender's delay shortened",
         {{0, 1, minus(1)}},
         "tile 1, cycle 111: word from tile 0 arrives where no receiver listens"},
        {"receiver selects another sender (physical 64, logical 2)",
         {{1, 1, with_low(0x1FFF, 64)}},
         "tile 1, cycle 112: listens to tile 2 and gets nothing"},
        {"send in the other direction",
         {{0, 2, with_low(7, 2)}},
         "tile 1, cycle 112: listens to tile 0 and gets nothing"},
        {"send one word longer, padding one cycle shorter",
         {{0, 2, plus(1u << 21)}, {0, 3, minus(1)}},
         "tile 1, cycle 128: word from tile 0 arrives where no receiver listens"},
        {"receive one word longer, PIC delay one cycle shorter",
         {{1, 2, plus(1u << 14)}, {1, 3, minus(1u << 19)}},
         "tile 1, cycle 128: listens to tile 0 and gets nothing"},
        {"stream lengthened",
         {{0, 3, plus(1)}},
         "tile 0, cycle 186: stream lasts 187 cycles, past the epoch's horizon of 186"},
        {"receiver selects no tile",
         {{1, 1, with_low(0x1FFF, 1500)}},
         "tile 1, cycle 0: XPIC delay word selects physical tile 1500, which is no tile of the "
         "card"},
        {"receive address never patched",
         {{1, 3, with_low(0x3FFFF, 0)}},
         "tile 1, cycle 129: PIC delay word 0x61180000 names no exchange-window address"},
        {"receive without a PIC delay",
         {{1, 3, [](std::uint32_t) { return exchange::delay(35); }}},
         "tile 1, cycle 0: receive from tile 0 has no PIC delay word"},
        {"zero word inside a stream",
         {{1, 4, [](std::uint32_t) { return 0u; }}},
         "tile 1, cycle 165: undecodable exchange word 0x00000000"},
        {"send-off without its send",
         {{0, 2, [](std::uint32_t) { return exchange::send_off(15, 1, 0); }}},
         "tile 0, cycle 140: send-off word 0x71e00001 does not follow a send word"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the same unedited epoch and images of tiles 0 and 1.
        expect_fault(edited(epoch, c.edits), {0, 1}, "exchange phase 0, epoch 0, " + c.message);
    }
}

// Tiles 0 and 1 both send to tile 2, in two slots; pulling the second sender's send
// forward puts its words at tile 2 among the first sender's.
TEST(FabricFaults, SendPulledIntoAnEarlierSlotCollides) {
    const LoweredExchangeEpoch epoch = lowered_epoch({{0, 2, 0, 16}, {1, 2, 1, 16}}, 3);
    // The test depends on the lowering putting the two sends in separate groups, the second in
    // slot 1. These checks stop the test if it does not.
    ASSERT_EQ(epoch.groups.size(), 2u);
    ASSERT_EQ(epoch.groups[1].slot, 1u);
    // Sender tiles are read from the groups rather than assumed, because the lowering may order
    // the groups either way.
    const std::uint16_t first = epoch.groups[0].source_tile;
    const std::uint16_t second = epoch.groups[1].source_tile;
    const std::span<const std::uint32_t> words = epoch.find_row(second).span();
    // The first sender's words reach tile 2 at cycles 112 to 127; aim the second at 117.
    std::uint32_t rest = 0;
    // The search starts at index 2 because word 0 is the entry and word 1 is the leading delay
    // that gets replaced. `rest` adds up the cycles of the words between that delay and the send.
    std::size_t send = 2;
    for (; exchange::word_kind(words[send]) != exchange::WordKind::Send; ++send) {
        rest += exchange::instruction_advance(words[send]);
    }
    const auto& physical = Topology::brisa().logical_to_physical();
    // Subtracting the mux time from sender to tile 2 makes the words arrive at tile 2's
    // multiplexer at cycle 117. That is inside the first sender's arrival window of 112 to 127.
    const std::int32_t start = 117 - exchange::time_to_mux(physical[second], physical[2]);
    // A leading delay of `lead` cycles, plus `rest` and the final one, makes the send start at
    // `start`. A negative `start` would wrap in this unsigned arithmetic.
    const auto lead = static_cast<std::uint32_t>(start) - rest - 1;
    expect_fault(
        edited(epoch, {{second, 1, [lead](std::uint32_t) { return exchange::delay(lead); }}}),
        {0, 1, 2},
        "exchange phase 0, epoch 0, tile 2, cycle 117: words from tiles " + std::to_string(first) +
            " and " + std::to_string(second) + " reach its multiplexer in the same cycle");
}

// The same two sends into tile 2, the second receive's address moved onto the first's:
// nothing meets at the multiplexer, but the first words are lost in SRAM.
TEST(FabricFaults, ReceivesOntoOneWindowWordCollide) {
    const LoweredExchangeEpoch epoch = lowered_epoch({{0, 2, 0, 16}, {1, 2, 1, 16}}, 3);
    ASSERT_EQ(epoch.groups.size(), 2u);
    const std::span<const std::uint32_t> words = epoch.find_row(2).span();
    std::vector<std::uint64_t> receive_cycles;
    std::size_t moved_pic = 0;
    std::uint64_t cycle = 0;
    for (std::size_t w = 0; w < words.size(); ++w) {
        const exchange::WordKind kind = exchange::word_kind(words[w]);
        // XPIC delay words whose low 13 bits equal 1600 are skipped. The assertion below expects
        // what remains to be exactly one word per receive.
        if (kind == exchange::WordKind::XpicDelay && (words[w] & 0x1FFF) != 1600) {
            // Records the last cycle of the selecting delay. In the point exchange above, that
            // delay ends at cycle 112.
            receive_cycles.push_back(cycle + exchange::instruction_advance(words[w]) - 1);
        }
        // In `exchange_of` the first receive is staged at 0x50000 and the second 64 bytes later.
        // The PIC word with nonzero masked low bits is therefore taken as the second receive's.
        if (kind == exchange::WordKind::PicDelay && (words[w] & 0x1FFF) != 0) {
            moved_pic = w;
        }
        cycle += exchange::instruction_advance(words[w]);
    }
    ASSERT_EQ(receive_cycles.size(), 2u);
    ASSERT_NE(moved_pic, 0u);
    // Clearing those bits moves the second receive onto the first one's window byte. The fault is
    // then reported at the second receive's selection cycle.
    expect_fault(edited(epoch, {{2, moved_pic, [](std::uint32_t w) { return w & ~0x1FFFu; }}}),
                 {0, 1, 2},
                 "exchange phase 0, epoch 0, tile 2, cycle " + std::to_string(receive_cycles[1]) +
                     ": words from tiles " + std::to_string(epoch.groups[0].source_tile) + " and " +
                     std::to_string(epoch.groups[1].source_tile) + " land on window byte 0x50000");
}

TEST(FabricFaults, SendsMustMatchTheEpochsGroups) {
    LoweredExchangeEpoch epoch = lowered_epoch({{0, 1, 0, 16}}, 2);
    // The stream still holds its send, but the epoch no longer lists a group for it. The mismatch
    // is reported at cycle 140, where that send sits.
    epoch.groups.clear();
    expect_fault(epoch, {0, 1},
                 "exchange phase 0, epoch 0, tile 0, cycle 140: stream holds 1 send words, the "
                 "epoch's groups send 0 times from its tile");
}

}  // namespace
}  // namespace tarn::fabric_test
