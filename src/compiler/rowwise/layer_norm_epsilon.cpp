#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "tarn/rowwise.hpp"

namespace tarn {

std::uint32_t layer_norm_epsilon_q30(std::uint32_t epsilon_bits) noexcept {
    const auto epsilon = std::bit_cast<float>(epsilon_bits);
    // A float times 2^30 is exact in a double, so the only rounding is the one asked for;
    // std::round takes halves away from zero.
    const double scaled = std::round(static_cast<double>(epsilon) * 1073741824.0);
    if (!(scaled > 0.0)) {  // negative, zero and NaN
        return 0;
    }
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    if (scaled >= static_cast<double>(max)) {
        return max;
    }
    return static_cast<std::uint32_t>(scaled);
}

}  // namespace tarn
