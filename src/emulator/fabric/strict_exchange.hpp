// The exchange fabric, cycle by cycle: every tile's lowered stream decoded word by word and
// run on the fabric's timing model, so that a stream that would misbehave on the card fails
// here instead of writing plausible bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "tarn/emulate.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/lowering.hpp"

namespace tarn::emulator {

// Returns the SRAM image of a logical tile (0xe8000 bytes), creating it on first use.
using TileSram = std::function<std::span<std::uint8_t>(std::uint16_t tile)>;

// Runs epoch `epoch` of exchange phase `phase` on the fabric of `topology`, reading sent
// words from and writing received words into the images `sram` gives (each span must stay
// valid for the call). Every stream is decoded word by word; sends leave one word a cycle
// and reach a destination's multiplexer time_to_mux cycles later; a receive takes words
// from the sender its XPIC delay selects into the window address of its PIC delay. The
// epoch's groups say which tiles each send is meant for (the k-th send of a tile is its
// k-th group). Fails, naming tile, phase, epoch and cycle of the earliest fault, on a
// word it cannot decode, a stream outlasting the epoch's horizon, two senders' words
// reaching one multiplexer in the same cycle or one window word, a receiver that listens
// and gets nothing, or a word that arrives where no receiver listens. Nothing is written unless the whole
// epoch runs clean; docs/formats.md gives the reading of the words.
EmulationResult<void> run_epoch_on_fabric(const LoweredExchangeEpoch& lowered, std::size_t phase,
                                          std::size_t epoch, const exchange::Topology& topology,
                                          const TileSram& sram);

}  // namespace tarn::emulator
