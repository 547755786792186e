#include "emulator/fabric/strict_exchange.hpp"

namespace tarn::emulator {

EmulationResult<void> run_epoch_on_fabric(const LoweredExchangeEpoch&, std::size_t, std::size_t,
                                          const exchange::Topology&, const TileSram&) {
    return emulation_error("the strict exchange fabric is not built yet");
}

}  // namespace tarn::emulator
