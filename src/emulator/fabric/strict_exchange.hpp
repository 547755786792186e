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
// words from and writing received words into the images `sram` gives. Fails, naming tile,
// phase, epoch and cycle, on a word that arrives where no receiver listens, a receiver that
// listens and gets nothing, two senders colliding, a stream outlasting the epoch's horizon,
// or a word it cannot decode. Memory written before a failure is left as it is.
EmulationResult<void> run_epoch_on_fabric(const LoweredExchangeEpoch& lowered, std::size_t phase,
                                          std::size_t epoch, const exchange::Topology& topology,
                                          const TileSram& sram);

}  // namespace tarn::emulator
