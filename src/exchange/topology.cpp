#include "tarn/exchange/topology.hpp"

#include <utility>

namespace tarn::exchange {
namespace {

constexpr std::uint16_t BRISA_TILES = 1472;
constexpr std::uint16_t BRISA_ROWS = 23;

}  // namespace

Topology::Topology(std::vector<std::uint16_t> logical_to_physical)
    : logical_to_physical_(std::move(logical_to_physical)) {}

// Built once: lowering consults the table for every transfer of every phase, and a
// function-local static gives thread-safe one-time construction with no shared mutable
// state afterwards.
const Topology& Topology::brisa() {
    static const Topology topology = [] {
        std::vector<std::uint16_t> table(BRISA_TILES);
        for (std::uint16_t logical = 0; logical < BRISA_TILES; ++logical) {
            table[logical] = brisa_logical_to_physical(logical);
        }
        return Topology(std::move(table));
    }();
    return topology;
}

std::size_t Topology::tile_count() const noexcept {
    return logical_to_physical_.size();
}

Result<std::uint16_t> Topology::physical(std::uint16_t logical) const {
    if (logical >= logical_to_physical_.size()) {
        return std::unexpected(ExchangeError::tile(logical));
    }
    return logical_to_physical_[logical];
}

std::span<const std::uint16_t> Topology::logical_to_physical() const noexcept {
    return logical_to_physical_;
}

std::ostream& operator<<(std::ostream& out, const Topology& topology) {
    return out << "Topology(" << topology.tile_count() << " tiles)";
}

// Tiles come in pairs sharing a row; 23 rows of pairs form a column block, and the blocks
// are laid out as a serpentine so consecutive logical tiles stay physically adjacent.
// Even blocks take columns 0, 4, 8, ... and odd blocks the column after their even
// neighbour; the pair's second tile sits two columns further (bit 1 of the number).
std::uint16_t brisa_logical_to_physical(std::uint16_t logical) noexcept {
    const std::uint32_t pair = logical / 2U;
    const std::uint32_t lane = logical & 1U;
    const std::uint32_t block = pair / BRISA_ROWS;
    std::uint32_t row = pair % BRISA_ROWS;
    if ((block & 1U) != 0) {
        row = (BRISA_ROWS - 1U) - row;
    }
    const std::uint32_t column = (block / 2U) * 4U + (block & 1U);
    // For any 16-bit logical the column stays below 2900 and row * 64 below 1500: no wrap.
    return static_cast<std::uint16_t>(row * 64U + column + lane * 2U);
}

}  // namespace tarn::exchange
