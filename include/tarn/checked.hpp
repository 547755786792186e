// Checked integer arithmetic shared by every part of tarn.
//
// SRAM addresses and sizes are 32-bit, tiles 16-bit, phase numbers and tensor ids
// machine words; every sum, product or narrowing that can leave its type goes through
// these helpers, which return std::nullopt instead of wrapping. Callers turn a nullopt
// into the error message their operation documents.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace tarn {

// Returns a + b, or nullopt when the sum does not fit in T.
template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_add(T a, T b) noexcept {
    T result{};
    if (__builtin_add_overflow(a, b, &result)) {
        return std::nullopt;
    }
    return result;
}

// Returns a - b, or nullopt when the difference does not fit in T (for unsigned T: b > a).
template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_sub(T a, T b) noexcept {
    T result{};
    if (__builtin_sub_overflow(a, b, &result)) {
        return std::nullopt;
    }
    return result;
}

// Returns a * b, or nullopt when the product does not fit in T.
template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_mul(T a, T b) noexcept {
    T result{};
    if (__builtin_mul_overflow(a, b, &result)) {
        return std::nullopt;
    }
    return result;
}

// Returns value converted to To, or nullopt when To cannot represent it exactly.
template <std::integral To, std::integral From>
[[nodiscard]] constexpr std::optional<To> narrow(From value) noexcept {
    if (!std::in_range<To>(value)) {
        return std::nullopt;
    }
    return static_cast<To>(value);
}

// Returns the ceiling of a / b; b must be non-zero. Never overflows.
template <std::unsigned_integral T>
[[nodiscard]] constexpr T div_ceil(T a, T b) noexcept {
    return static_cast<T>(a / b + (a % b != 0 ? 1 : 0));
}

}  // namespace tarn
