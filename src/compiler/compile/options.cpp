/*
 * Checks that compiler options name at least one tile, an exchange window inside the hardware
 * window, and at least one data arena, then prints them. Every failure reports the same single
 * error.
 */
#include <ostream>

#include "tarn/compile.hpp"

namespace tarn {

Result<void> CompilerOptions::validate() const {
    bool valid = tile_count != 0 && exchange_base >= TARN21_EXCHANGE_WINDOW_BASE &&
                 exchange_limit <= TARN21_EXCHANGE_WINDOW_LIMIT && exchange_base < exchange_limit &&
                 !data_arenas.empty();
    // The loop stops at the first bad arena; each must be non-empty, start at or above the
    // exchange limit, and end within tile SRAM.
    for (std::size_t i = 0; valid && i < data_arenas.size(); ++i) {
        const MemoryArena& arena = data_arenas[i];
        // Received data can only land in the window, and a data arena reaching into it
        // would let home storage and staging buffers share bytes.
        valid = arena.base < arena.limit && arena.base >= exchange_limit &&
                data_limit_within_sram(arena.limit);
        // Arenas must ascend without overlap: after [0x1000, 0x2000), an arena starting at 0x1800
        // fails.
        if (valid && i > 0) {
            const MemoryArena& previous = data_arenas[i - 1];
            valid = arena.base > previous.base && arena.base >= previous.limit;
        }
    }
    if (!valid) {
        return graph_error("invalid compiler options");
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const CompilerOptions& options) {
    out << "CompilerOptions{tile_count: " << options.tile_count << ", exchange: 0x" << std::hex
        << options.exchange_base << "..0x" << options.exchange_limit << std::dec
        << ", data_arenas: [";
    for (std::size_t i = 0; i < options.data_arenas.size(); ++i) {
        out << (i == 0 ? "" : ", ") << options.data_arenas[i];
    }
    return out << "]}";
}

}  // namespace tarn
