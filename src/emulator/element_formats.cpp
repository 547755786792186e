#include "emulator/element_formats.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "tarn/emulate.hpp"

namespace tarn {

namespace {

// Rounds the integer `value` right by `shift` bits (1..31), ties to even.
constexpr std::uint32_t shift_round_even(std::uint32_t value, std::uint32_t shift) noexcept {
    const std::uint32_t kept = value >> shift;
    const std::uint32_t rest = value & ((std::uint32_t{1} << shift) - 1);
    const std::uint32_t half = std::uint32_t{1} << (shift - 1);
    return kept + ((rest > half || (rest == half && (kept & 1U) != 0)) ? 1U : 0U);
}

float decode_f16(std::uint16_t bits) noexcept {
    const std::uint32_t sign = (std::uint32_t{bits} & 0x8000U) << 16;
    const std::uint32_t exponent = (std::uint32_t{bits} >> 10) & 0x1fU;
    const std::uint32_t mantissa = std::uint32_t{bits} & 0x3ffU;
    if (exponent == 0x1f) {
        // Infinity, or NaN with its payload in the top mantissa bits.
        return std::bit_cast<float>(sign | 0x7f800000U | (mantissa << 13));
    }
    if (exponent == 0) {
        // Zero or subnormal: mantissa units of 2^-24, exact in a float.
        const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
        return sign != 0 ? -magnitude : magnitude;
    }
    return std::bit_cast<float>(sign | ((exponent + 112U) << 23) | (mantissa << 13));
}

// Every binary16 decoded once: kernels decode millions of elements per block wave.
const std::array<float, 65536>& f16_table() {
    static const std::array<float, 65536> table = [] {
        std::array<float, 65536> built{};
        for (std::uint32_t bits = 0; bits < 65536; ++bits) {
            built[bits] = decode_f16(static_cast<std::uint16_t>(bits));
        }
        return built;
    }();
    return table;
}

// The 127 non-negative finite f143 values, ascending with their codes 0x00..0x7e.
const std::array<float, 127>& f143_magnitudes() {
    static const std::array<float, 127> table = [] {
        std::array<float, 127> built{};
        for (std::uint32_t code = 0; code < 127; ++code) {
            built[code] = f143_to_float(static_cast<std::uint8_t>(code));
        }
        return built;
    }();
    return table;
}

}  // namespace

std::uint16_t float_to_f16(float value) noexcept {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000U);
    const std::uint32_t magnitude = bits & 0x7fffffffU;
    if (magnitude > 0x7f800000U) {
        // NaN: quiet, keeping the payload's top bits.
        return static_cast<std::uint16_t>(sign | 0x7e00U | ((magnitude >> 13) & 0x3ffU));
    }
    if (magnitude >= 0x477ff000U) {
        // 65520 and above round past 65504, the largest finite binary16.
        return static_cast<std::uint16_t>(sign | 0x7c00U);
    }
    const std::uint32_t exponent = magnitude >> 23;
    if (exponent < 113) {
        // Below 2^-14: a binary16 subnormal in units of 2^-24, or zero.
        if (exponent < 102) {
            return sign;  // below 2^-25, which itself ties to the even zero
        }
        const std::uint32_t significand = (magnitude & 0x7fffffU) | 0x800000U;
        return static_cast<std::uint16_t>(sign | shift_round_even(significand, 126 - exponent));
    }
    // A carry out of the mantissa raises the exponent, as rounding up should.
    const std::uint32_t rebased = magnitude - (std::uint32_t{112} << 23);
    return static_cast<std::uint16_t>(sign | shift_round_even(rebased, 13));
}

float f16_to_float(std::uint16_t bits) noexcept {
    return f16_table()[bits];
}

const float* f16_decode_table() noexcept {
    return f16_table().data();
}

float f143_to_float(std::uint8_t bits) noexcept {
    const std::uint32_t exponent = (std::uint32_t{bits} >> 3) & 0xfU;
    const std::uint32_t mantissa = std::uint32_t{bits} & 0x7U;
    float magnitude = 0.0f;
    if (exponent == 0xf && mantissa == 0x7) {
        magnitude = std::numeric_limits<float>::quiet_NaN();
    } else if (exponent == 0) {
        magnitude = std::ldexp(static_cast<float>(mantissa), -9);
    } else {
        magnitude = std::ldexp(static_cast<float>(8 + mantissa), static_cast<int>(exponent) - 10);
    }
    return (bits & 0x80U) != 0 ? -magnitude : magnitude;
}

std::optional<std::uint8_t> float_to_f143(float value) noexcept {
    const std::uint8_t sign = std::signbit(value) ? 0x80 : 0x00;
    if (std::isnan(value)) {
        return static_cast<std::uint8_t>(sign | 0x7fU);
    }
    const float magnitude = std::fabs(value);
    const std::array<float, 127>& table = f143_magnitudes();
    // 464 lies halfway between 448 and the next step, 480, which f143 lacks: it and
    // everything above would round to a value that does not exist.
    if (magnitude >= 464.0f) {
        return std::nullopt;
    }
    const auto upper = std::lower_bound(table.begin(), table.end(), magnitude);
    if (upper == table.end()) {
        return static_cast<std::uint8_t>(sign | 0x7eU);  // between 448 and 464: rounds down
    }
    auto code = static_cast<std::uint32_t>(upper - table.begin());
    if (*upper != magnitude && code > 0) {
        const float below = table[code - 1];
        const float above = *upper;
        const float down = magnitude - below;
        const float up = above - magnitude;
        // The odd code has mantissa's low bit set; ties go to the even one.
        if (down < up || (down == up && ((code - 1) & 1U) == 0)) {
            code -= 1;
        }
    }
    return static_cast<std::uint8_t>(sign | code);
}

std::uint16_t expand_f143_to_f16(std::uint8_t bits, std::int8_t scale) noexcept {
    // The product is exact in a float (3 significant bits, exponent within float's range
    // down to its subnormals), so only the final conversion rounds.
    return float_to_f16(std::ldexp(f143_to_float(bits), scale));
}

std::uint32_t element_bytes(MatrixFormat format) noexcept {
    switch (format) {
        case MatrixFormat::F32:
        case MatrixFormat::A8:
            return 4;
        case MatrixFormat::F16:
        case MatrixFormat::A16:
            return 2;
        case MatrixFormat::F8F143:
            return 1;
    }
    return 0;
}

const char* format_name(MatrixFormat format) noexcept {
    switch (format) {
        case MatrixFormat::F32:
            return "F32";
        case MatrixFormat::F16:
            return "F16";
        case MatrixFormat::A16:
            return "A16";
        case MatrixFormat::A8:
            return "A8";
        case MatrixFormat::F8F143:
            return "F8F143";
    }
    return "unknown format";
}

std::ostream& operator<<(std::ostream& out, MatrixFormat format) {
    return out << format_name(format);
}

std::ostream& operator<<(std::ostream& out, const GemmOperandFormats& formats) {
    return out << "GemmOperandFormats(left " << format_name(formats.left) << ", right "
               << format_name(formats.right) << ", output " << format_name(formats.output)
               << ", weight_scale " << int{formats.weight_scale} << ")";
}

GemmOperandFormats gemm_operand_formats(const GemmDataType& data_type) noexcept {
    if (data_type.is<GemmDataType::F32>()) {
        return {MatrixFormat::A8, MatrixFormat::F32, MatrixFormat::F32, 0};
    }
    if (data_type.is<GemmDataType::F16F8Weights>()) {
        return {MatrixFormat::A16, MatrixFormat::F8F143, MatrixFormat::F16,
                data_type.weight_scale()};
    }
    return {MatrixFormat::A16, MatrixFormat::F16, MatrixFormat::F16, 0};
}

}  // namespace tarn
