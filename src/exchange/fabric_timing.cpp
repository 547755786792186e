// Fabric timing between two physical tiles. Every quantity is a handful of bits of the
// physical numbers, so signed 32-bit arithmetic cannot overflow whatever the inputs.
#include <cstdint>
#include <cstdlib>

#include "tarn/exchange/topology.hpp"

namespace tarn::exchange {
namespace {

std::int32_t raw_column(std::uint32_t physical) {
    return static_cast<std::int32_t>((physical >> 2) & 15U);
}

// The raw columns of the second half of the card are numbered mirror-wise, so both
// halves fold onto 0..7 counted from the card's centre line.
std::int32_t fold(std::int32_t raw) {
    return raw <= 7 ? raw : 15 - raw;
}

std::int32_t bits(std::uint32_t value, unsigned shift, std::uint32_t mask) {
    return static_cast<std::int32_t>((value >> shift) & mask);
}

}  // namespace

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) noexcept {
    const std::int32_t source_raw = raw_column(source);
    const std::int32_t destination_raw = raw_column(destination);
    const std::int32_t source_mux = fold(source_raw) + ((source_raw >> 3) ^ bits(source, 0, 1));
    const std::int32_t base = (fold(destination_raw) - source_mux) * 6;
    const std::int32_t destination_lane = bits(destination, 0, 3);
    const std::int32_t destination_half = destination_raw >> 3;
    if (destination_lane <= 1) {
        return base + (destination_half == destination_lane ? 1 : 5);
    }
    return base + (destination_half == bits(destination, 0, 1) ? 2 : 4);
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) noexcept {
    return route_displacement(source, destination) >= 1 ? 1U : 2U;
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) noexcept {
    const std::int32_t source_raw = raw_column(source);
    const std::int32_t destination_raw = raw_column(destination);
    const std::int32_t source_low = bits(source, 2, 7);
    const std::int32_t displacement = route_displacement(source, destination);
    const std::int32_t source_edge = 4 * fold(source_raw);
    const std::int32_t destination_edge = 4 * fold(destination_raw);
    const std::int32_t local = (source_raw & 8) | bits(source, 3, 3);
    const std::int32_t crossing = local - destination_raw + (bits(source, 3, 3) ^ 3);
    const bool same_region = ((source ^ destination) & 0x20U) == 0;
    const std::int32_t turn = same_region ? source_low + 1 : 16 - source_low;
    const std::int32_t group_delta = 2 * (bits(source, 6, 31) - bits(destination, 6, 31));
    return crossing + source_edge + turn - destination_edge + group_delta + std::abs(displacement) -
           34;
}

}  // namespace tarn::exchange
