// The host emulator: runs what tarn emits on real numbers.
//
// An emulated card holds one SRAM image per tile a program touches; lowered schedules run
// on it phase by phase, exchange phases moving bytes between images and compute phases
// running one host kernel per kernel command. Emulation failures are values: a kernel whose
// arguments disagree with its buffers, an unknown kernel name or a fault of the exchange
// fabric is reported as an EmulationError naming where it happened, never guessed around.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <utility>

namespace tarn {

// What went wrong while emulating, as a message naming the tile, phase, kernel or cycle.
struct EmulationError {
    std::string message;

    // Returns the displayed text, "emulation failed: {message}".
    [[nodiscard]] std::string to_string() const { return "emulation failed: " + message; }
    bool operator==(const EmulationError&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const EmulationError& error) {
    return out << "EmulationError(" << error.to_string() << ")";
}

template <class T>
using EmulationResult = std::expected<T, EmulationError>;

// Returns an unexpected EmulationError; reads well in `return emulation_error("…");`.
inline std::unexpected<EmulationError> emulation_error(std::string message) {
    return std::unexpected(EmulationError{std::move(message)});
}

}  // namespace tarn
